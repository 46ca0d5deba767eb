"""keldasim as a child process for the kelda module's tests."""

import json
import os
import queue
import subprocess
import threading
import time

import pytest

import kelda

# Only catches a hang; nothing here waits for a time to pass.
HANG = 30.0


class Sim:
    """keldasim with JSON events and control commands: events are kept, commands answered."""

    def __init__(self, cards=1, extra=()):
        program = os.environ.get("KELDASIM")
        if not program:
            raise RuntimeError("KELDASIM names no keldasim program")
        self.process = subprocess.Popen(
            [program, "-n", str(cards), "-p", "0", "--log", "jsonl", "--control", *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = []
        self.answers = queue.SimpleQueue()
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        listens = self.wait_events(lambda e: e["event"] == "listen", cards)
        self.ports = {e["card"]: e["port"] for e in listens}

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                with self.changed:
                    self.events.append(json.loads(line))
                    self.changed.notify_all()
            else:
                self.answers.put(line.rstrip("\n"))

    def address(self, card=0):
        return "127.0.0.1:{}".format(self.ports[card])

    def mark(self):
        """A place in the event log, for wait_events(since=)."""
        with self.changed:
            return len(self.events)

    def wait_events(self, predicate, count=1, since=0):
        """The first count events (from since on) that match, once there are that many."""
        with self.changed:
            matching = lambda: [e for e in self.events[since:] if predicate(e)]
            assert self.changed.wait_for(lambda: len(matching()) >= count, HANG), \
                "keldasim logged {} of {} awaited events".format(len(matching()), count)
            return matching()[:count]

    def set_inputs(self, word, card=0, command=None):
        """Sets the card's inputs (with command, if given) and waits until it has reported them.

        The card samples its inputs, so a change that follows too closely may
        never be seen by it; waiting for its report rules that out.
        """
        since = self.mark()
        self.control(command or "inputs {} 0x{:08X}".format(card, word))
        self.wait_events(lambda e: e["event"] == "reply" and e["card"] == card and e.get("kind") == "state"
                         and e["inputs"] == word, 1, since)

    def control(self, command):
        """Sends a command; its answer lines up to "ok". An error answer fails the test."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        lines = []
        while True:
            line = self.answers.get(timeout=HANG)
            if line.startswith("error"):
                raise AssertionError("keldasim: {}: {}".format(command, line))
            if line == "ok":
                return lines
            lines.append(line)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(HANG)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.reader.join(HANG)


def eventually(condition, what):
    """Polls condition until it holds; only a hang fails, with what."""
    deadline = time.monotonic() + HANG
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def see_output_on(card, reports, line):
    """Switches output line on and takes reports up to the one that shows it, which it returns."""
    card.write(line, True)
    for report in reports:
        if report.outputs & 1 << line:
            return report
    pytest.fail("the report of output {} never came".format(line))


@pytest.fixture
def sim():
    s = Sim()
    yield s
    s.stop()


@pytest.fixture
def card(sim):
    with kelda.Card(sim.address()) as c:
        yield c


@pytest.fixture
def pcie_config(tmp_path, monkeypatch):
    """Emulated PCIe cards 0 and 3 are present (the library reads the file at each open)."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    (tmp_path / "KELDA_PCIE.cfg").write_text("# card numbers present\ncards = 0, 3\n")
    return tmp_path
