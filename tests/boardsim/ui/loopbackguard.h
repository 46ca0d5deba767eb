/*
 * Tells whether loopback is the only network interface that is up, and provides a main() macro
 * that runs a QtTest class only on such a network and otherwise reports it skipped.
 */
#pragma once

#include <QNetworkInterface>

// The virtual board's responder listens on the any-address, so the tests
// that open a board run only where loopback is the sole network.
inline bool onLoopbackOnlyNetwork()
{
    // Any interface that is up and not loopback gives false at once; otherwise at least one
    // loopback interface must be up, so a machine with no interfaces at all also gives false.
    bool loopbackUp = false;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const bool up = iface.flags().testFlag(QNetworkInterface::IsUp);
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack))
            loopbackUp = loopbackUp || up;
        else if (up)
            return false;
    }
    return loopbackUp;
}

// Builds the QApplication first, prints the skip note and returns 77 without making the test
// object when the network has more than loopback up; otherwise it sets the source path that
// QFINDTESTDATA uses and runs the class through qExec.
#define BOARDSIM_LOOPBACK_TEST_MAIN(TestClass)                                      \
    int main(int argc, char *argv[])                                                \
    {                                                                               \
        QApplication app(argc, argv);                                               \
        if (!onLoopbackOnlyNetwork()) {                                             \
            qInfo("skipped: needs a loopback-only network (unshare --net, lo up)"); \
            return 77;                                                              \
        }                                                                           \
        TestClass test;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                  \
        return QTest::qExec(&test, argc, argv);                                     \
    }
