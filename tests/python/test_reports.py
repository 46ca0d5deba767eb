"""The card's reports, through the library's callback into a queue."""

import gc
import threading

import pytest

import kelda
from kelda import card as card_module
from conftest import HANG, eventually, see_output_on

WORDS = [1 << n for n in range(32)] + [0xFFFFFFFF, 0x5A5A5A5A, 0]


def changes(reports, count):
    """The next count reports in which the inputs changed."""
    seen = []
    for report in reports:
        if report.inputs != report.inputs_last:
            seen.append(report)
            if len(seen) == count:
                return seen
    raise AssertionError("the reports stopped after {} input changes".format(len(seen)))


def test_every_input_change_is_reported_in_order(sim, card):
    reports = card.reports(timeout=HANG)
    # The host's side is read only after all of them.
    for word in WORDS:
        sim.set_inputs(word)
    seen = changes(reports, len(WORDS))
    assert [r.inputs for r in seen] == WORDS
    assert [r.inputs_last for r in seen] == [0] + WORDS[:-1]
    assert all(r.group == 0 and r.outputs == 0 and r.outputs_last == 0 for r in seen)
    # Frame numbers count up, modulo 256.
    assert all(0 < (b.frame - a.frame) % 256 < 128 for a, b in zip(seen, seen[1:]))
    assert all(a.time_us <= b.time_us for a, b in zip(seen, seen[1:]))


def test_a_toggled_input_is_seen_at_every_flip(sim, card):
    reports = card.reports(timeout=HANG)
    for _ in range(4):
        sim.set_inputs(1 << 9, command="input 0 9 1")
        sim.set_inputs(0, command="input 0 9 0")
    seen = changes(reports, 8)
    assert [bool(r.inputs & 1 << 9) for r in seen] == [True, False] * 4
    assert all(0 < (b.frame - a.frame) % 256 < 128 for a, b in zip(seen, seen[1:]))


def test_output_changes_are_reported_with_the_previous_word(card):
    reports = card.reports(timeout=HANG)
    card.write(3, True)
    card.write(30, True)
    card.write(3, False)
    seen = []
    for report in reports:
        if report.outputs != report.outputs_last:
            seen.append((report.outputs_last, report.outputs))
            if len(seen) == 3:
                break
    assert seen == [(0, 1 << 3), (1 << 3, 1 << 3 | 1 << 30), (1 << 3 | 1 << 30, 1 << 30)]


def test_the_iterator_ends_after_its_timeout_without_reports(card):
    # Nothing changes (a report of the open may still come): the iterator
    # ends by itself; only a hang fails, there is no bound on when.
    seen = []
    waiter = threading.Thread(target=lambda: seen.extend(card.reports(timeout=0.2)))
    waiter.start()
    waiter.join(HANG)
    assert not waiter.is_alive()
    assert all(r.inputs == r.inputs_last and r.outputs == r.outputs_last for r in seen)


def test_closing_the_card_ends_every_waiting_iterator(card):
    ended = []
    iterators = [card.reports(), card.reports()]
    waiters = [threading.Thread(target=lambda it=it: ended.append(list(it))) for it in iterators]
    for waiter in waiters:
        waiter.start()
    card.close()
    for waiter in waiters:
        waiter.join(HANG)
        assert not waiter.is_alive()
    assert len(ended) == 2


def test_a_closed_card_gets_no_more_reports(sim):
    first = kelda.Card(sim.address())
    reports = first.reports(timeout=HANG)
    queued = first._reports
    sim.control("toggle 0 1 20")
    changes(reports, 3)
    first.close()
    del first
    gc.collect()
    # What came before the close, up to the mark the close leaves.
    while queued.get(timeout=HANG) is not card_module._CLOSED:
        pass
    # The inputs go on flipping: another card sees them, the closed one
    # neither calls its freed callback nor queues anything.
    with kelda.Card(sim.address()) as second:
        changes(second.reports(timeout=HANG), 20)
    assert queued.qsize() == 0


def test_an_undrained_queue_is_bounded_and_counts_what_it_dropped(sim):
    with kelda.Card(sim.address(), report_capacity=4) as card:
        reports = card.reports(timeout=HANG)
        sim.control("toggle 0 1 20")
        # Nobody takes reports meanwhile.
        eventually(lambda: card.dropped_reports >= 8, "no report was dropped")
        sim.control("toggle 0 1 0")
        # The oldest four were kept, one after another, and at least eight
        # newer ones are missing after them.
        kept = [next(reports) for _ in range(4)]
        assert all((b.frame - a.frame) % 256 == 1 for a, b in zip(kept, kept[1:]))
        # Taken, they leave room for the next.
        after = see_output_on(card, reports, 6)
        assert (after.frame - kept[-1].frame) % 256 > 8


@pytest.mark.parametrize("capacity, error", [(0, ValueError), (-1, ValueError), (2.5, TypeError)])
def test_the_queue_holds_at_least_one_report(sim, capacity, error):
    with pytest.raises(error):
        kelda.Card(sim.address(), report_capacity=capacity)
