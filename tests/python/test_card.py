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


def requests_until_marker(sim, card, since):
    """The outputs and pulse generators the card was asked to change from since
    up to a write of output 1, which follows them."""
    card.write(1, True)
    marker = lambda e: e["event"] == "request" and e["name"] == "set_output" and e["bit"] == 1
    sim.wait_events(marker, 1, since)
    # Not the open's own requests, which may be logged late.
    changes = ("set_output", "clear_output", "pulse_setup")
    requests = [e for e in sim.events[since:] if e["event"] == "request" and e["name"] in changes]
    return requests[:next(i for i, e in enumerate(requests) if marker(e))]


@pytest.mark.parametrize("call, args, error", [
    # A level is a bool: "off" would be true.
    ("write", (5, "off"), TypeError),
    ("write", (5, None), TypeError),
    ("write", (5, 2), ValueError),
    # Lines, groups, counts and times are integers: 5.9 would be line 5.
    ("write", (5.9, True), TypeError),
    ("write", ("5", True), TypeError),
    ("write", (True, True), TypeError),
    # Only the lines and groups the card's type has.
    ("write", (32, True), ValueError),
    ("write", (63, False), ValueError),
    ("write", (-1, True), ValueError),
    ("write", (65536, True), ValueError),
    ("read", (1,), ValueError),
    ("read", (-1,), ValueError),
    ("read", (0.0,), TypeError),
    ("pulse", (0, 2.7, 1.9, 1), TypeError),
    ("pulse", (0, 2, 10, 10, 0.5), TypeError),
    ("pulse", (0, "2", 10, 10), TypeError),
    ("pulse", (0, 2, 10, 10, 0, "no"), TypeError),
    ("pulse_stop", (0.5,), TypeError),
    ("pulse_busy", ("1",), TypeError),
])
def test_what_the_card_cannot_take_is_refused_before_it_is_asked(sim, card, call, args, error):
    since = sim.mark()
    with pytest.raises(error) as raised:
        getattr(card, call)(*args)
    assert requests_until_marker(sim, card, since) == [], raised.value


def test_the_range_error_names_the_lines_the_card_has(card):
    with pytest.raises(ValueError) as raised:
        card.write(32, True)
    assert str(raised.value) == "line 32 out of range 0\u201331"
    with pytest.raises(ValueError) as raised:
        card.read(1)
    assert str(raised.value) == "group 1 out of range 0\u20130"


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


@pytest.mark.parametrize("transport", ["usb", "NET", ""])
def test_an_unknown_transport_is_refused(transport):
    with pytest.raises(ValueError):
        kelda.Card("127.0.0.1:8088", transport=transport)


@pytest.mark.parametrize("transport, address, error", [
    # The library would read the text only up to the NUL.
    ("net", "{sim}\0 and more", ValueError),
    ("net", "{sim}\0", ValueError),
    ("serial", "/dev/ttyS0\0", ValueError),
    ("net", b"127.0.0.1:8088", TypeError),
    ("net", 8088, TypeError),
    ("pcie", 1.5, TypeError),
    ("pcie", True, TypeError),
    ("pcie", "1\0", ValueError),
    ("pcie", " 1", ValueError),
])
def test_an_address_that_is_not_one_is_refused(sim, pcie_config, transport, address, error):
    if isinstance(address, str):
        address = address.format(sim=sim.address())
    since = sim.mark()
    # More refusals than card numbers: none is kept.
    for _ in range(library.MAX_CARDS + 1):
        with pytest.raises(error):
            kelda.Card(address, transport=transport)
    with kelda.Card(sim.address()) as card:
        card.write(1, True)
    # The one connection is this card's.
    sim.wait_events(lambda e: e["event"] == "disconnect", 1, since)
    assert len([e for e in sim.events[since:] if e["event"] == "connect"]) == 1
