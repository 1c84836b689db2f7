#!/usr/bin/env python3
"""alone_hubs.py SRC_DIR HEADER...: groups the headers of one files-alone check by
the precompiled header each may be checked with.

A header H checked after a precompiled header made of one of our headers D that H
itself includes (directly or through others) sees no declaration it would not see
alone: D and all D includes are among what H includes, and every include of ours
comes before the code, so they are all read before H's own code either way. A
missing include, ours or a library's, shows as it does alone. Only includes that
surely happen count: the ones before a header's first line of code and outside any
#if. D is chosen among such headers so that the most is parsed once instead of
once per header.

Prints one line per group, fields split by "|": the hub (or "-" for none), then its
headers; and a last line "scanned|" with every header read, on which the groups depend.
"""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1]).resolve()
headers = [pathlib.Path(h).resolve() for h in sys.argv[2:]]
include = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]')
conditional = re.compile(r"^\s*#\s*(if|ifdef|ifndef)\b")
endif = re.compile(r"^\s*#\s*endif\b")

scanned = {}


def scan(path):
    """Our headers path surely includes, and the libraries' headers it names."""
    if path in scanned:
        return scanned[path]
    ours, theirs, depth, in_comment = [], [], 0, False
    scanned[path] = (ours, theirs)
    for line in path.read_text(errors="replace").splitlines():
        text = line.strip()
        if in_comment:
            in_comment = "*/" not in text
            continue
        if text.startswith("/*"):
            in_comment = "*/" not in text
            continue
        if not text or text.startswith("//"):
            continue
        if not text.startswith("#"):
            break  # the code begins: a later include may come after what uses it
        if conditional.match(text):
            depth += 1
        elif endif.match(text):
            depth -= 1
        m = include.match(text)
        if not m or depth:
            continue
        if m.group(1) == "<":
            theirs.append(m.group(2))
            continue
        for base in (path.parent, src):
            target = (base / m.group(2)).resolve()
            if target.is_file():
                ours.append(target)
                break
    return ours, theirs


closures = {}


def closure(path, trail=()):
    """Every header of ours path surely includes, not path itself (None on a cycle)."""
    if path in closures:
        return closures[path]
    if path in trail:
        return None
    out = set()
    for dep in scan(path)[0]:
        below = closure(dep, trail + (path,))
        if below is None:
            closures[path] = None
            return None
        out |= below | {dep}
    closures[path] = frozenset(out)
    return closures[path]


def library_weight(name):
    # Rough parse cost in bytes of our own code: Asio and Beast dominate.
    for prefix, weight in (("boost/", 5000), ("gtest/", 80000), ("gmock/", 80000), ("spdlog/", 40000), ("fmt/", 20000)):
        if name.startswith(prefix):
            return weight
    return 2000


def weight(files):
    if not files:
        return 0
    total = sum(f.stat().st_size for f in files)
    libs = {n for f in files for n in scan(f)[1]}
    total += sum(library_weight(n) for n in libs)
    if any(n.startswith("boost/") for n in libs):
        total += 200000
    return total


PCH_COST = 60000  # writing and loading a precompiled header, in the same units

full = {}  # hub candidate -> itself and everything it includes
for h in headers:
    for d in closure(h) or ():
        if d not in full and closure(d) is not None:
            full[d] = closure(d) | {d}
weights = {d: weight(files) for d, files in full.items()}
hub_of = {h: None for h in headers}
while True:
    best, best_gain = None, 0
    for d, files in full.items():
        gain = -weights[d] - PCH_COST
        for h in headers:
            now = weights[hub_of[h]] if hub_of[h] else 0
            if d in (closure(h) or ()) and weights[d] > now:
                gain += weights[d] - now
        if gain > best_gain:
            best, best_gain = d, gain
    if best is None:
        break
    for h in headers:
        now = weights[hub_of[h]] if hub_of[h] else 0
        if best in (closure(h) or ()) and weights[best] > now:
            hub_of[h] = best
groups = {}
for h in headers:
    groups.setdefault(hub_of[h], []).append(h)
for hub, members in groups.items():
    print("|".join([str(hub) if hub else "-"] + [str(m) for m in members]))
print("|".join(["scanned"] + sorted(str(p) for p in scanned)))
