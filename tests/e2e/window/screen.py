"""A private X server and what a test does with it: find the launcher's window,
type into it, close it the way a window manager does, and read screenshots."""
import ctypes
import os
import select
import shutil
import subprocess
import time


def dies_with_parent(cmd):
    """cmd, killed when the test driver ends however it ends (a time-out of the
    test runner included), so no X server or launcher outlives a test."""
    if shutil.which("setpriv"):
        return ["setpriv", "--pdeathsig", "KILL", "--"] + list(cmd)
    return list(cmd)


class Xvfb:
    """Xvfb on a display number it picks itself (-displayfd), stopped by stop()."""

    def __init__(self, width, height, log_path):
        self._log = open(log_path, "wb")
        # Servers started at the same moment by parallel tests can pick the same free
        # display number; the loser exits at once, and simply tries again.
        for _ in range(5):
            number = self._start(width, height, log_path)
            if number is not None:
                self.display = ":" + number
                return
        raise RuntimeError(f"Xvfb did not start (see {log_path})")

    def _start(self, width, height, log_path):
        """The display number, or None when the server exited before choosing one."""
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(dies_with_parent(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"]),
            pass_fds=(write_fd,), stdout=self._log, stderr=subprocess.STDOUT)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"Xvfb did not start (see {log_path})")
                ready, _, _ = select.select([read_fd], [], [], left)
                if ready:
                    chunk = os.read(read_fd, 16)
                    if not chunk:  # the server is gone without a display
                        self.proc.wait()
                        return None
                    number += chunk
        finally:
            os.close(read_fd)
        return number.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def wait_until(condition, limit, step=0.05):
    """condition() until it gives a true value or `limit` seconds pass."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Display:
    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)

    def _run(self, *args, check=True):
        return subprocess.run(list(args), env=self.env, check=check, capture_output=True,
                              text=True, timeout=30)

    def find_window(self, title="^Talvero$"):
        """The id of a mapped window with that title, or None."""
        out = self._run("xdotool", "search", "--onlyvisible", "--name", title, check=False)
        ids = out.stdout.split()
        return ids[0] if ids else None

    def shown_windows(self, limit=20):
        """The names of the mapped windows, for a failure's message."""
        out = self._run("xdotool", "search", "--onlyvisible", "--name", ".", check=False)
        return [self._run("xdotool", "getwindowname", w, check=False).stdout.strip()
                for w in out.stdout.split()[:limit]]

    def geometry(self, win):
        """(x, y, width, height) of the window on the screen, in device pixels."""
        out = self._run("xdotool", "getwindowgeometry", "--shell", win)
        values = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def focus(self, win):
        # No window manager runs: the window gets the input focus only when asked.
        self._run("xdotool", "windowfocus", "--sync", win)

    def type(self, text):
        self._run("xdotool", "type", "--delay", "15", text)

    def key(self, *keys):
        self._run("xdotool", "key", "--delay", "30", *keys)

    def park_pointer(self):
        # Xvfb starts the pointer mid-screen, over the window: hover colours would show.
        self._run("xdotool", "mousemove", "0", "0")

    def request_close(self, win):
        """What a window manager does for the title bar's close button: a
        WM_DELETE_WINDOW message of the WM_PROTOCOLS kind to the window."""
        send_delete_window(self.env["DISPLAY"], int(win, 0))

    def screenshot(self, png_path):
        """Saves the whole screen as PNG and returns it as an Image."""
        self._run("import", "-window", "root", png_path)
        ppm = subprocess.run(["convert", png_path, "-depth", "8", "ppm:-"], check=True,
                             capture_output=True, timeout=30).stdout
        return Image.from_ppm(ppm)


class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self._rgb = width, height, rgb

    @staticmethod
    def from_ppm(data):
        # P6 <w> <h> <max>\n then width*height RGB triples.
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos) + 1
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit P6 image")
        w, h = int(fields[1]), int(fields[2])
        return Image(w, h, data[pos + 1:pos + 1 + 3 * w * h])

    def px(self, x, y):
        i = 3 * (y * self.width + x)
        return "#%02x%02x%02x" % tuple(self._rgb[i:i + 3])


def send_delete_window(display_name, window):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def tools_missing():
    need = ["Xvfb", "xdotool", "import", "convert"]
    return [t for t in need if shutil.which(t) is None]
