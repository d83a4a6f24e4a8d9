#!/usr/bin/env python3
"""Keeps the toolkit and the X libraries behind their platform folders.

Under src/, only src/platform/ui may include Qt headers and only src/platform/x11* may include X11 headers
(Xlib, its extensions, xcb). A file elsewhere breaks the rule when it includes such a header itself or includes a
project header that reaches one (through the project's quoted includes): its name, line and the chain are printed
and the check exits 1. Tests, benchmarks and fuzz targets live outside src/ and may use both: they drive the X
server and the toolkit.

usage: check_includes.py [ROOT]   (ROOT: the repository, default the one holding this script)
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include(?:_next)?\s*([<"])([^>"]+)[>"]')

# Qt: the class headers (<QWidget>), the module folders (<QtGui/...>), the platform API (<qpa/...>).
QT_HEADER = re.compile(r"^(Q[A-Za-z]|Qt[A-Za-z]*/|qpa/)")
# X11: Xlib and its extensions, the X C binding, the X side of xkbcommon.
X11_HEADER = re.compile(r"^(X11/|xcb/|xkbcommon/xkbcommon-x11)")


def qt_lowercase_headers():
    """Qt's own lower-case header names (qglobal.h, ...), where Qt's include folders are installed."""
    names = set()
    for base in ("/usr/include", "/usr/include/x86_64-linux-gnu", "/usr/include/aarch64-linux-gnu"):
        qt = os.path.join(base, "qt6")
        if not os.path.isdir(qt):
            continue
        for module in os.listdir(qt):
            folder = os.path.join(qt, module)
            if os.path.isdir(folder):
                names.update(n for n in os.listdir(folder) if n.startswith("q") and n.endswith(".h"))
    return names


class Tree:
    def __init__(self, root):
        self.root = root
        self.src = os.path.join(root, "src")
        self._qt_lower = None
        self.includes = {}  # path relative to src/ -> [(line, kind, target)]
        self.reach = {}  # (path, kind) -> chain of "file:line" up to the header, or None

    def files(self):
        for folder, dirs, names in os.walk(self.src):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), self.src).replace(os.sep, "/")

    def is_qt_lowercase(self, name):
        if not (name.startswith("q") and name.endswith(".h") and "/" not in name):
            return False
        if self._qt_lower is None:
            self._qt_lower = qt_lowercase_headers()
        return name in self._qt_lower

    def kind_of_system_header(self, name):
        if QT_HEADER.match(name) or self.is_qt_lowercase(name):
            return "Qt"
        if X11_HEADER.match(name):
            return "X11"
        return None

    def resolve(self, including, name):
        """A quoted include as a path under src/: beside the including file, else from src/."""
        for candidate in (os.path.join(os.path.dirname(including), name), name):
            path = os.path.normpath(candidate).replace(os.sep, "/")
            if not path.startswith("../") and os.path.isfile(os.path.join(self.src, path)):
                return path
        return None

    def parse(self, path):
        if path not in self.includes:
            found = []
            try:
                with open(os.path.join(self.src, path), encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
            except OSError:
                lines = []
            for number, text in enumerate(lines, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                delimiter, name = m.groups()
                kind = self.kind_of_system_header(name)
                if kind:
                    found.append((number, kind, name))
                elif delimiter == '"':
                    target = self.resolve(path, name)
                    if target:
                        found.append((number, "project", target))
            self.includes[path] = found
        return self.includes[path]

    def chain(self, path, kind, visiting=None):
        """How path reaches a header of that kind: ["file:line <header>", ...], or None."""
        key = (path, kind)
        if key in self.reach:
            return self.reach[key]
        visiting = visiting or set()
        if path in visiting:
            return None  # an include cycle; the guard stops it
        visiting.add(path)
        result = None
        for number, what, target in self.parse(path):
            if what == kind:
                result = [f"src/{path}:{number} <{target}>"]
                break
        if result is None:
            for number, what, target in self.parse(path):
                if what == "project":
                    below = self.chain(target, kind, visiting)
                    if below:
                        result = [f"src/{path}:{number} \"{target}\""] + below
                        break
        visiting.discard(path)
        self.reach[key] = result
        return result


def allowed(path, kind):
    if kind == "Qt":
        return path.startswith("platform/ui/")
    return re.match(r"platform/x11[^/]*/", path) is not None


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    tree = Tree(root)
    if not os.path.isdir(tree.src):
        print(f"check_includes: no src/ folder in {root}", file=sys.stderr)
        return 2
    failures = 0
    for path in tree.files():
        for kind in ("Qt", "X11"):
            if allowed(path, kind):
                continue
            chain = tree.chain(path, kind)
            if chain:
                failures += 1
                what = {"Qt": "a Qt header outside src/platform/ui", "X11": "an X11 header outside src/platform/x11*"}[kind]
                where, first = chain[0].split(" ", 1)
                print(f"{where}: includes {what}: " + " -> ".join([first] + chain[1:]))
    if failures:
        print(f"check_includes: {failures} file(s) reach Qt or X11 outside the platform folders", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
