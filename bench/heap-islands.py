#!/usr/bin/env python3
"""The live blocks that keep freed memory resident in glibc's arenas.

    bench/heap-islands.py PID     (as root, or the process's own user)

Walks the non-main arena heaps (the 64 MiB-aligned anonymous maps) of the
process through /proc/PID/mem, chunk by chunk (glibc 2.36's layout: the
heap's header, the arena's state in its first heap, then the chunks), and
reports what is live and free and the live chunks that sit alone between
two free ones ("islands"): each keeps its pages resident after a trim. For
an island whose first word points into the executable, the symbol there
(a C++ object's vtable) names its kind; plain data shows as "data". Also:
the live bytes by chunk size, how many islands are blocks held in a
thread's cache (tcache), and the heaps' resident pages (/proc/PID/pagemap,
root only) by what they hold: a live chunk, free chunks alone, or the
arena's free top.
"""
import bisect
import collections
import os
import struct
import subprocess
import sys

pid = int(sys.argv[1])
HEAP = 64 << 20
maps = []
for line in open(f"/proc/{pid}/maps"):
    f = line.split()
    lo, hi = (int(x, 16) for x in f[0].split("-"))
    maps.append((lo, hi, f[1], f[5] if len(f) > 5 else ""))
mem = open(f"/proc/{pid}/mem", "rb", 0)
exe = os.readlink(f"/proc/{pid}/exe")

def read(addr, n):
    mem.seek(addr)
    return mem.read(n)

bases = {}
for lo, hi, perm, path in maps:
    if path and (path not in bases or lo < bases[path]):
        bases[path] = lo

def owner(addr):
    for lo, hi, perm, path in maps:
        if lo <= addr < hi:
            return (bases.get(path, lo), path) if path else (None, None)
    return None, None

islands = collections.Counter()
vt = collections.Counter()
# A chunk in a thread's cache (tcache) looks live to this walk; its second
# word is the process's one tcache key, so the most common second word among
# the islands, seen many times, counts them.
second = collections.Counter()
live_sizes = collections.Counter()  # bytes live, by chunk size
live_total = free_total = 0
# Resident pages of the heaps, by what they hold: any live chunk; free
# chunks only (edges a trim keeps, bins it skips); the arena's free top,
# which malloc_trim leaves alone in every arena but the main one.
pagemap = open(f"/proc/{pid}/pagemap", "rb", 0)
PAGE = 4096
res_live = res_free = res_top = 0

def resident(lo, hi):
    # Present and mapped by this process alone: reading a page through
    # /proc/PID/mem maps the shared zero page where nothing was, which
    # counts as present but not as the process's own (nor in its RSS).
    pagemap.seek((lo // PAGE) * 8)
    raw = pagemap.read(((hi - lo) // PAGE) * 8)
    return [(w >> 63) & 1 and (w >> 56) & 1 for w in struct.unpack(f"<{len(raw) // 8}Q", raw)]

for lo, hi, perm, path in maps:
    if path or perm != "rw-p" or lo % HEAP:
        continue
    present = resident(lo, hi)  # before the read, which maps the zero page
    data = read(lo, hi - lo)
    ar_ptr = struct.unpack_from("<Q", data, 0)[0]
    if ar_ptr == 0:
        continue
    # heap_info is 32 bytes; an arena's first heap holds its malloc_state
    # (2,200 bytes in glibc 2.36) right after it.
    start = 32
    if lo < ar_ptr < lo + 4096:
        start = (ar_ptr - lo) + 2200
    off = (start + 15) & ~15
    chunks = []
    while off + 16 <= len(data):
        sz = struct.unpack_from("<Q", data, off + 8)[0]
        csz = sz & ~7
        if csz < 32 or off + csz > len(data):
            break
        chunks.append((off, csz, sz & 1))
        off += csz
    kind = [0] * len(present)  # 0 free only, 1 live, 2 top
    for i, (o, csz, _) in enumerate(chunks):
        used = i + 1 < len(chunks) and chunks[i + 1][2]
        top = i == len(chunks) - 1
        for pg in range(o // PAGE, min(len(kind), (o + csz - 1) // PAGE + 1)):
            if top:
                kind[pg] = max(kind[pg], 2) if kind[pg] != 1 else 1
            elif used:
                kind[pg] = 1
    for pg in range(start // PAGE + 1):
        kind[pg] = 1  # the heap's header and the arena's state
    for pg, here in enumerate(present):
        if here:
            if kind[pg] == 1:
                res_live += PAGE
            elif kind[pg] == 2:
                res_top += PAGE
            else:
                res_free += PAGE
    # in-use of chunk i = PREV_INUSE bit of chunk i+1
    for i in range(len(chunks) - 1):
        o, csz, _ = chunks[i]
        used = chunks[i + 1][2]
        if used:
            live_total += csz
            live_sizes[csz] += csz
            prev_free = i > 0 and not chunks[i][2]
            next_free = i + 2 < len(chunks) and not chunks[i + 2][2]
            if prev_free and next_free:
                islands[csz] += 1
                first = struct.unpack_from("<Q", data, o + 16)[0]
                second[struct.unpack_from("<Q", data, o + 24)[0]] += 1
                base, p = owner(first)
                if p:
                    vt[(p, first - base)] += 1
                else:
                    vt[("data", 0)] += 1
        else:
            free_total += csz
print(f"live {live_total >> 10} KB, free {free_total >> 10} KB, islands {sum(islands.values())}")
print(f"resident: {res_live >> 10} KB on pages with a live chunk, {res_free >> 10} KB of free chunks only, "
      f"{res_top >> 10} KB of the arenas' free tops")
print("island sizes:", islands.most_common(12))
print("live bytes by chunk size:", [(sz, n >> 10) for sz, n in live_sizes.most_common(10)], "(size, KB)")
# The key is random, so it points into no mapping (a pointer shared by many
# records, as in the Asio socket records, would).
keys = [(k, n) for k, n in second.most_common(4) if k and not any(lo <= k < hi for lo, hi, _, _ in maps)]
if keys:
    key, n = keys[0]
    if n > 8:
        print(f"islands in a thread's cache (second word {key:#x}): {n}")
syms = []
for line in subprocess.run(["nm", "-C", "--defined-only", exe], capture_output=True, text=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3:
        try:
            syms.append((int(parts[0], 16), parts[2]))
        except ValueError:
            pass
syms.sort()
keys = [a for a, _ in syms]
for (lib, off), n in vt.most_common(15):
    name = ""
    if lib == exe and syms:
        i = bisect.bisect_right(keys, off) - 1
        if i >= 0:
            name = f"{syms[i][1]} +{off - syms[i][0]}"
    print(f"  {n:6d}  {lib.split('/')[-1]}+{off:#x} {name[:160]}")
