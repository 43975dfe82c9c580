#!/usr/bin/env python3
"""Where a process's resident memory sits, by kind of mapping.

    bench/smaps-summary.py PID [top N mappings, default 8]
    bench/smaps-summary.py --diff BEFORE.smaps AFTER.smaps [count, e.g. of polls]

Reads /proc/PID/smaps and sums Rss (and anonymous Rss) per kind: the main
heap, malloc's other arenas (the 64 MiB-aligned anonymous regions), thread
stacks (anonymous maps directly above a guard page), other anonymous maps,
the executable and the shared libraries. The relay benches call it after
their settle time (DORVEX_BENCH_SMAPS=1). With --diff it compares two saved
copies of smaps (bench/remote-agent.sh with DORVEX_BENCH_SMAPS_DIR): what
each kind grew by, per item of the count when one is given, and how
resident the thread stacks are.
"""
import os
import sys

ARENA = 64 << 20


def read(path):
    maps = []
    with open(path) as f:
        cur = None
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                cur = {"lo": lo, "hi": hi, "perms": head[1], "path": head[5] if len(head) > 5 else "", "rss": 0, "anon": 0}
                maps.append(cur)
            elif head[0] == "Rss:":
                cur["rss"] = int(head[1])
            elif head[0] == "Anonymous:":
                cur["anon"] = int(head[1])
    return maps


def classify(maps, exe):
    kinds = {}
    for i, m in enumerate(maps):
        path = m["path"]
        if path == "[heap]":
            kind = "main heap"
        elif path.startswith("[") and path != "":
            kind = "kernel " + path
        elif path == exe:
            kind = "executable"
        elif path:
            kind = "libraries and files"
        elif m["lo"] % ARENA == 0 and m["hi"] - m["lo"] <= ARENA:
            kind = "malloc arenas"
        elif i > 0 and maps[i - 1]["hi"] == m["lo"] and maps[i - 1]["perms"].startswith("---") and m["perms"].startswith("rw"):
            kind = "thread stacks (and other guarded maps)"
        elif i > 0 and maps[i - 1]["perms"].startswith("rw") and maps[i - 1]["hi"] == m["lo"] and maps[i - 1]["lo"] % ARENA == 0:
            kind = "malloc arenas"
        else:
            kind = "other anonymous"
        m["kind"] = kind
        k = kinds.setdefault(kind, [0, 0, 0])
        k[0] += m["rss"]
        k[1] += m["anon"]
        k[2] += 1
    return kinds


def stacks(maps):
    return sorted(m["rss"] for m in maps if m["kind"].startswith("thread stacks"))


def summary(pid, top):
    maps = read(f"/proc/{pid}/smaps")
    kinds = classify(maps, os.path.realpath(f"/proc/{pid}/exe"))
    total = sum(k[0] for k in kinds.values())
    print(f"resident {total / 1024:.1f} MB in {len(maps)} mappings")
    for kind, (rss, anon, n) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
        print(f"  {kind:42s} {rss / 1024:8.1f} MB  anonymous {anon / 1024:7.1f} MB  ({n} maps)")
    print(f"largest {top}:")
    for m in sorted(maps, key=lambda m: -m["rss"])[:top]:
        print(f"  {m['lo']:x}-{m['hi']:x} {m['perms']} {(m['hi'] - m['lo']) >> 10:8d} KB mapped {m['rss']:7d} KB resident  {m['kind']} {m['path']}")


def diff(before_path, after_path, count):
    sides = []
    for path in (before_path, after_path):
        maps = read(path)
        # A saved copy has no /proc/PID/exe: the server is the first file mapped.
        exe = next((m["path"] for m in maps if m["path"].startswith("/")), "")
        sides.append((maps, classify(maps, exe)))
    (mb, kb), (ma, ka) = sides
    per = f" {'KB each':>9s}" if count else ""
    print(f"{'kind':42s} {'before MB':>10s} {'after MB':>10s} {'grew MB':>9s}{per}  maps")
    rows = sorted(set(kb) | set(ka), key=lambda k: -(ka.get(k, [0])[0] - kb.get(k, [0])[0]))
    for kind in rows + ["total"]:
        b = sum(v[0] for v in kb.values()) if kind == "total" else kb.get(kind, [0, 0, 0])[0]
        a = sum(v[0] for v in ka.values()) if kind == "total" else ka.get(kind, [0, 0, 0])[0]
        n = "" if kind == "total" else f"{kb.get(kind, [0, 0, 0])[2]} -> {ka.get(kind, [0, 0, 0])[2]}"
        each = f" {(a - b) / count:9.1f}" if count else ""
        print(f"{kind:42s} {b / 1024:10.1f} {a / 1024:10.1f} {(a - b) / 1024:9.1f}{each}  {n}")
    for name, maps in (("before", mb), ("after", ma)):
        s = stacks(maps)
        if not s:
            continue
        hist = {}
        for r in s:
            hist[r] = hist.get(r, 0) + 1
        common = ", ".join(f"{r} KB x{n}" for r, n in sorted(hist.items(), key=lambda kv: -kv[1])[:6])
        print(f"stacks {name}: {len(s)}, median {s[len(s) // 2]} KB resident, p90 {s[len(s) * 9 // 10]} KB; most common {common}")


if sys.argv[1:2] == ["--diff"]:
    diff(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
else:
    summary(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 8)
