"""kelda.scan(): the suite's discovery client (keldactl) run and read."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import kelda
from kelda import discovery

MACS = ["02:DE:00:00:C0:00", "02:DE:00:00:C0:01"]


def fake_keldactl(tmp_path, output, status=0):
    """A keldactl that records its arguments and prints output."""
    script = tmp_path / "keldactl"
    script.write_text(textwrap.dedent("""\
        #!/bin/sh
        echo "$@" > "{args}"
        cat <<'JSON'
        {output}
        JSON
        echo "keldactl: something went wrong" >&2
        exit {status}
        """).format(args=tmp_path / "args", output=output, status=status))
    script.chmod(0o755)
    return script


@pytest.mark.parametrize("timeout, milliseconds", [(1.0, "1000"), (0.25, "250"), (3, "3000")])
def test_scan_reads_keldactls_answer(tmp_path, monkeypatch, timeout, milliseconds):
    answer = [{"mac": MACS[0], "ip": "192.0.2.7", "mask": "255.255.255.0", "gateway": "192.0.2.1", "port": 8088},
              {"mac": MACS[1], "ip": "192.0.2.8", "mask": "255.255.0.0", "gateway": "192.0.2.254", "port": 8090}]
    monkeypatch.setenv("KELDA_KELDACTL", str(fake_keldactl(tmp_path, json.dumps(answer))))
    found = kelda.scan(timeout=timeout)
    assert (tmp_path / "args").read_text().split() == ["scan", "--timeout", milliseconds, "--json"]
    assert found == [kelda.Device(MACS[0], "192.0.2.7", "255.255.255.0", "192.0.2.1", 8088),
                     kelda.Device(MACS[1], "192.0.2.8", "255.255.0.0", "192.0.2.254", 8090)]


def test_scan_with_no_answer_is_empty(tmp_path, monkeypatch):
    monkeypatch.setenv("KELDA_KELDACTL", str(fake_keldactl(tmp_path, "[]")))
    assert kelda.scan() == []


def test_a_failing_keldactl_raises_with_its_message(tmp_path, monkeypatch):
    monkeypatch.setenv("KELDA_KELDACTL", str(fake_keldactl(tmp_path, "", status=3)))
    with pytest.raises(RuntimeError, match="something went wrong"):
        kelda.scan()


# Host A of the private network: scan until both cards of host B answered.
REQUESTER = """
import json, kelda
found = []
for attempt in range(15):
    found = kelda.scan(timeout=1.0)
    if len(found) >= 2:
        break
print(json.dumps([d._asdict() for d in found]))
"""


def test_scan_finds_keldasim_cards_on_a_private_network(tmp_path):
    if discovery.keldactl_path() is None:
        pytest.skip("keldactl has not been built")
    netns_run = os.environ["KELDA_NETNS_RUN"]
    config = tmp_path / "cards.ini"
    config.write_text("".join("[card{}]\nmac={}\n".format(n, mac) for n, mac in enumerate(MACS)))
    # The peer shares our standard output: keldasim's start-up lines go elsewhere.
    peer = "exec '{}' -n {} -p 0 -l \"$NETNS_SELF\" --discovery --log none -c '{}' >/dev/null".format(
        os.environ["KELDASIM"], len(MACS), config)
    run = subprocess.run([netns_run, "--peer", peer, "--", sys.executable, "-c", REQUESTER],
                         stdout=subprocess.PIPE, timeout=180)
    if run.returncode == 77:
        pytest.skip("netns-run cannot make a private network here")
    assert run.returncode == 0
    found = [kelda.Device(**d) for d in json.loads(run.stdout)]
    assert sorted(d.mac for d in found) == MACS
    assert all(d.ip == "198.51.100.2" and d.mask == "255.255.255.0" for d in found)
