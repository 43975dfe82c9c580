#!/usr/bin/env python3
"""Where a process's resident memory sits, by kind of mapping.

    bench/smaps-summary.py PID [top N mappings, default 8]

Reads /proc/PID/smaps and sums Rss (and anonymous Rss) per kind: the main
heap, malloc's other arenas (the 64 MiB-aligned anonymous regions), thread
stacks (anonymous maps directly above a guard page), other anonymous maps,
the executable and the shared libraries. The relay benches call it after
their settle time (DORVEX_BENCH_SMAPS=1).
"""
import os
import sys

PID = int(sys.argv[1])
TOP = int(sys.argv[2]) if len(sys.argv) > 2 else 8
ARENA = 64 << 20

maps = []
with open(f"/proc/{PID}/smaps") as f:
    cur = None
    for line in f:
        head = line.split()
        if "-" in head[0] and not head[0].endswith(":"):
            lo, hi = (int(x, 16) for x in head[0].split("-"))
            cur = {"lo": lo, "hi": hi, "perms": head[1], "path": head[5] if len(head) > 5 else "", "rss": 0, "anon": 0}
            maps.append(cur)
        elif head[0] == "Rss:":
            cur["rss"] = int(head[1])
        elif head[0] == "Anonymous:":
            cur["anon"] = int(head[1])

exe = os.path.realpath(f"/proc/{PID}/exe")
kinds = {}


def add(kind, m):
    k = kinds.setdefault(kind, [0, 0, 0])
    k[0] += m["rss"]
    k[1] += m["anon"]
    k[2] += 1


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
    add(kind, m)

total = sum(k[0] for k in kinds.values())
print(f"resident {total / 1024:.1f} MB in {len(maps)} mappings")
for kind, (rss, anon, n) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
    print(f"  {kind:42s} {rss / 1024:8.1f} MB  anonymous {anon / 1024:7.1f} MB  ({n} maps)")
print(f"largest {TOP}:")
for m in sorted(maps, key=lambda m: -m["rss"])[:TOP]:
    print(f"  {m['lo']:x}-{m['hi']:x} {m['perms']} {(m['hi'] - m['lo']) >> 10:8d} KB mapped {m['rss']:7d} KB resident  {m['kind']} {m['path']}")
