"""An open KELDA card."""

import atexit
import collections
import ctypes
import queue
import threading
import time
import weakref

from . import errors, library
from .errors import KeldaError, check

# Library status codes this module raises itself, with the library's meaning.
_NOT_OPEN = 4
_COMNO_IN_USE = 6

CardInfo = collections.namedtuple(
    "CardInfo", "type_name type_code inputs outputs firmware connected frame")
CardInfo.__doc__ = """What an open card says of itself. frame is None while it is not connected."""

Ports = collections.namedtuple("Ports", "inputs outputs")
Ports.__doc__ = """One group's input and output words (bit n = line n)."""

Report = collections.namedtuple(
    "Report", "time_us frame group inputs outputs inputs_last outputs_last")
Report.__doc__ = """A state report of the card; time_us is the host's monotonic clock when it came in."""

# Seconds per step of the delayed switch-off: the library's unit codes.
_DELAY_UNITS = {0.1: 18, 0.5: 19, 1.0: 20}

_DEFAULT_NET_PORT = 8088

# Put into a card's report queue when it closes, so that waiting iterators end.
_CLOSED = object()


def _u16(name, value):
    value = int(value)
    if not 0 <= value <= 0xFFFF:
        raise ValueError("{} must be 0 to 65535, not {}".format(name, value))
    return value


def _library_address(transport, address):
    """The address text the library takes, and the card number it fixes (PCIe)."""
    if transport == "pcie":
        # Emulated PCIe cards are named by their card number alone.
        number = int(address)
        if not 0 <= number < library.MAX_CARDS:
            raise ValueError("a PCIe card number is 0 to 15, not {}".format(address))
        return "PCIE", number
    address = str(address)
    if transport == "net" and not address.endswith("]") and ":" not in address:
        address = "{}:{}".format(address, _DEFAULT_NET_PORT)
    return address, None


class Card:
    """An open card: Card("127.0.0.1:8088"), Card("/dev/ttyUSB0", "serial"), Card(0, "pcie").

    A network address without a port gets 8088. Each open card takes a free
    card number of its library within this process; close() (or leaving a
    with block) gives it back. Every failing library call raises KeldaError.
    """

    def __init__(self, address, transport="net"):
        self._lock = threading.Lock()
        self._closed = True
        self._library = library.load(transport)
        text, wanted = _library_address(transport, address)
        comno = self._library.take_comno(wanted)
        if comno is None:
            raise KeldaError(_COMNO_IN_USE)
        self.address = address
        self.transport = transport
        self.comno = comno
        self._reports = None
        self._callback = None
        try:
            check(self._library.dll.iolb_board_open(text.encode(), comno))
        except BaseException:
            self._library.release_comno(comno)
            raise
        self._closed = False
        _open_cards.add(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()

    def __repr__(self):
        return "<kelda.Card {} {!r} comno={}{}>".format(
            self.transport, self.address, getattr(self, "comno", None), " closed" if self._closed else "")

    @property
    def closed(self):
        return self._closed

    def close(self):
        """Closes the card; a closed card raises KeldaError(4) on every call."""
        # Under the card's lock: reports() on another thread registers its
        # callback before the card closes or not at all.
        with self._lock:
            if self._closed:
                return
            self._closed = True
            dll = self._library.dll
            if self._callback is not None:
                # The library returns from this only when no call of ours is
                # in progress, so the ctypes callback may be dropped after it.
                dll.iolb_board_setcallback(self.comno, library.CALLBACK(), None)
            dll.iolb_board_close(self.comno)
            self._callback = None
            if self._reports is not None:
                self._reports.put(_CLOSED)
            self._library.release_comno(self.comno)
        _open_cards.discard(self)

    def _dll(self):
        if self._closed:
            raise KeldaError(_NOT_OPEN)
        return self._library.dll

    def info(self):
        """Card type, line counts, firmware, connection and frame number."""
        dll = self._dll()
        firmware = ctypes.c_ubyte()
        code = ctypes.c_ubyte()
        check(dll.iolb_board_getboardinfo(self.comno, ctypes.byref(firmware), ctypes.byref(code)))
        name, inputs, outputs = errors.card_type(code.value) or ("Unknown", 32, 32)
        connected = dll.iolb_board_isconnected(self.comno) != 0
        frame = None
        if connected:
            number = ctypes.c_ubyte()
            if dll.iolb_board_getcurframeno(self.comno, ctypes.byref(number)) == 0:
                frame = number.value
            else:
                connected = False
        return CardInfo(name, code.value, inputs, outputs, firmware.value, connected, frame)

    def read(self, group=0):
        """The group's input and output words as the card last reported them."""
        dll = self._dll()
        group = _u16("group", group)
        return Ports(dll.iolb_read_inport(self.comno, group), dll.iolb_read_outport(self.comno, group))

    def write(self, line, on):
        """Switches output line (group * 32 + bit); returns once the card confirms it."""
        check(self._dll().iolb_write_outbit(self.comno, _u16("line", line), 1 if on else 0))

    def delay_off(self, unit_s, count):
        """Switches output 0 on, and off again after count (1 to 9) steps of unit_s (0.1, 0.5 or 1) seconds."""
        unit = None
        if isinstance(unit_s, (int, float)) and not isinstance(unit_s, bool):
            unit = _DELAY_UNITS.get(float(unit_s))
        if unit is None:
            raise ValueError("unit_s must be 0.1, 0.5 or 1, not {!r}".format(unit_s))
        if not isinstance(count, int) or isinstance(count, bool) or not 1 <= count <= 9:
            raise ValueError("count must be 1 to 9, not {!r}".format(count))
        check(self._dll().iolb_write_delayOff(self.comno, unit, count))

    def pulse(self, port, count, on_ms, off_ms, prelude_ms=0, positive=False):
        """Starts a train of count pulses on output port (0 to 7); returns once the card took it."""
        check(self._dll().iolb_board_pulser_pulse(
            self.comno, _u16("port", port), 1 if positive else 0, _u16("count", count),
            _u16("on_ms", on_ms), _u16("off_ms", off_ms), _u16("prelude_ms", prelude_ms)))

    def pulse_stop(self, port):
        """Stops the pulse train on port."""
        check(self._dll().iolb_board_pulser_terminate(self.comno, _u16("port", port)))

    def pulse_busy(self, port):
        """Whether a pulse train runs on port."""
        busy = ctypes.c_ubyte()
        check(self._dll().iolb_board_pulser_isbusy(self.comno, _u16("port", port), ctypes.byref(busy)))
        return busy.value != 0

    def reports(self, timeout=None):
        """An iterator over the card's state reports, from this call on.

        It ends when timeout seconds pass without a report (None: never) or
        when the card closes. Reports are queued from the first call on, and
        every iterator takes from the same queue.
        """
        with self._lock:
            dll = self._dll()
            if self._reports is None:
                self._reports = queue.SimpleQueue()
                put = self._reports.put
                now = time.monotonic_ns

                # Runs on the library's thread: nothing but the queue put.
                def on_report(user, comno, group, inputs, outputs, inputs_last, outputs_last, frame):
                    put((now() // 1000, comno, group, inputs, outputs, inputs_last, outputs_last, frame))

                self._callback = library.CALLBACK(on_report)
                check(dll.iolb_board_setcallback(self.comno, self._callback, None))
        return _ReportIterator(self._reports, timeout)


class _ReportIterator:
    def __init__(self, reports, timeout):
        self._reports = reports
        self._timeout = timeout
        self._done = False

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        try:
            item = self._reports.get(timeout=self._timeout)
        except queue.Empty:
            self._done = True
            raise StopIteration from None
        if item is _CLOSED:
            # Other iterators of the same card end too.
            self._reports.put(_CLOSED)
            self._done = True
            raise StopIteration
        time_us, _comno, group, inputs, outputs, inputs_last, outputs_last, frame = item
        return Report(time_us, frame, group, inputs, outputs, inputs_last, outputs_last)


_open_cards = weakref.WeakSet()


@atexit.register
def _close_all():
    # The library's threads must not call into an interpreter that is going away.
    for card in list(_open_cards):
        card.close()
