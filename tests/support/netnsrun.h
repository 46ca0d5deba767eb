#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// For a test that broadcasts or binds the any-address: inside a private
// two-host network it runs inside() (host A) and returns its result.
// Elsewhere it re-runs this program with the same arguments on host A of
// scripts/netns-run (named by KELDA_NETNS_RUN), with peerCommand, a shell
// command, on host B, and returns that run's exit code: 77 (skipped) where
// netns-run is missing or cannot make the network.
int runInPrivateNetwork(int argc, char *argv[], const QString &peerCommand, const std::function<int()> &inside);

// The peer command for runInPrivateNetwork that runs keldasim (the program at
// keldasim) with one card per MAC in macs, answering discovery on host B; its
// configuration file is written into folder. Empty if it cannot be written.
QString keldasimDiscoveryPeer(const QString &keldasim, const QStringList &macs, const QString &folder);
