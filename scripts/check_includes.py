#!/usr/bin/env python3
"""check_includes.py [ROOT]: the include graph keeps the house's order.

A file under src/<layer>/ may include only its own layer and the layers its library links
(src/<layer>/CMakeLists.txt, followed through), and the voice layer's folders (one
concern each) must not include each other in a circle. Prints every offending include and exits 1 if there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
src = root / "src"
layers = sorted(p.name for p in src.iterdir() if (p / "CMakeLists.txt").exists())
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

direct = {}
for layer in layers:
    text = (src / layer / "CMakeLists.txt").read_text()
    direct[layer] = {m for m in re.findall(r"\bzelko_([a-z]+)\b", text) if m in layers and m != layer}


def below(layer, seen=None):
    seen = set() if seen is None else seen
    for dep in direct[layer]:
        if dep not in seen:
            seen.add(dep)
            below(dep, seen)
    return seen


faults = []
folder_arrows = {}
for layer in layers:
    allowed = below(layer) | {layer}
    for path in sorted((src / layer).rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        rel = path.relative_to(src)
        for target in include.findall(path.read_text(errors="replace")):
            top = target.split("/")[0]
            if top not in layers:
                continue  # a neighbour of the file, or outside the source tree
            if top not in allowed:
                faults.append(f"{rel}: includes {target}, a layer {layer} does not link")
            elif top == layer == "voice" and len(rel.parts) > 2 and target.count("/") > 1:
                here, there = rel.parts[1], target.split("/")[1]
                if here != there:
                    folder_arrows.setdefault(layer, {}).setdefault(here, {}).setdefault(there, str(rel))

# A circle between the folders of one layer: report one include on it.
for layer, graph in folder_arrows.items():
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt, where in graph.get(node, {}).items():
            if state.get(nxt) == "open":
                circle = trail[trail.index(nxt):] + [nxt] if nxt in trail else [node, nxt]
                faults.append(f"{where}: folders of {layer} include each other: {' -> '.join(circle)}")
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
