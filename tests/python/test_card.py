"""Opening, closing, info, reading and writing, against keldasim."""

import socket

import pytest

import kelda
from kelda import library


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sim_outputs(sim):
    """The card's outputs as keldasim has them ("card 0 port P outputs 0x... ...")."""
    words = sim.control("status 0")[0].split()
    return int(words[words.index("outputs") + 1], 16)


def test_context_manager_opens_and_closes(sim):
    with kelda.Card(sim.address()) as card:
        assert not card.closed
        assert card.info().connected
    assert card.closed
    sim.wait_events(lambda e: e["event"] == "disconnect")
    # Closing twice is harmless.
    card.close()


@pytest.mark.parametrize("call, args", [
    ("info", ()), ("read", ()), ("write", (1, True)), ("delay_off", (0.1, 1)),
    ("pulse", (0, 1, 10, 10)), ("pulse_stop", (0,)), ("pulse_busy", (0,)), ("reports", ()),
])
def test_a_closed_card_says_so(sim, call, args):
    card = kelda.Card(sim.address())
    card.close()
    with pytest.raises(kelda.KeldaError) as raised:
        getattr(card, call)(*args)
    assert raised.value.code == 4


def test_each_open_card_has_its_own_number_until_it_closes(sim):
    cards = [kelda.Card(sim.address()) for _ in range(library.MAX_CARDS)]
    try:
        assert sorted(c.comno for c in cards) == list(range(library.MAX_CARDS))
        with pytest.raises(kelda.KeldaError) as raised:
            kelda.Card(sim.address())
        assert raised.value.code == 6
        cards[5].close()
        again = kelda.Card(sim.address())
        cards[5] = again
        assert again.comno == 5
        # Every one of them still reaches the card.
        for c in cards:
            c.write(0, c.comno % 2 == 0)
    finally:
        for c in cards:
            c.close()


def test_info_names_the_card(card):
    info = card.info()
    assert info.type_name == "32In32Out"
    assert (info.type_code, info.inputs, info.outputs) == (7, 32, 32)
    assert info.firmware == 12
    assert info.connected
    assert 0 <= info.frame <= 255


@pytest.mark.parametrize("line", [0, 5, 31])
def test_read_shows_a_confirmed_write(sim, card, line):
    card.write(line, True)
    assert card.read().outputs == 1 << line
    assert sim_outputs(sim) == 1 << line
    card.write(line, False)
    assert card.read().outputs == 0
    assert sim_outputs(sim) == 0


def test_read_shows_the_inputs(sim, card):
    reports = card.reports(timeout=30)
    sim.set_inputs(0x80000101)
    for report in reports:
        if report.inputs == 0x80000101:
            break
    assert card.read() == kelda.Ports(0x80000101, 0)


@pytest.mark.parametrize("line", [32, 63, 1000, 65535])
def test_a_line_the_card_lacks_is_refused_by_the_library(card, line):
    with pytest.raises(kelda.KeldaError) as raised:
        card.write(line, True)
    assert raised.value.code == 16
    assert str(raised.value) == "Error Code(16):bitno Error"


@pytest.mark.parametrize("line", [-1, 65536])
def test_a_line_beyond_16_bits_is_not_passed_on(card, line):
    with pytest.raises(ValueError):
        card.write(line, True)
    assert card.read().outputs == 0


@pytest.mark.parametrize("transport, address", [
    ("net", "127.0.0.1:{free}"),
    ("net", "not an address"),
    ("serial", "/dev/kelda-no-such-port"),
    ("pcie", 9),
])
def test_an_absent_card_does_not_open(pcie_config, transport, address):
    if isinstance(address, str):
        address = address.format(free=free_port())
    # More failures than card numbers: a failed open gives its number back.
    for _ in range(library.MAX_CARDS + 1):
        with pytest.raises(kelda.KeldaError) as raised:
            kelda.Card(address, transport=transport)
        assert raised.value.code == 2
        assert raised.value.text == \
            "Error Code(2):Failed to open board: The port does not exist or is already in use"


def test_an_unknown_transport_is_refused():
    with pytest.raises(ValueError):
        kelda.Card("127.0.0.1:8088", transport="usb")
