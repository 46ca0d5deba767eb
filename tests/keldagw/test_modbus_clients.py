"""keldagw through third-party Modbus clients, pymodbus and mbpoll, against keldasim cards."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest
from pymodbus.other_message import ReadExceptionStatusRequest

from conftest import HANG, Gateway, Sim


def until(read, expected):
    """Reads until the card's report has reached the gateway; the last value read."""
    deadline = time.monotonic() + HANG
    value = read()
    while value != expected and time.monotonic() < deadline:
        value = read()
    return value


def outputs(sim, card):
    line = sim.control("status {}".format(card))[0]
    return int(re.search(r"outputs (0x[0-9A-Fa-f]{8})", line).group(1), 16)


def test_inputs_set_in_keldasim_show_as_discrete_inputs_and_input_registers(sim, client):
    sim.set_inputs(0x80000005, card=0)
    sim.set_inputs(0x00000100, card=1, command="input 1 8 1")
    assert until(lambda: client.read_input_registers(0, 2, slave=1).registers, [0x0005, 0x8000]) == [0x0005, 0x8000]
    bits = client.read_discrete_inputs(0, 32, slave=1).bits
    assert [i for i, on in enumerate(bits) if on] == [0, 2, 31]
    assert until(lambda: client.read_discrete_inputs(8, 1, slave=2).bits[0], True)
    assert client.read_input_registers(0, 2, slave=2).registers == [0x0100, 0]
    # The other card's lines stay apart.
    assert client.read_discrete_inputs(0, 8, slave=2).bits == [False] * 8


def test_coils_written_show_in_keldasim_status(sim, client):
    assert not client.write_coil(5, True, slave=2).isError()
    assert outputs(sim, 1) == 0x20
    assert not client.write_coils(8, [True, False, True], slave=2).isError()
    assert outputs(sim, 1) == 0x520
    assert not client.write_coil(5, False, slave=2).isError()
    assert outputs(sim, 1) == 0x500
    assert client.read_coils(0, 16, slave=2).bits == [i in (8, 10) for i in range(16)]
    assert outputs(sim, 0) == 0


def test_packed_holding_registers_switch_and_read_outputs(sim, client):
    assert not client.write_register(1, 0x8001, slave=1).isError()
    assert outputs(sim, 0) == 0x80010000
    assert not client.write_registers(0, [0x00FF, 0x0000], slave=1).isError()
    assert outputs(sim, 0) == 0x000000FF
    assert client.read_holding_registers(0, 2, slave=1).registers == [0x00FF, 0]
    assert client.read_coils(0, 9, slave=1).bits[:9] == [True] * 8 + [False]


def test_status_registers(sim, client):
    client.write_coil(0, True, slave=1)
    link, frame, kind, firmware, reports_hi, reports_lo, lost_hi, lost_lo = \
        client.read_input_registers(100, 8, slave=1).registers
    assert (link, kind, firmware) == (1, 7, 12)
    assert frame >= 1
    assert (reports_hi << 16 | reports_lo) >= 2
    assert (lost_hi, lost_lo) == (0, 0)


def test_pulse_generator_through_its_registers(sim, client):
    # Generator 1: endless 20 ms / 20 ms, positive, started by the same write.
    assert not client.write_registers(208, [1, 65535, 20, 20, 0, 1], slave=1).isError()
    assert "pulses 1:+20/20ms*endless" in sim.control("status 0")[0]
    assert client.read_holding_registers(208, 6, slave=1).registers == [1, 65535, 20, 20, 0, 1]
    assert not client.write_register(208, 0, slave=1).isError()
    assert "pulses none" in sim.control("status 0")[0]
    assert client.read_holding_registers(208, 1, slave=1).registers == [0]


def test_delayed_switch_off_of_output_0(sim, client):
    since = sim.mark()
    assert not client.write_register(264, 3, slave=2).isError()
    on, off = sim.wait_events(lambda e: e["event"] == "output" and e["card"] == 1 and e["line"] == 0, 2, since)
    assert (on["level"], off["level"]) == (1, 0)
    assert until(lambda: client.read_coils(0, 1, slave=2).bits[0], False) is False


@pytest.mark.parametrize("request_, code", [
    (lambda c: c.execute(ReadExceptionStatusRequest(unit=1)), 1),
    (lambda c: c.read_coils(0, 33, slave=1), 2),
    (lambda c: c.read_holding_registers(2, 1, slave=1), 2),
    (lambda c: c.read_input_registers(100, 9, slave=1), 2),
    (lambda c: c.write_coil(32, True, slave=1), 2),
    (lambda c: c.write_registers(199, [0, 0], slave=1), 2),
    (lambda c: c.read_coils(0, 2001, slave=1), 3),
    (lambda c: c.read_holding_registers(200, 126, slave=1), 3),
    (lambda c: c.write_register(200, 2, slave=1), 3),
    (lambda c: c.write_register(264, 11, slave=1), 3),
    (lambda c: c.read_coils(0, 8, slave=9), 10),
    (lambda c: c.write_coil(0, True, slave=0), 10),
], ids=["function", "coils past the card", "registers past the card", "past the status", "coil past the card",
        "registers across the gap", "too many coils", "too many registers", "run 2", "delay 1.1 s",
        "unknown unit", "unit 0"])
def test_exceptions(sim, client, request_, code):
    response = request_(client)
    assert response.isError()
    assert response.exception_code == code
    assert outputs(sim, 0) == 0
    # The connection serves on.
    assert client.read_coils(0, 1, slave=1).bits[0] is False


def test_read_only_refuses_every_write_with_1():
    sim = Sim(cards=1)
    gateway = Gateway([sim.address(0)], ["--read-only"])
    client = gateway.client()
    try:
        for response in (client.write_coil(0, True, slave=1), client.write_coils(0, [True], slave=1),
                         client.write_register(0, 1, slave=1), client.write_registers(200, [1], slave=1)):
            assert response.exception_code == 1
        assert outputs(sim, 0) == 0
        assert client.read_coils(0, 8, slave=1).bits == [False] * 8
    finally:
        client.close()
        gateway.stop()
        sim.stop()


def test_card_that_stops_answering_gives_4_and_a_lost_card_11():
    steady, frozen = Sim(cards=1), Sim(cards=1)
    gateway = Gateway([steady.address(0), frozen.address(0)])
    client = gateway.client()
    try:
        # A write the card never confirms. Should the machine stall past the
        # link's time-out first, 11 is the right answer: try again then.
        for _ in range(5):
            assert not client.write_coil(1, True, slave=2).isError()
            frozen.process.send_signal(signal.SIGSTOP)
            code = client.write_coil(2, True, slave=2).exception_code
            frozen.process.send_signal(signal.SIGCONT)
            assert code in (4, 11)
            if code == 4:
                break
            until(lambda: client.read_coils(0, 1, slave=2).isError(), False)
        assert code == 4
        assert not client.read_coils(0, 8, slave=1).isError()

        frozen.process.kill()
        frozen.process.wait(HANG)
        assert until(lambda: getattr(client.read_coils(0, 8, slave=2), "exception_code", 0), 11) == 11
        assert not client.read_coils(0, 8, slave=1).isError()
        assert not client.write_coil(3, True, slave=1).isError()
        assert outputs(steady, 0) == 0x8
    finally:
        client.close()
        gateway.stop()
        steady.stop()
        frozen.stop()


def mbpoll(port, *arguments):
    program = shutil.which("mbpoll")
    assert program, "mbpoll is not installed (scripts/setup installs it)"
    return subprocess.run([program, "-m", "tcp", "-p", str(port), "-1", "-t", *arguments], capture_output=True,
                          text=True, timeout=HANG)


def values(output):
    return {int(m.group(1)): int(m.group(2)) for m in re.finditer(r"^\[(\d+)\]:\s+(-?\d+)", output, re.M)}


def test_mbpoll_reads_and_switches_a_card(sim, gateway):
    run = mbpoll(gateway.port, "0", "-a", "2", "-r", "6", "127.0.0.1", "1")
    assert run.returncode == 0, run.stderr
    assert "Written 1 references" in run.stdout
    assert outputs(sim, 1) == 0x20
    run = mbpoll(gateway.port, "0", "-a", "2", "-r", "1", "-c", "8", "127.0.0.1")
    assert values(run.stdout) == {1: 0, 2: 0, 3: 0, 4: 0, 5: 0, 6: 1, 7: 0, 8: 0}
    run = mbpoll(gateway.port, "4", "-a", "1", "-r", "2", "127.0.0.1", "3")
    assert run.returncode == 0, run.stderr
    assert outputs(sim, 0) == 0x00030000
    run = mbpoll(gateway.port, "4", "-a", "1", "-r", "1", "-c", "2", "127.0.0.1")
    assert values(run.stdout) == {1: 0, 2: 3}
    sim.set_inputs(0x0000000A, card=0)
    assert until(lambda: values(mbpoll(gateway.port, "1", "-a", "1", "-r", "1", "-c", "4", "127.0.0.1").stdout),
                 {1: 0, 2: 1, 3: 0, 4: 1}) == {1: 0, 2: 1, 3: 0, 4: 1}
    assert values(mbpoll(gateway.port, "3", "-a", "1", "-r", "1", "-c", "2", "127.0.0.1").stdout) == {1: 10, 2: 0}


def test_mbpoll_hears_the_exceptions(sim, gateway):
    run = mbpoll(gateway.port, "0", "-a", "9", "-r", "1", "127.0.0.1")
    assert "Gateway path unavailable" in run.stdout + run.stderr
    run = mbpoll(gateway.port, "0", "-a", "1", "-r", "33", "127.0.0.1")
    assert "Illegal data address" in run.stdout + run.stderr
