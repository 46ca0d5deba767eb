"""An open KELDA card."""

import atexit
import collections
import ctypes
import operator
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

# What a card's report queue hands out once the card has closed and the
# reports before the close are taken, so that waiting iterators end.
_CLOSED = object()

# Reports waiting for an iterator, by default; beyond them new ones are
# dropped and counted (about 250 bytes each).
DEFAULT_REPORT_CAPACITY = 100000

# While no report comes, an iterator looks this often whether the card is
# still heard.
_LINK_CHECK_S = 0.2


def _integer(name, value):
    """value as an int; a float, a text or a bool is no line, count or time."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError("{} must be an integer, not {!r}".format(name, value))
    return operator.index(value)


def _u16(name, value):
    value = _integer(name, value)
    if not 0 <= value <= 0xFFFF:
        raise ValueError("{} must be 0 to 65535, not {}".format(name, value))
    return value


def _in_range(name, value, count):
    value = _integer(name, value)
    if not 0 <= value < count:
        raise ValueError("{} {} out of range 0\u2013{}".format(name, value, count - 1))
    return value


def _flag(name, value):
    """True or False, also as 1 or 0; "off" is no level."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, int):
        raise ValueError("{} must be True or False, not {!r}".format(name, value))
    raise TypeError("{} must be True or False, not {!r}".format(name, value))


def _library_address(transport, address):
    """The address text the library takes, and the card number it fixes (PCIe)."""
    if transport == "pcie":
        # Emulated PCIe cards are named by their card number alone: an
        # integer, or its decimal digits.
        if isinstance(address, str) and address.isdecimal() and address.isascii():
            number = int(address)
        elif isinstance(address, str):
            raise ValueError("a PCIe card number is 0 to 15, not {!r}".format(address))
        else:
            number = _integer("a PCIe card number", address)
        if not 0 <= number < library.MAX_CARDS:
            raise ValueError("a PCIe card number is 0 to 15, not {}".format(address))
        return "PCIE", number
    if not isinstance(address, str):
        raise TypeError("the address must be a str, not {!r}".format(address))
    # The library reads a C string: a NUL would end it early.
    if "\0" in address:
        raise ValueError("the address must not contain a NUL character: {!r}".format(address))
    if transport == "net" and not address.endswith("]") and ":" not in address:
        address = "{}:{}".format(address, _DEFAULT_NET_PORT)
    return address, None


class _ReportQueue:
    """Reports from the library's thread to the iterators, at most capacity waiting."""

    def __init__(self, capacity):
        self._items = collections.deque()
        self._capacity = capacity
        self._changed = threading.Condition(threading.Lock())
        self._closed = False
        self.dropped = 0

    def put(self, item):
        """The library's thread: queues the report, or counts it as dropped."""
        with self._changed:
            if self._closed:
                return
            if len(self._items) >= self._capacity:
                self.dropped += 1
                return
            self._items.append(item)
            self._changed.notify()

    def close(self):
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def get(self, timeout=None):
        """The oldest report; _CLOSED once closed and empty; queue.Empty after timeout seconds."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._items or self._closed, timeout):
                raise queue.Empty
            return self._items.popleft() if self._items else _CLOSED

    def qsize(self):
        with self._changed:
            return len(self._items)


class Card:
    """An open card: Card("127.0.0.1:8088"), Card("/dev/ttyUSB0", "serial"), Card(0, "pcie").

    A network address without a port gets 8088. Each open card takes a free
    card number of its library within this process; close() (or leaving a
    with block) gives it back. Every failing library call raises KeldaError;
    a line, group or value the card cannot take raises ValueError (TypeError
    when it is not even an integer, or a level not a bool) before the card
    is asked. At most report_capacity reports wait for reports() iterators;
    newer ones are dropped and counted in dropped_reports.
    """

    def __init__(self, address, transport="net", *, report_capacity=DEFAULT_REPORT_CAPACITY):
        self._lock = threading.Lock()
        self._closed = True
        report_capacity = _integer("report_capacity", report_capacity)
        if report_capacity < 1:
            raise ValueError("report_capacity must be at least 1, not {}".format(report_capacity))
        if not isinstance(transport, str):
            raise TypeError("transport must be a str, not {!r}".format(transport))
        self._library = library.load(transport)
        text, wanted = _library_address(transport, address)
        comno = self._library.take_comno(wanted)
        if comno is None:
            raise KeldaError(_COMNO_IN_USE)
        self.address = address
        self.transport = transport
        self.comno = comno
        self._report_capacity = report_capacity
        self._reports = None
        self._callback = None
        self._lines = None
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
                self._reports.close()
            self._library.release_comno(self.comno)
        _open_cards.discard(self)

    def _dll(self):
        if self._closed:
            raise KeldaError(_NOT_OPEN)
        return self._library.dll

    def _line_counts(self):
        """Inputs and outputs of the card's type; 32 each when it is unknown, as the board panel assumes."""
        if self._lines is None:
            firmware = ctypes.c_ubyte()
            code = ctypes.c_ubyte()
            kind = None
            if self._dll().iolb_board_getboardinfo(self.comno, ctypes.byref(firmware), ctypes.byref(code)) == 0:
                kind = errors.card_type(code.value)
            self._lines = kind[1:] if kind else (32, 32)
        return self._lines

    def _link_status(self):
        """0 while the card is heard, the library's code when not; None once closed."""
        # Under the lock: a closed card's number may already be another's.
        with self._lock:
            if self._closed:
                return None
            return self._library.dll.iolb_board_getcurframeno(self.comno, None)

    @property
    def dropped_reports(self):
        """Reports the card sent that found the reports() queue full, and were dropped."""
        return self._reports.dropped if self._reports is not None else 0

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
        """The group's input and output words as the card last reported them.

        KeldaError(21) when the card is not heard: the words would be old ones.
        """
        dll = self._dll()
        inputs, outputs = self._line_counts()
        group = _in_range("group", group, max(1, -(-max(inputs, outputs) // 32)))
        ports = Ports(dll.iolb_read_inport(self.comno, group), dll.iolb_read_outport(self.comno, group))
        check(dll.iolb_board_getcurframeno(self.comno, None))
        return ports

    def write(self, line, on):
        """Switches output line (group * 32 + bit) on (True) or off (False); returns once the card confirms it."""
        dll = self._dll()
        line = _in_range("line", line, self._line_counts()[1])
        check(dll.iolb_write_outbit(self.comno, line, 1 if _flag("on", on) else 0))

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
        """Starts a train of count pulses on output port (0 to 7); returns once the card took it.

        The card times it. After prelude_ms, in which the line keeps its
        level, the line is on for on_ms and off for off_ms, count times each.
        With positive=False (the default) each pulse starts with its off
        phase and the line stays on when the train ends; with positive=True
        it starts with the on phase and the line stays off. count 65535
        runs until pulse_stop().
        """
        check(self._dll().iolb_board_pulser_pulse(
            self.comno, _u16("port", port), 1 if _flag("positive", positive) else 0, _u16("count", count),
            _u16("on_ms", on_ms), _u16("off_ms", off_ms), _u16("prelude_ms", prelude_ms)))

    def pulse_stop(self, port):
        """Stops the pulse train on port where it stands: the line keeps its level, on if it was in an on phase."""
        check(self._dll().iolb_board_pulser_terminate(self.comno, _u16("port", port)))

    def pulse_busy(self, port):
        """Whether a pulse train runs on port; KeldaError(21) when the card is not heard."""
        busy = ctypes.c_ubyte()
        check(self._dll().iolb_board_pulser_isbusy(self.comno, _u16("port", port), ctypes.byref(busy)))
        return busy.value != 0

    def reports(self, timeout=None):
        """An iterator over the card's state reports, from this call on.

        It ends when timeout seconds pass without a report (None: never) or
        when the card closes. When no report is waiting and the card is not
        heard (gone, or silent for seconds), it raises KeldaError(21); the
        same iterator goes on once the card is back. Reports are queued from
        the first call on, at most report_capacity of them (the rest are
        counted in dropped_reports), and every iterator takes from the same
        queue.
        """
        if isinstance(timeout, bool) or (timeout is not None and not isinstance(timeout, (int, float))):
            raise TypeError("timeout must be a number of seconds or None, not {!r}".format(timeout))
        with self._lock:
            dll = self._dll()
            if self._reports is None:
                self._reports = _ReportQueue(self._report_capacity)
                put = self._reports.put
                now = time.monotonic_ns

                # Runs on the library's thread: nothing but the queue put.
                def on_report(user, comno, group, inputs, outputs, inputs_last, outputs_last, frame):
                    put((now() // 1000, comno, group, inputs, outputs, inputs_last, outputs_last, frame))

                self._callback = library.CALLBACK(on_report)
                check(dll.iolb_board_setcallback(self.comno, self._callback, None))
        return _ReportIterator(self, self._reports, timeout)


class _ReportIterator:
    def __init__(self, card, reports, timeout):
        # The card stays open as long as an iterator over it is kept.
        self._card = card
        self._reports = reports
        self._timeout = timeout
        self._done = False

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        while True:
            wait = _LINK_CHECK_S
            if deadline is not None:
                wait = min(wait, max(0.0, deadline - time.monotonic()))
            try:
                item = self._reports.get(timeout=wait)
                break
            except queue.Empty:
                pass
            status = self._card._link_status()
            if status:
                raise KeldaError(status)
            if deadline is not None and time.monotonic() >= deadline:
                self._done = True
                raise StopIteration from None
        if item is _CLOSED:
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
