"""Emulated PCIe cards: named by their card number."""

import pytest

import kelda


def test_an_emulated_card_is_written_and_read(pcie_config):
    with kelda.Card(3, transport="pcie") as card:
        assert card.comno == 3
        info = card.info()
        assert info.connected and info.type_name == "32In32Out"
        reports = card.reports(timeout=30)
        card.write(7, True)
        assert card.read().outputs == 1 << 7
        for report in reports:
            if report.outputs & 1 << 7:
                break
        card.write(7, False)
        assert card.read().outputs == 0


def test_an_emulated_card_opens_once(pcie_config):
    with kelda.Card("0", transport="pcie"):
        with pytest.raises(kelda.KeldaError) as raised:
            kelda.Card(0, transport="pcie")
        assert raised.value.code == 6
    with kelda.Card(0, transport="pcie") as again:
        again.write(1, True)


@pytest.mark.parametrize("number", [-1, 16, "x"])
def test_a_card_number_outside_0_to_15_is_refused(number):
    with pytest.raises(ValueError):
        kelda.Card(number, transport="pcie")
