"""Script the KELDA digital I/O cards from Python.

The board access libraries (KELDA_Net, KELDA, KELDA_PCIE) are loaded with
ctypes; every failing call raises KeldaError with the library's code and the
text the board panel shows for it.

    import kelda
    with kelda.Card("127.0.0.1:8088") as card:
        card.write(5, True)
        print(card.read().outputs)
"""

from .card import Card, CardInfo, Ports, Report
from .errors import KeldaError
from .discovery import Device, scan

__all__ = ["Card", "CardInfo", "Device", "KeldaError", "Ports", "Report", "scan"]
