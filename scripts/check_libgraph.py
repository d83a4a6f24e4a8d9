#!/usr/bin/env python3
"""Fails when the link graph of the project's libraries (the kyt_* library targets) has a cycle.

Usage: check_libgraph.py [--build DIR] [--dot FILE] [--map]
  --build DIR  the configured build folder (default build/debug); CMake writes the graph into DIR/graph/
               (`cmake --graphviz`, g.dot and a file per target)
  --dot FILE   read this Graphviz file instead of asking CMake
  --map        also print every kyt_* library with the kyt_* libraries it links directly
Exit status: 0 without a cycle, 1 with one (each printed as a path), 2 when the graph cannot be had.
"""
import argparse
import os
import re
import subprocess
import sys

NODE = re.compile(r'^\s*"([^"]+)"\s*\[\s*label\s*=\s*"([^"]*)"(?:\s*,\s*shape\s*=\s*(\w+))?')
# How CMake draws a library target: static, shared, module, object, interface, unknown (imported).
LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "hexagon", "pentagon", "septagon"}
EDGE = re.compile(r'^\s*"([^"]+)"\s*->\s*"([^"]+)"')


def read_graph(path):
    """The kyt_* libraries and, for each, the set of kyt_* libraries it links (executables are left out: nothing
    links them, and CMake draws an edge from a test program to itself)."""
    labels = {}
    edges = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = EDGE.match(line)
            if m:
                edges.append((m.group(1), m.group(2)))
                continue
            m = NODE.match(line)
            if m and m.group(3) in LIBRARY_SHAPES:
                labels[m.group(1)] = m.group(2)
    graph = {}
    for label in labels.values():
        if label.startswith("kyt_"):
            graph.setdefault(label, set())
    for a, b in edges:
        la, lb = labels.get(a, ""), labels.get(b, "")
        if la.startswith("kyt_") and lb.startswith("kyt_"):
            graph[la].add(lb)
    return graph


def components(graph):
    """Strongly connected components (Tarjan, iterative)."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    result = []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                result.append(sorted(component))
    return result


def cycle_in(graph, component):
    """One cycle through the component's first member, as a list of targets that ends where it starts."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for child in sorted(graph[node]):
            if child == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if child in members and child not in previous:
                previous[child] = node
                queue.append(child)
    return component + [component[0]]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/debug")
    parser.add_argument("--dot")
    parser.add_argument("--map", action="store_true")
    args = parser.parse_args()

    dot = args.dot
    if not dot:
        folder = os.path.join(args.build, "graph")
        os.makedirs(folder, exist_ok=True)
        dot = os.path.join(folder, "g.dot")
        run = subprocess.run(["cmake", "--graphviz=" + dot, args.build],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            print("check_libgraph: cmake --graphviz failed", file=sys.stderr)
            return 2
    if not os.path.isfile(dot):
        print(f"check_libgraph: no graph at {dot}", file=sys.stderr)
        return 2
    graph = read_graph(dot)
    if not graph:
        print(f"check_libgraph: no kyt_* target in {dot}", file=sys.stderr)
        return 2

    if args.map:
        for name in sorted(graph):
            print(f"{name} -> {' '.join(sorted(graph[name])) or '(none)'}")

    cycles = [c for c in components(graph) if len(c) > 1 or c[0] in graph[c[0]]]
    for component in cycles:
        print(f"check_libgraph: link cycle among {' '.join(component)}: " + " -> ".join(cycle_in(graph, component)))
    if cycles:
        return 1
    print(f"check_libgraph: {len(graph)} kyt_* libraries, no link cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
