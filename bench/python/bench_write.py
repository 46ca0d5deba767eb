#!/usr/bin/env python3
"""Confirmed writes through the Python module, beside the same loop in C.

Starts keldasim on loopback (run it on a loopback-only network), then in each
round times WRITES confirmed writes of one output in one Python loop
(kelda.Card.write) and runs bench_writeloop, the same loop in C through
KELDA_Net, against the same card. Prints one figure a line.

    sudo unshare -n sh -c 'ip link set lo up; PYTHONPATH=build/python python3 bench/python/bench_write.py'
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

import kelda
from kelda import library


def program(name, variable):
    path = os.environ.get(variable) or library.find_file(name)
    if not path:
        sys.exit("bench_write: {} not found beside the libraries; {} names it".format(name, variable))
    return path


def python_round(address, writes):
    """Median and 99th percentile of writes confirmed writes, in microseconds."""
    times = []
    clock = time.perf_counter_ns
    with kelda.Card(address) as card:
        write = card.write
        for i in range(writes):
            t0 = clock()
            write(7, not i & 1)
            times.append(clock() - t0)
    times.sort()
    return times[len(times) // 2] / 1000, times[int(len(times) * 0.99)] / 1000


def c_round(writeloop, address, writes):
    out = subprocess.run([writeloop, address, str(writes)], check=True, stdout=subprocess.PIPE, text=True).stdout
    figures = dict(re.findall(r"^(\w+): ([\d.]+) us$", out, re.M))
    return float(figures["c_write_median"]), float(figures["c_write_p99"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--writes", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    sim = subprocess.Popen([program("keldasim", "KELDASIM"), "-p", "0", "--log", "none"],
                           stdout=subprocess.PIPE, text=True)
    try:
        listen = sim.stdout.readline()
        port = re.search(r"port=(\d+)", listen)
        if not port:
            sys.exit("bench_write: keldasim said {!r}".format(listen))
        address = "127.0.0.1:" + port.group(1)
        writeloop = program("bench_writeloop", "KELDA_BENCH_WRITELOOP")
        # Warm-up: the first connection and the code paths.
        python_round(address, 200)
        c_round(writeloop, address, 200)
        py, c = [], []
        for _ in range(args.rounds):
            py.append(python_round(address, args.writes))
            c.append(c_round(writeloop, address, args.writes))
    finally:
        sim.terminate()
        sim.wait()

    py_median = statistics.median(m for m, _ in py)
    c_median = statistics.median(m for m, _ in c)
    print("# {} confirmed writes of one output in one loop against keldasim, {} rounds,"
          " median of the rounds' figures".format(args.writes, args.rounds))
    print("python_write_median: {:.1f} us".format(py_median))
    print("python_write_p99: {:.1f} us".format(statistics.median(p for _, p in py)))
    print("c_write_median: {:.1f} us".format(c_median))
    print("c_write_p99: {:.1f} us".format(statistics.median(p for _, p in c)))
    print("python_to_c_ratio: {:.2f}".format(py_median / c_median))
    print("# per round (median us): python {} / c {}".format(
        " ".join("{:.1f}".format(m) for m, _ in py), " ".join("{:.1f}".format(m) for m, _ in c)))


if __name__ == "__main__":
    main()
