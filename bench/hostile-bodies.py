#!/usr/bin/env python3
"""Hostile request bodies against a running gateway, and what they cost it.

Started by bench/hostile-bodies.sh, which runs the bench gateway and passes
its port and process id:

    bench/hostile-bodies.py PORT PID [mutated bodies, default 20000] [settle seconds, default 60]

Runs, reading the gateway's resident memory (VmRSS) before, at its peak and
after each: one 2 MB body of 1,000,000 nested arrays (refused for its depth),
16 of them at once, the mutated chat bodies from 32 connections, and 30 gzip
bombs of 1 MB at once (each inflates far past the relay's 8 MiB limit).
"""
import gzip
import http.client
import random
import sys
import threading
import time

PORT, PID = int(sys.argv[1]), int(sys.argv[2])
MUTATED = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
SETTLE = int(sys.argv[4]) if len(sys.argv) > 4 else 60
PATH = "/v1/chat/completions"
KEY = {"Authorization": "Bearer sk-bench-key", "Content-Type": "application/json"}


def rss_mb():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Peak:
    """Samples the resident memory every 20 ms while a run goes on."""

    def __init__(self):
        self.peak = rss_mb()
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            self.peak = max(self.peak, rss_mb())
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return max(self.peak, rss_mb())


def post(body, headers=KEY):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        conn.request("POST", PATH, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        return r.status, data
    except (OSError, http.client.HTTPException) as e:
        return 0, str(e).encode()
    finally:
        conn.close()


def parallel(bodies, workers, headers=KEY):
    statuses = {}
    lock = threading.Lock()
    items = list(bodies)

    def work():
        while True:
            with lock:
                if not items:
                    return
                b = items.pop()
            status, _ = post(b, headers)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def run(label, fn):
    before = rss_mb()
    peak = Peak()
    start = time.time()
    result = fn()
    took = time.time() - start
    top = peak.stop()
    print(f"{label}: {result}, {took:.1f} s; RSS {before:.1f} MB before, peak {top:.1f} MB (+{top - before:.1f}), "
          f"{rss_mb():.1f} MB after")


def mutate(rng, base):
    b = bytearray(base)
    kind = rng.randrange(6)
    if kind == 0:  # flip bytes
        for _ in range(rng.randrange(1, 20)):
            b[rng.randrange(len(b))] = rng.randrange(256)
    elif kind == 1:  # cut short
        b = b[: rng.randrange(len(b))]
    elif kind == 2:  # deep nesting inside a message
        depth = rng.choice([100, 600, 5000, 100000])
        b = bytearray(b'{"model":"bench","messages":' + b"[" * depth + b"]" * depth + b"}")
    elif kind == 3:  # a long string
        b = bytearray(b'{"model":"bench","messages":[{"role":"user","content":"' + b"a" * rng.randrange(1, 500000) + b'"}]}')
    elif kind == 4:  # many members
        n = rng.randrange(1, 20000)
        b = bytearray(b'{"model":"bench",' + b",".join(b'"k%d":%d' % (i, i) for i in range(n)) + b"}")
    else:  # wrong types
        b = bytearray(b'{"model":["x"],"messages":{"role":1},"stream":"yes","max_tokens":-1}')
    return bytes(b)


def main():
    print(f"gateway fresh: RSS {rss_mb():.1f} MB")
    deep = b"[" * 1000000 + b"]" * 1000000
    run("one 2 MB body of 1,000,000 nested arrays", lambda: post(deep)[0])
    run("16 of them at once", lambda: parallel([deep] * 16, 16))
    rng = random.Random(7)
    base = b'{"model":"bench","messages":[{"role":"user","content":"hello"}],"max_tokens":16}'
    bodies = [mutate(rng, base) for _ in range(MUTATED)]
    run(f"{MUTATED} mutated bodies, 32 connections", lambda: parallel(bodies, 32))
    bomb = gzip.compress(b"\0" * (1000 << 20), 9)  # about 1 MB, inflates to 1000 MiB
    print(f"gzip bomb: {len(bomb)} bytes")
    headers = dict(KEY, **{"Content-Encoding": "gzip"})
    run("30 gzip bombs at once", lambda: parallel([bomb] * 30, 30, headers))
    time.sleep(SETTLE)
    print(f"{SETTLE} s after the last run: RSS {rss_mb():.1f} MB")


main()
