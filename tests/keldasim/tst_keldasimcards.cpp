/*
 * Starts one keldasim process with sixteen cards and its control channel, then opens each card
 * through the board access library on that card's own local port. Four threads then drive every
 * card to a known output word. Thread t owns cards t, t+4, t+8 and t+12, so each card has one
 * writer, while the failure and write counts are atomics that all threads share. After the join,
 * each word is checked both through the library and in the card's own status line.
 */
#include "tests/keldasim/simprocess.h"

#include <keldaboard.h>

#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

// The network board access library opens sixteen cards of one keldasim and
// switches their outputs from four threads at once.

class TestKeldaSimCards : public QObject
{
    Q_OBJECT

private slots:
    void sixteenCardsFromFourThreads()
    {
        constexpr int Cards = 16;
        SimProcess sim;
        QVERIFY(sim.start({QStringLiteral("-n"), QString::number(Cards), QStringLiteral("--control")}, Cards));
        // Runs on every return from the test, failed checks included, so all sixteen handles are
        // closed.
        const auto closeAll = qScopeGuard([] {
            for (unsigned short c = 0; c < Cards; ++c)
                iolb_board_close(c);
        });
        for (unsigned short c = 0; c < Cards; ++c) {
            const QByteArray address = "127.0.0.1:" + QByteArray::number(sim.ports.at(c));
            QCOMPARE(iolb_board_open(address.constData(), c), 0);
        }

        // Card c ends with output word (c * 0x01010101) ^ 0x80000001, every
        // line written once on and, where it ends off, once off again.
        std::atomic<int> failures{0};
        std::atomic<int> writes{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t, &failures, &writes] {
                for (auto c = static_cast<unsigned short>(t); c < Cards; c += 4) {
                    // The card number is repeated in each byte, with bits 31 and 0 flipped: card 3
                    // gives 0x03030303 ^ 0x80000001 = 0x83030302.
                    const std::uint32_t target = (std::uint32_t(c) * 0x01010101u) ^ 0x80000001u;
                    for (unsigned short line = 0; line < 32; ++line) {
                        failures += iolb_write_outbit(c, line, 1) != 0;
                        ++writes;
                        if (!(target >> line & 1u)) {
                            failures += iolb_write_outbit(c, line, 0) != 0;
                            ++writes;
                        }
                    }
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        // Each card takes 32 writes on plus one write off per zero bit of its target, so the total
        // exceeds Cards * 32 only if some off writes happened.
        QVERIFY(writes.load() > Cards * 32);

        for (unsigned short c = 0; c < Cards; ++c) {
            const std::uint32_t target = (std::uint32_t(c) * 0x01010101u) ^ 0x80000001u;
            QCOMPARE(iolb_read_outport(c, 0), target);
            // The card itself agrees.
            const QStringList state = sim.command(QStringLiteral("status %1").arg(c));
            // The status line gives the output word as eight lowercase, zero-padded hex digits
            // followed by a space.
            QVERIFY2(state.value(0).contains(QStringLiteral("outputs 0x%1 ").arg(target, 8, 16, QLatin1Char('0'))),
                     qPrintable(state.value(0)));
            QVERIFY2(state.value(0).contains(QLatin1String("clients 1 ")), qPrintable(state.value(0)));
        }
    }
};

QTEST_GUILESS_MAIN(TestKeldaSimCards)
#include "tst_keldasimcards.moc"
