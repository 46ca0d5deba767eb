"""Where the board access libraries are found."""

import os

from kelda import library


def test_kelda_library_dir_is_looked_in_first(tmp_path, monkeypatch):
    real = library.find_file("libKELDA_Net.so.1")
    assert real is not None
    os.symlink(os.path.abspath(real), tmp_path / "libKELDA_Net.so.1")
    monkeypatch.setenv("KELDA_LIBRARY_DIR", str(tmp_path))
    assert library.library_dirs()[0] == str(tmp_path)
    assert library.find_file("libKELDA_Net.so.1") == str(tmp_path / "libKELDA_Net.so.1")


def test_without_it_the_build_or_install_location_serves(monkeypatch):
    monkeypatch.delenv("KELDA_LIBRARY_DIR", raising=False)
    for name in library.LIBRARY_FILES.values():
        assert library.find_file(name) is not None
