"""Finding network cards, through the suite's own discovery client (keldactl)."""

import collections
import json
import os
import shutil
import subprocess

from . import library

Device = collections.namedtuple("Device", "mac ip mask gateway port")
Device.__doc__ = """A network card that answered the discovery broadcast."""


def keldactl_path():
    """keldactl: $KELDA_KELDACTL, else beside the board access libraries, else on PATH; None if nowhere."""
    path = os.environ.get("KELDA_KELDACTL")
    if path:
        return path
    return library.find_file("keldactl") or shutil.which("keldactl")


def scan(timeout=1.0):
    """The network cards that answer a discovery broadcast within timeout seconds."""
    program = keldactl_path()
    if program is None:
        raise FileNotFoundError("keldactl not found beside the board access libraries; "
                                "KELDA_KELDACTL names it")
    milliseconds = max(1, int(round(float(timeout) * 1000)))
    # The margin only catches a hung program.
    run = subprocess.run([program, "scan", "--timeout", str(milliseconds), "--json"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=float(timeout) + 60)
    if run.returncode != 0:
        raise RuntimeError("keldactl scan failed ({}): {}".format(
            run.returncode, run.stderr.decode(errors="replace").strip()))
    return [Device(d["mac"], d["ip"], d["mask"], d["gateway"], int(d["port"]))
            for d in json.loads(run.stdout.decode())]
