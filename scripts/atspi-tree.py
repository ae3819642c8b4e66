#!/usr/bin/env python3
"""Prints Kinoloom's accessible tree as a screen reader gets it over AT-SPI.

Starts a private Xvfb and a private session bus, starts the application
with a temporary HOME (and, if asked, a state file naming library folders),
waits until its window is on the accessibility bus, then prints one line
per accessible object: its role, its name, its description and, for
objects that hold text, the text itself.

    scripts/atspi-tree.py [--build DIR] [--library DIR ...] [--recent FILE ...]
                          [--watching DIR ...] [--announce] [--theme dark]
                          [--scale 1.5] [--settle 1.0] [--timeout 20]

Needs Xvfb, dbus-daemon (dbus-run-session), at-spi2-core and python3-pyatspi.
Nothing outside the temporary directory is written; the library folders are
only read.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def system_python_if_needed():
    # pyatspi comes with the distribution's python3; another interpreter
    # first on PATH (pyenv, a venv) does not see it.
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
            os.execv(system, [system] + sys.argv)
        sys.exit("atspi-tree: python3-pyatspi is missing (apt-get install python3-pyatspi)")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory holding kinoloom")
    ap.add_argument("--library", action="append", default=[], help="a library folder for the state file")
    ap.add_argument("--recent", action="append", default=[],
                    help="a video for the state file, watched and in Recently Watched")
    ap.add_argument("--watching", action="append", default=[], help="a folder being watched, for the state file")
    ap.add_argument("--announce", action="store_true",
                    help="also press Remove and print the name changes the status bar announces")
    ap.add_argument("--theme", default="light", choices=["light", "dark"])
    ap.add_argument("--scale", help="QT_SCALE_FACTOR for the application")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds to wait after the window appears")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds to wait for the window")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    return ap.parse_args()


def start_xvfb(work):
    # Xvfb picks a free display number and writes it to the descriptor.
    rd, wr = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(wr), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(wr,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(wr)
    number = b""
    deadline = time.time() + 10
    while time.time() < deadline and not number.endswith(b"\n"):
        chunk = os.read(rd, 16)
        if not chunk:
            break
        number += chunk
    os.close(rd)
    if not number.strip():
        xvfb.kill()
        sys.exit("atspi-tree: Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def outer(args):
    for tool in ("Xvfb", "dbus-run-session"):
        if not shutil.which(tool):
            sys.exit(f"atspi-tree: {tool} is missing")
    binary = os.path.join(os.path.abspath(args.build), "kinoloom")
    if not os.access(binary, os.X_OK):
        sys.exit(f"atspi-tree: no kinoloom in {args.build} (run make build)")
    work = tempfile.mkdtemp(prefix="kinoloom-atspi-")
    xvfb = None
    try:
        xvfb, display = start_xvfb(work)
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=work, KINOLOOM_ATSPI_WORK=work,
                   KINOLOOM_ATSPI_BINARY=binary)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        inner_cmd = [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]
        # The buses and daemons talk on both streams; their words are shown
        # only on failure, the tree comes through a file.
        run = subprocess.run(["dbus-run-session", "--"] + inner_cmd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode != 0:
            sys.stderr.write(run.stdout.decode(errors="replace"))
            return run.returncode
        with open(os.path.join(work, "tree.txt"), encoding="utf-8") as f:
            sys.stdout.write(f.read())
        return 0
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


def write_state(home, args):
    roots = [os.path.abspath(p) for p in args.library]
    recent = [os.path.abspath(p) for p in args.recent]
    watching = [os.path.abspath(p) for p in args.watching]
    if not roots and not recent and not watching and args.theme == "light":
        return
    os.makedirs(os.path.join(home, ".bramblestow"), exist_ok=True)
    # Watched files are keyed as the application keys them on POSIX: the absolute path.
    state = {"watched": {p: True for p in recent}, "recent": recent, "roots": roots, "theme": args.theme,
             "vlc_path": "", "watching": watching}
    with open(os.path.join(home, ".bramblestow", "state.json"), "w", encoding="utf-8") as f:
        json.dump(state, f, indent=2)


def one_line(text):
    return text.replace("\n", "\\n")


def describe(acc):
    parts = [acc.getRoleName()]
    parts.append(repr(one_line(acc.name or "")))
    if acc.description:
        parts.append("description=" + repr(one_line(acc.description)))
    try:
        text_iface = acc.queryText()
    except NotImplementedError:  # no text interface
        return " ".join(parts)
    text = text_iface.getText(0, text_iface.characterCount)
    if text and text != acc.name:
        parts.append("text=" + repr(one_line(text)))
    return " ".join(parts)


def walk(acc, depth, out):
    out.append("  " * depth + describe(acc))
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out)


def find(acc, role, name):
    if acc.getRoleName() == role and acc.name == name:
        return acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        hit = find(child, role, name) if child is not None else None
        if hit is not None:
            return hit
    return None


def announce(window):
    # Presses Remove with nothing selected and reports the name changes of
    # the status bar that reach the bus, as a screen reader would hear them;
    # then opens Shows & Seasons and prints what that tab holds.
    import pyatspi
    from gi.repository import GLib
    heard = []

    def on_name(event):
        if event.source is not None and event.source.getRoleName() == "status bar":
            heard.append("announced: " + repr(one_line(event.source.name or "")))

    pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
    button = find(window, "push button", "Remove folder from library")
    if button is None:
        return ["announced: no Remove button found"]
    GLib.timeout_add(300, lambda: button.queryAction().doAction(0) and False)
    tab = find(window, "page tab", "Shows & Seasons")
    if tab is not None:
        GLib.timeout_add(600, lambda: tab.queryAction().doAction(0) and False)
    GLib.timeout_add(2000, lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(on_name, "object:property-change:accessible-name")
    out = heard or ["announced: nothing"]
    shows = find(window, "filler", "Shows & Seasons")
    if shows is not None:
        out.append("after opening Shows & Seasons:")
        walk(shows, 1, out)
    return out


def inner(args):
    import pyatspi
    work = os.environ["KINOLOOM_ATSPI_WORK"]
    home = os.path.join(work, "home")
    os.makedirs(home)
    write_state(home, args)
    env = dict(os.environ, HOME=home, QT_ACCESSIBILITY="1", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_QPA_PLATFORM="xcb")
    env.pop("KINOLOOM_ATSPI_WORK", None)
    if args.scale:
        env["QT_SCALE_FACTOR"] = args.scale
    app = subprocess.Popen([os.environ["KINOLOOM_ATSPI_BINARY"]], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        found = None
        deadline = time.time() + args.timeout
        while time.time() < deadline and found is None:
            if app.poll() is not None:
                sys.stderr.write(app.stderr.read().decode(errors="replace"))
                sys.exit(f"atspi-tree: kinoloom ended with status {app.returncode}")
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                a = desktop.getChildAtIndex(i)
                if a is not None and a.name and a.name.lower().startswith("kinoloom") and a.childCount > 0:
                    found = a
                    break
            if found is None:
                time.sleep(0.2)
        if found is None:
            sys.exit("atspi-tree: the window did not reach the accessibility bus")
        time.sleep(args.settle)  # let the window finish its start-up
        out = []
        walk(found, 0, out)
        if args.announce:
            out += announce(found)
        with open(os.path.join(work, "tree.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")
        return 0
    finally:
        app.terminate()
        try:
            app.wait(5)
        except subprocess.TimeoutExpired:
            app.kill()


def main():
    system_python_if_needed()
    args = parse_args()
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main())
