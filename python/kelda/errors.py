"""KeldaError and the texts of the library's status codes."""

import json
import os

# Written at build time by a program that asks the board panel's own
# boardErrorText() and card type table, so the texts have one source.
_TEXTS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_errortexts.json")
_texts = None


def _load_texts():
    global _texts
    if _texts is None:
        with open(_TEXTS_FILE, encoding="utf-8") as f:
            _texts = json.load(f)
    return _texts


def card_type(code):
    """The name, input and output line counts of a card type code, as the board
    panel shows them; None for a code no card is known to report."""
    entry = _load_texts()["card_types"].get(str(code))
    return tuple(entry) if entry is not None else None


def error_text(code):
    """The board panel's text for a status code, e.g. "Error Code(15):Operation timeout"."""
    texts = _load_texts()
    text = texts["codes"].get(str(code))
    if text is None:
        text = texts["other"].replace("%1", str(code))
    return text


class KeldaError(Exception):
    """A board access library call failed: .code is its status, .text its message."""

    def __init__(self, code, text=None):
        self.code = int(code)
        self.text = error_text(self.code) if text is None else text
        super().__init__(self.code, self.text)

    def __str__(self):
        return self.text

    def __repr__(self):
        return "KeldaError({!r}, {!r})".format(self.code, self.text)


def check(status):
    """Raises KeldaError for a non-zero status."""
    if status != 0:
        raise KeldaError(status)
