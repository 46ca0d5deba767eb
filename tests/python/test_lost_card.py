"""A card that goes away: every call that would answer from old reports fails instead."""

import os
import signal
import threading

import pytest

import kelda
from conftest import HANG, eventually, see_output_on

# How the card goes: its process ends, or it stops (still connected, silent).
GONE = {"killed": signal.SIGKILL, "frozen": signal.SIGSTOP}


@pytest.fixture
def lose(sim):
    """Makes the card go; it is gone for good at the end of the test."""
    def go(how):
        os.kill(sim.process.pid, GONE[how])
    yield go
    sim.process.kill()


def wait_until_unheard(card):
    eventually(lambda: not card.info().connected, "the card is still heard")


def drain(reports):
    """All reports until the iterator stops; the exception it raised, if any."""
    outcome = {}

    def run():
        try:
            outcome["reports"] = list(reports)
        except Exception as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(HANG)
    assert not thread.is_alive(), "the iterator still waits for a card that has gone"
    return outcome


@pytest.mark.parametrize("how", sorted(GONE))
@pytest.mark.parametrize("call", ["pulse_busy", "read", "reports"])
def test_a_lost_card_is_not_ready(card, lose, how, call):
    reports = card.reports()
    card.pulse(2, 65535, 20, 20)
    assert card.pulse_busy(2)
    lose(how)
    wait_until_unheard(card)
    if call == "reports":
        # What came before the loss, then the error.
        outcome = drain(reports)
        assert "reports" not in outcome
        error = outcome["error"]
    else:
        with pytest.raises(kelda.KeldaError) as raised:
            getattr(card, call)(*((2,) if call == "pulse_busy" else ()))
        error = raised.value
    assert isinstance(error, kelda.KeldaError)
    assert error.code == 21
    assert str(error) == "Error Code(21):Not ready"


@pytest.mark.parametrize("call, args", [
    ("write", (4, True)),
    ("delay_off", (0.1, 1)),
    ("pulse", (3, 2, 10, 10)),
])
def test_a_frozen_card_times_out(card, lose, call, args):
    lose("frozen")
    with pytest.raises(kelda.KeldaError) as raised:
        getattr(card, call)(*args)
    assert raised.value.code == 15


def test_the_iterator_goes_on_when_the_card_is_back(sim, card):
    reports = card.reports(timeout=HANG)
    os.kill(sim.process.pid, signal.SIGSTOP)
    try:
        wait_until_unheard(card)
        # After whatever came before.
        with pytest.raises(kelda.KeldaError):
            for _ in reports:
                pass
    finally:
        os.kill(sim.process.pid, signal.SIGCONT)
    eventually(lambda: card.info().connected, "the card is not heard again")
    # Back: the same iterator brings the next change.
    see_output_on(card, reports, 9)
    card.write(9, False)
