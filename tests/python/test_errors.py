"""KeldaError: the library's code and the board panel's text for it."""

import pytest

import kelda
from kelda.errors import check


@pytest.mark.parametrize("code, text", [
    (15, "Error Code(15):Operation timeout"),
    (0, "Error Code(0):Success"),
    (-2, "Error Code(-2):Failed to open board: The port does not exist or is already in use"),
    (26, "Error Code(26):Unknown error"),
    (7, "Error Code(7):"),
    (27, "Error Code(27)"),
    (-27, "Error Code(-27)"),
    (-2147483648, "Error Code(-2147483648)"),
])
def test_the_text_is_the_panels(code, text):
    error = kelda.KeldaError(code)
    assert error.code == code
    assert error.text == text
    assert str(error) == text


def test_every_non_zero_status_raises():
    check(0)
    for code in (1, -1, 15, 30):
        with pytest.raises(kelda.KeldaError) as raised:
            check(code)
        assert raised.value.code == code


def test_it_is_an_exception_with_code_and_text():
    with pytest.raises(Exception) as raised:
        raise kelda.KeldaError(21)
    assert isinstance(raised.value, kelda.KeldaError)
    assert raised.value.args == (21, "Error Code(21):Not ready")
