"""Finding and loading the board access libraries."""

import ctypes
import os
import threading

from . import _location

# One library per transport; all three export the same iolb_ functions.
LIBRARY_FILES = {
    "net": "libKELDA_Net.so.1",
    "serial": "libKELDA.so.1",
    "pcie": "libKELDA_PCIE.so.1",
}

MAX_CARDS = 16

# void (*)(void *user, comno, group, inputs, outputs, inputs_last, outputs_last, framenum)
CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint)

_u16 = ctypes.c_ushort
_u8 = ctypes.c_ubyte
_PROTOTYPES = {
    "iolb_board_open": (ctypes.c_int, [ctypes.c_char_p, _u16]),
    "iolb_board_close": (ctypes.c_int, [_u16]),
    "iolb_board_isconnected": (ctypes.c_int, [_u16]),
    "iolb_board_getboardinfo": (ctypes.c_int, [_u16, ctypes.POINTER(_u8), ctypes.POINTER(_u8)]),
    "iolb_board_getcurframeno": (ctypes.c_int, [_u16, ctypes.POINTER(_u8)]),
    "iolb_board_setcallback": (ctypes.c_int, [_u16, CALLBACK, ctypes.c_void_p]),
    "iolb_read_inport": (ctypes.c_uint, [_u16, _u16]),
    "iolb_read_outport": (ctypes.c_uint, [_u16, _u16]),
    "iolb_read_outbit": (ctypes.c_int, [_u16, _u16]),
    "iolb_write_outbit": (ctypes.c_int, [_u16, _u16, _u8]),
    "iolb_write_delayOff": (ctypes.c_int, [_u16, _u8, _u8]),
    "iolb_board_pulser_isbusy": (ctypes.c_int, [_u16, _u16, ctypes.POINTER(_u8)]),
    "iolb_board_pulser_pulse": (ctypes.c_int, [_u16, _u16, _u8, _u16, _u16, _u16, _u16]),
    "iolb_board_pulser_terminate": (ctypes.c_int, [_u16, _u16]),
}


def library_dirs():
    """Where the libraries are looked for, in order."""
    dirs = []
    if os.environ.get("KELDA_LIBRARY_DIR"):
        dirs.append(os.environ["KELDA_LIBRARY_DIR"])
    here = os.path.dirname(os.path.abspath(__file__))
    for d in (_location.INSTALLED_LIBRARY_DIR, _location.BUILD_LIBRARY_DIR):
        if d:
            dirs.append(os.path.normpath(os.path.join(here, d)))
    return dirs


def find_file(name):
    """The first of library_dirs() holding the file name, or None."""
    for d in library_dirs():
        path = os.path.join(d, name)
        if os.path.exists(path):
            return path
    return None


class Library:
    """One loaded board access library and the card numbers this process uses of it."""

    def __init__(self, path):
        self.path = path
        self.dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(self.dll, name)
            function.restype = restype
            function.argtypes = argtypes
        self._lock = threading.Lock()
        self._used = [False] * MAX_CARDS

    def take_comno(self, wanted=None):
        """Reserves a card number: the lowest free one, or the one wanted; None if taken."""
        with self._lock:
            candidates = range(MAX_CARDS) if wanted is None else [wanted]
            for comno in candidates:
                if not self._used[comno]:
                    self._used[comno] = True
                    return comno
        return None

    def release_comno(self, comno):
        with self._lock:
            self._used[comno] = False


_libraries = {}
_libraries_lock = threading.Lock()


def load(transport):
    """The library of a transport ("net", "serial", "pcie"), loaded once per process."""
    try:
        name = LIBRARY_FILES[transport]
    except KeyError:
        raise ValueError("transport must be one of {}, not {!r}".format(
            ", ".join(sorted(LIBRARY_FILES)), transport)) from None
    with _libraries_lock:
        library = _libraries.get(transport)
        if library is None:
            path = find_file(name)
            if path is None:
                raise OSError("{} not found (looked in: {}; KELDA_LIBRARY_DIR names another folder)".format(
                    name, ", ".join(library_dirs()) or "nowhere"))
            library = _libraries[transport] = Library(path)
        return library
