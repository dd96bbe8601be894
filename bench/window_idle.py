#!/usr/bin/env python3
"""Idle memory and first-frame time of the installer window on a real X server.

    bench/window_idle.py [BUILD_DIR] [--runs N] [--compositor]

Starts Xvfb on a free display (light grey root), runs BUILD_DIR/app/quillane there N times and for
each run reports:
  first frame  the time from starting the process to the window's pixels on the screen (the
               screen's pixel at the window's centre leaves the background), polled every 5 ms;
  corner       whether the screen just inside the window's top-left corner (its transparent
               margin) shows what it shows beside the window, within a faint shadow: whether
               transparency works on this display;
  idle RSS     VmRSS of the process 2 s after its first frame, with the window idle on page 0;
  GL           whether any OpenGL, DRI or LLVM library is mapped into the process.
Then ends it with SIGTERM and checks it exits with the close's code 1. Not a test: nothing
asserts on the figures; the aims are recorded in bench/README.md.
"""
import argparse
import ctypes
import ctypes.util
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT = 1280, 800
LIGHT = 0xE0E0E0


def wait_for(cond, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.005)
    sys.exit("bench: timed out waiting for " + what)


def free_display():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    sys.exit("bench: no free X display number")


class Screen:
    """One pixel of the root window, read through Xlib."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            sys.exit("bench: cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def set_background(self, rgb):
        self.x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSetWindowBackground(self.dpy, self.root, rgb)
        self.x.XClearWindow(self.dpy, self.root)
        self.x.XFlush(self.dpy)

    def pixel(self, px, py):
        image = self.x.XGetImage(self.dpy, self.root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        value = self.x.XGetPixel(image, 0, 0)
        self.x.XDestroyImage(image)
        return value & 0xFFFFFF


def near(a, b, tolerance=24):
    """Whether two 0xRRGGBB colours differ by at most tolerance in every channel."""
    return all(abs(((a >> shift) & 0xFF) - ((b >> shift) & 0xFF)) <= tolerance for shift in (0, 8, 16))


def gl_libraries(pid):
    found = set()
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            name = line.split()[-1] if len(line.split()) >= 6 else ""
            base = os.path.basename(name)
            if any(k in base for k in ("libGL", "libEGL", "_dri.so", "libLLVM", "libgallium", "swrast")):
                found.add(base)
    return sorted(found)


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--compositor", action="store_true", help="run xcompmgr on the display")
    args = parser.parse_args()
    exe = os.path.join(ROOT, args.build, "app", "quillane")
    if not os.access(exe, os.X_OK):
        sys.exit("bench: %s missing; build the target quillane" % exe)

    number = free_display()
    display = ":%d" % number
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT), "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
    helpers = [xvfb]
    work = tempfile.mkdtemp(prefix="quillane-window-bench-")
    try:
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number), 10, "Xvfb")
        screen = Screen(display)
        screen.set_background(LIGHT)
        if args.compositor:
            helpers.append(subprocess.Popen(["xcompmgr", "-d", display]))
        cx, cy = WIDTH // 2, HEIGHT // 2
        # The desktop's colour is whatever the screen shows there before the window (xcompmgr
        # paints the root black or grey itself): sampled before each run, and beside the window.
        wait_for(lambda: screen.pixel(cx, cy) == LIGHT or args.compositor, 10, "the background")
        env = dict(os.environ, DISPLAY=display, HOME=work, QUILLANE_EVENT_HOST="127.0.0.1",
                   QUILLANE_DESKTOP_DIR=os.path.join(work, "desktop"),
                   QUILLANE_REGISTRY_FILE=os.path.join(work, "registry.reg"))
        for name in ("SDL_VIDEODRIVER", "SDL_RENDER_DRIVER", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        corner = ((WIDTH - 864) // 2 + 1, (HEIGHT - 540) // 2 + 1)
        firsts, rsses = [], []
        for run in range(args.runs):
            background = screen.pixel(cx, cy)
            start = time.monotonic()
            proc = subprocess.Popen([exe], env=env, cwd="/")
            wait_for(lambda: not near(screen.pixel(cx, cy), background) or proc.poll() is not None, 20, "the first frame")
            first = (time.monotonic() - start) * 1000.0
            if proc.poll() is not None:
                sys.exit("bench: quillane ended early with %d" % proc.returncode)
            time.sleep(2.0)
            rss = rss_mib(proc.pid)
            gl = gl_libraries(proc.pid)
            shows = near(screen.pixel(*corner), screen.pixel(corner[0] - 20, corner[1] - 20))
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=20)
            firsts.append(first)
            rsses.append(rss)
            print("run %d: first frame %.0f ms, idle RSS %.1f MiB, GL libraries %s, corner shows the "
                  "desktop: %s, exit code %d" % (run + 1, first, rss, ", ".join(gl) if gl else "none",
                                                 "yes" if shows else "no", code))
        print("median: first frame %.0f ms, idle RSS %.1f MiB (%d runs%s)"
              % (statistics.median(firsts), statistics.median(rsses), args.runs,
                 ", xcompmgr" if args.compositor else ""))
    finally:
        for helper in reversed(helpers):
            helper.terminate()
            try:
                helper.wait(timeout=5)
            except subprocess.TimeoutExpired:
                helper.kill()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
