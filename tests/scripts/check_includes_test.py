#!/usr/bin/env python3
"""The include check of scripts/check_includes.py on small trees: which files it names, and its exit code."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_includes.py")

# (name, {path: text}, the "file:line" the check names; none means it passes)
CASES = [
    ("Qt class header in the app", {"src/app/a.cpp": "#include <QWidget>\n"}, ["src/app/a.cpp:1"]),
    ("Qt module folder, spaced directive", {"src/ui/b.cpp": "int x;\n  #  include <QtCore/QString>\n"},
     ["src/ui/b.cpp:2"]),
    ("Qt platform header", {"src/session/c.h": "#include <qpa/qplatformnativeinterface.h>\n"}, ["src/session/c.h:1"]),
    ("Qt lower-case header", {"src/app/m.cpp": "#include <qglobal.h>\n"}, ["src/app/m.cpp:1"]),
    ("Qt inside the seam", {"src/platform/ui/w.cpp": "#include <QWidget>\n#include <QtGui/QImage>\n"}, []),
    ("Xlib inside an x11 folder", {"src/platform/x11keys/k.cpp": "#include <X11/XKBlib.h>\n"}, []),
    ("Xlib in the X11 desktop folder", {"src/platform/x11/x.cpp": "#include <X11/Xlib.h>\n"}, []),
    ("Xlib in the Qt seam", {"src/platform/ui/k.cpp": "#include <X11/Xlib.h>\n"}, ["src/platform/ui/k.cpp:1"]),
    ("Qt in an x11 folder", {"src/platform/x11/c.cpp": "#include <QImage>\n"}, ["src/platform/x11/c.cpp:1"]),
    ("xcb in the app", {"src/app/d.cpp": "#include <cstdint>\n\n#include <xcb/xcb.h>\n"}, ["src/app/d.cpp:3"]),
    ("quoted X11 header", {"src/core/e.cpp": '#include "X11/keysym.h"\n'}, ["src/core/e.cpp:1"]),
    ("through a seam header", {
        "src/app/f.cpp": '#include "platform/ui/inner.h"\n',
        "src/platform/ui/inner.h": "#include <QtGui/qguiapplication_platform.h>\n",
    }, ["src/app/f.cpp:1"]),
    ("through a header beside the file", {
        "src/app/g.cpp": '#include <vector>\n#include "g.h"\n',
        "src/app/g.h": '#include "platform/x11/h.h"\n',
        "src/platform/x11/h.h": "#include <X11/Xlib.h>\n",
    }, ["src/app/g.cpp:2", "src/app/g.h:1"]),
    ("seam contract header without Qt", {
        "src/ui/i.cpp": '#include "platform/ui/window.h"\n',
        "src/platform/ui/window.h": "#include <cstdint>\n",
    }, []),
    ("commented out, other q and X names", {
        "src/app/j.cpp": "// #include <QWidget>\n#include <queue>\n#include <quadmath.h>\n#include <Xm.h>\n",
    }, []),
    ("include cycle without Qt", {"src/app/k.h": '#include "l.h"\n', "src/app/l.h": '#include "k.h"\n'}, []),
    ("tests, benchmarks and fuzz may use both", {
        "tests/app/t.cpp": "#include <QWidget>\n#include <X11/Xlib.h>\n",
        "bench/b.cpp": "#include <QImage>\n",
        "tests/fuzz/f.cpp": "#include <xcb/xcb.h>\n",
        "src/app/ok.cpp": "#include <vector>\n",
    }, []),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src"))
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stdout


def main():
    failed = 0
    for name, files, expected in CASES:
        code, out = run(files)
        named = sorted(line.split(": ", 1)[0] for line in out.splitlines() if line)
        want_code = 1 if expected else 0
        if code != want_code or named != sorted(expected):
            failed += 1
            print(f"FAIL {name}: exit {code} (want {want_code}), named {named} (want {sorted(expected)})\n{out}")
        else:
            print(f"ok   {name}")
    if failed:
        print(f"{failed} of {len(CASES)} cases failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
