"""Delayed switch-off and pulse trains, watched through the card's reports."""

import time

import pytest

import kelda
from conftest import HANG


def edges(reports, line, until):
    """Rising and falling edges of an output line, (level, frame) each, up to until(edges)."""
    seen = []
    mask = 1 << line
    for report in reports:
        if (report.outputs ^ report.outputs_last) & mask:
            seen.append((bool(report.outputs & mask), report.frame))
            if until(seen):
                return seen
    raise AssertionError("the reports stopped after edges {}".format(seen))


def wait_idle(card, port):
    """Polls until the pulse generator is idle; only a hang fails."""
    deadline = time.monotonic() + HANG
    while card.pulse_busy(port):
        assert time.monotonic() < deadline, "pulse generator {} still busy".format(port)
        time.sleep(0.01)


@pytest.mark.parametrize("unit, count, command", [(0.1, 3, 18), (0.5, 1, 19), (1, 1, 20), (1.0, 2, 20)])
def test_delay_off_switches_output_0_on_and_off_again(sim, card, unit, count, command):
    reports = card.reports(timeout=HANG)
    card.delay_off(unit, count)
    assert [level for level, _ in edges(reports, 0, lambda seen: len(seen) == 2)] == [True, False]
    request = sim.wait_events(lambda e: e["event"] == "request" and e["name"].startswith("switch_off"))[0]
    assert request["command"] == command


@pytest.mark.parametrize("unit", [0, 0.2, 2, 5, "1", None, "0.5s"])
def test_delay_off_refuses_a_unit_it_has_no_code_for(sim, card, unit):
    with pytest.raises(ValueError):
        card.delay_off(unit, 1)
    card.write(1, True)   # a request after it, so that one sent before would be logged first
    assert not [e for e in sim.events if e["event"] == "request" and e["name"].startswith("switch_off")]


@pytest.mark.parametrize("count", [0, 10, -1, 1.5])
def test_delay_off_refuses_a_count_outside_1_to_9(card, count):
    with pytest.raises(ValueError):
        card.delay_off(0.1, count)


@pytest.mark.parametrize("port, positive", [(2, False), (7, True)])
def test_pulse_passes_its_parameters(sim, card, port, positive):
    card.pulse(port, 7, 11, 13, prelude_ms=17, positive=positive)
    request = sim.wait_events(lambda e: e["event"] == "request" and e["name"] == "pulse_setup")[0]
    assert (request["count"], request["positive_ms"], request["negative_ms"], request["prelude_ms"]) == \
        (7, 11, 13, 17)
    assert request["group"] & 0x07 == port
    assert bool(request["group"] & 0x10) == positive
    card.pulse_stop(port)


@pytest.mark.parametrize("positive, levels", [
    # The train starts with its off phase or its on phase, and ends after count of each.
    (False, [True, False, True, False, True]),
    (True, [True, False, True, False, True, False]),
])
def test_a_pulse_train_runs_its_count_and_ends(card, positive, levels):
    reports = card.reports(timeout=HANG)
    card.pulse(3, 3, 5, 5, positive=positive)
    wait_idle(card, 3)
    # A write after the train marks the end of its reports.
    card.write(20, True)
    seen = []
    for report in reports:
        if report.outputs & (1 << 20):
            break
        if (report.outputs ^ report.outputs_last) & (1 << 3):
            seen.append(report)
    assert [bool(r.outputs & 1 << 3) for r in seen] == levels
    assert all(0 < (b.frame - a.frame) % 256 < 128 for a, b in zip(seen, seen[1:]))
    assert bool(card.read().outputs & 1 << 3) == levels[-1]


def test_a_pulse_train_is_busy_until_stopped(sim, card):
    reports = card.reports(timeout=HANG)
    card.pulse(4, 60000, 20, 20)
    assert card.pulse_busy(4)
    assert not card.pulse_busy(5)
    edges(reports, 4, lambda seen: len(seen) >= 4)
    assert card.pulse_busy(4)
    card.pulse_stop(4)
    wait_idle(card, 4)
    stop = sim.wait_events(lambda e: e["event"] == "request" and e["name"] == "pulse_setup" and e["count"] == 0)
    assert stop[0]["group"] & 0x07 == 4


@pytest.mark.parametrize("call, args", [
    ("pulse", (8, 1, 10, 10)), ("pulse", (15, 1, 10, 10)),
    ("pulse_stop", (8,)), ("pulse_busy", (8,)), ("pulse_busy", (100,)),
])
def test_a_pulse_port_beyond_7_is_refused_by_the_library(card, call, args):
    with pytest.raises(kelda.KeldaError) as raised:
        getattr(card, call)(*args)
    assert raised.value.code == 17


@pytest.mark.parametrize("args", [(0, -1, 10, 10), (0, 1, 65536, 10), (0, 1, 10, 10, 70000), (65536, 1, 1, 1)])
def test_pulse_values_beyond_16_bits_are_not_passed_on(card, args):
    with pytest.raises(ValueError):
        card.pulse(*args)
