"""keldagw and keldasim as child processes for the Modbus tests with third-party clients."""

import importlib.util
import json
import os
import pathlib
import signal
import subprocess
import threading

import pytest
from pymodbus.client import ModbusTcpClient

# Only catches a hang; nothing here waits for a time to pass.
HANG = 30.0

# keldasim as the Python module's tests drive it: one helper for both.
_found = importlib.util.spec_from_file_location(
    "kelda_sim_helper", pathlib.Path(__file__).resolve().parent.parent / "python" / "conftest.py")
_helper = importlib.util.module_from_spec(_found)
_found.loader.exec_module(_helper)
Sim = _helper.Sim


class Gateway:
    """keldagw with a JSON log, serving Modbus on a free loopback port."""

    def __init__(self, addresses, extra=()):
        program = os.environ.get("KELDAGW")
        if not program:
            raise RuntimeError("KELDAGW names no keldagw program")
        cards = [a for address in addresses for a in ("--card", address)]
        self.process = subprocess.Popen(
            [program, *cards, "--modbus", "127.0.0.1:0", "--log", "jsonl", *extra],
            stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.wait_event(lambda e: e["event"] == "ready")
        self.port = next(e["port"] for e in self.events if e["event"] == "listen")
        for card in range(len(addresses)):
            self.wait_event(lambda e, card=card: e["event"] == "link" and e["card"] == card and e["state"] == "up")

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.events.append(json.loads(line))
                self.changed.notify_all()

    def wait_event(self, predicate, since=0):
        with self.changed:
            assert self.changed.wait_for(lambda: any(predicate(e) for e in self.events[since:]), HANG), \
                "keldagw never logged the awaited event"

    def client(self):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=HANG, retries=0)
        assert client.connect()
        return client

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            assert self.process.wait(HANG) == 0
        self.reader.join(HANG)


@pytest.fixture
def sim():
    s = Sim(cards=2)
    yield s
    s.stop()


@pytest.fixture
def gateway(sim):
    g = Gateway([sim.address(0), sim.address(1)])
    yield g
    g.stop()


@pytest.fixture
def client(gateway):
    c = gateway.client()
    yield c
    c.close()
