#!/usr/bin/env python3
"""A process's threads by name, sampled until it exits.

    bench/threads-by-name.py PID [LABEL] [interval in seconds, default 0.2]

Reads /proc/PID/task/*/comm every interval (the server names its threads)
and, when the process has gone, prints the most threads seen at once, the
most of each name, and at that peak what each name's threads sat in (the
system call of /proc/PID/task/TID/syscall: futex, epoll_wait, poll...).
bench/remote-agent.sh runs it beside each server with DORVEX_BENCH_THREADS=1.
"""
import collections
import os
import sys
import time

SYSCALLS = {"0": "read", "1": "write", "7": "poll", "23": "select", "35": "nanosleep", "44": "sendto",
            "45": "recvfrom", "202": "futex", "232": "epoll_wait", "230": "clock_nanosleep",
            "271": "ppoll", "281": "epoll_pwait", "441": "epoll_pwait2", "running": "running"}


def sample(pid):
    names = collections.Counter()
    calls = collections.defaultdict(collections.Counter)
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                call = f.read().split()[0]
        except OSError:
            continue
        names[name] += 1
        calls[name][SYSCALLS.get(call, call)] += 1
    return names, calls


def main():
    pid = int(sys.argv[1])
    label = sys.argv[2] if len(sys.argv) > 2 else str(pid)
    every = float(sys.argv[3]) if len(sys.argv) > 3 else 0.2
    peak, peakNames, peakCalls, peakAt = 0, None, None, 0.0
    most = collections.Counter()
    start = time.monotonic()
    # The most of each name in each 10 s, to place a growth in the run's phases.
    windows = []
    while True:
        got = sample(pid)
        if got is None or not got[0]:
            break
        names, calls = got
        for n, c in names.items():
            most[n] = max(most[n], c)
        total = sum(names.values())
        w = int((time.monotonic() - start) // 10)
        while len(windows) <= w:
            windows.append(collections.Counter())
        for n, c in names.items():
            windows[w][n] = max(windows[w][n], c)
        windows[w]["(all)"] = max(windows[w]["(all)"], total)
        if total > peak:
            peak, peakNames, peakCalls, peakAt = total, names, calls, time.monotonic() - start
        time.sleep(every)
    if peakNames is None:
        return
    print(f"  threads of {label}: at most {peak} ({peakAt:.1f} s in); the most of each name: "
          + ", ".join(f"{n} {c}" for n, c in sorted(most.items(), key=lambda x: (-x[1], x[0]))))
    print("  by 10 s: " + "; ".join(
        f"{i * 10}s {w['(all)']} (" + ", ".join(f"{n} {c}" for n, c in w.most_common(3) if n != "(all)") + ")"
        for i, w in enumerate(windows) if w))
    print(f"  at that peak: " + "; ".join(
        f"{n} {c} ({', '.join(f'{k} {v}' for k, v in peakCalls[n].most_common())})"
        for n, c in sorted(peakNames.items(), key=lambda x: (-x[1], x[0]))))


if __name__ == "__main__":
    main()
