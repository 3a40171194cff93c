"""Drives the real CorvaneSync window on a private X server (Xvfb).

Used by the window test and by the start-up benchmark. Everything waits for
a condition with a deadline; nothing sleeps for a fixed time to let things
"settle".
"""

import ctypes
import ctypes.util
import hashlib
import os
import random
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

REQUIRED_TOOLS = ["Xvfb", "xdotool", "xclip", "xwininfo", "import"]


def missing_tools():
    return [t for t in REQUIRED_TOOLS if shutil.which(t) is None]


class Timeout(AssertionError):
    pass


def wait_for(what, check, timeout=30.0, interval=0.05):
    """Polls check() until it returns a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class _DisplayTaken(RuntimeError):
    pass


class XServer:
    """An Xvfb of its own, on a display number picked at random.

    Two tests starting at once never share a server: a number whose lock
    another server holds makes Xvfb give up, and the next number is tried.
    The number is not the first free one (as -displayfd alone would take)
    because a server that is ending removes its socket file late: a new
    server on the same number could lose its socket file, and a client in
    a network namespace (where the server's abstract socket can't be
    seen) then could not connect. -displayfd tells when it accepts clients."""

    def __init__(self, width=1600, height=1000, timeout=15, attempts=20):
        failures = []
        for _ in range(attempts):
            number = random.randrange(100, 30000)
            try:
                self._start(number, width, height, timeout)
                return
            except _DisplayTaken as taken:
                failures.append(str(taken))
        raise RuntimeError("no Xvfb could start:\n" + "\n".join(failures[-3:]))

    def _start(self, number, width, height, timeout):
        self.log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0",
                                          f"{width}x{height}x24", "-nolisten", "tcp"],
                                         stdout=self.log, stderr=self.log, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        said = b""
        deadline = time.monotonic() + timeout
        try:
            # Up at the end of the line; an Xvfb that failed closes the pipe first.
            while not said.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    self.close()
                    raise RuntimeError(f"Xvfb did not come up within {timeout} s:\n{self.said()}")
                chunk = os.read(read_end, 64)
                if not chunk:
                    self.close()
                    raise _DisplayTaken(f"Xvfb on :{number} ended with status {self.proc.returncode}:\n"
                                        f"{self.said()}")
                said += chunk
        finally:
            os.close(read_end)
        self.display = ":" + said.decode().strip()

    def said(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-2000:]

    def env(self):
        return {"DISPLAY": self.display}

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class NetNamespace:
    """A network namespace with a private LAN address on a veth link, so the
    app finds a LAN address and serves without touching this machine's
    network. Needs root and `ip`; `None` from create() otherwise."""

    ADDRESS = "192.168.77.2"

    @classmethod
    def create(cls):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            return None
        name = f"cvxvfb{os.getpid()}"
        steps = [
            ["ip", "netns", "add", name],
            ["ip", "-n", name, "link", "set", "lo", "up"],
            ["ip", "-n", name, "link", "add", "en0", "type", "veth", "peer", "name", "en0p"],
            ["ip", "-n", name, "addr", "add", f"{cls.ADDRESS}/24", "dev", "en0"],
            ["ip", "-n", name, "link", "set", "en0", "up"],
            ["ip", "-n", name, "link", "set", "en0p", "up"],
            # A client polling the share's port while nothing listens would
            # in time be given that same port as its own and connect to
            # itself, holding the port for a minute.
            ["ip", "netns", "exec", name, "sh", "-c", "echo 41324 > /proc/sys/net/ipv4/ip_local_reserved_ports"],
        ]
        for step in steps:
            if subprocess.run(step, capture_output=True).returncode != 0:
                subprocess.run(["ip", "netns", "del", name], capture_output=True)
                return None
        ns = cls()
        ns.name = name
        return ns

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def fresh_home(root):
    """A HOME with its own XDG folders and a small music library."""
    home = os.path.join(root, "home")
    env = {
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
    }
    for path in env.values():
        os.makedirs(path, mode=0o700, exist_ok=True)
    music = os.path.join(home, "Music")
    for rel in ["Jazz/Blue Train.flac", "Jazz/So What.mp3", "Rock/Anthem.mp3"]:
        os.makedirs(os.path.dirname(os.path.join(music, rel)), exist_ok=True)
        with open(os.path.join(music, rel), "wb") as f:
            f.write(b"\0" * 1000)
    return env, music


class App:
    """One run of CorvaneSync with its diagnostics on, its standard error
    read line by line as it comes."""

    MESSAGE = re.compile(r"page message: (.*)$")

    def __init__(self, exe, env, prefix=(), accessible=False):
        full_env = dict(os.environ)
        full_env.update(env)
        full_env["CORVANE_SYNC_LOG"] = "corvane_sync::shell=debug"
        # No session bus in a test: keep GTK's settings in memory.
        full_env["GSETTINGS_BACKEND"] = "memory"
        # Without an accessibility bus (AccessibilityBus), GTK's bridge to it
        # would only complain; with one, the bridge must load.
        if accessible:
            full_env.pop("NO_AT_BRIDGE", None)
        else:
            full_env["NO_AT_BRIDGE"] = "1"
        full_env["GDK_BACKEND"] = "x11"
        self.started = time.monotonic()
        self.proc = subprocess.Popen(list(prefix) + [exe], env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, errors="replace")
        self.lines = []  # (monotonic time, line)
        self.out_lines = []
        # Guards the lines; waiters on it are woken by every new line.
        self.lock = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stderr, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stdout, self.out_lines), daemon=True)]
        for r in self.readers:
            r.start()
        self.window = None

    def _read(self, stream, into):
        for line in stream:
            with self.lock:
                into.append((time.monotonic(), line.rstrip("\n")))
                self.lock.notify_all()

    def messages(self):
        """The page's messages so far: (time, text)."""
        with self.lock:
            found = [(t, self.MESSAGE.search(l)) for t, l in self.lines]
        return [(t, m.group(1)) for t, m in found if m]

    def wait_message(self, what, predicate, timeout=60):
        def check():
            self.check_alive()
            for t, text in self.messages():
                if predicate(text):
                    return t, text
            return None
        return wait_for(what, check, timeout)

    def wait_line(self, what, pattern, timeout=60):
        regex = re.compile(pattern)

        def check():
            self.check_alive()
            with self.lock:
                for t, line in self.lines:
                    m = regex.search(line)
                    if m:
                        return t, m
            return None
        return wait_for(what, check, timeout)

    def check_alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"CorvaneSync ended early with status {self.proc.returncode}:\n" + self.log_text())

    def log_text(self):
        with self.lock:
            return "\n".join(l for _, l in self.lines[-40:])

    def find_window(self, display_env, timeout=60):
        def check():
            self.check_alive()
            r = subprocess.run(["xdotool", "search", "--name", "^Corvane Sync$"], env=display_env,
                               capture_output=True, text=True)
            ids = r.stdout.split()
            return ids[0] if ids else None
        self.window = wait_for("the Corvane Sync window", check, timeout)
        return self.window

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("CorvaneSync did not end after Quit")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def libexec_tool(name):
    """A helper program that lives outside PATH, where Debian puts it."""
    for folder in ("/usr/libexec", "/usr/lib/at-spi2-core", "/usr/lib/at-spi2"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


ACCESSIBILITY_TOOLS = ["dbus-daemon", "dbus-send", "at-spi-bus-launcher"]


def missing_accessibility_tools():
    return [t for t in ACCESSIBILITY_TOOLS if shutil.which(t) is None and libexec_tool(t) is None]


class AccessibilityBus:
    """A session D-Bus of its own with the accessibility bus beside it, as a
    desktop session has them: what a screen reader reads the app through.

    Every address is a socket file under root, never an abstract socket, so
    an app in a network namespace (NetNamespace) reaches both buses. env()
    is what the app and a reader need to find them."""

    def __init__(self, root, display_env, timeout=30):
        self.procs = []
        self.runtime = os.path.join(root, "bus-runtime")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.log = tempfile.TemporaryFile()
        base = dict(os.environ)
        base.update(display_env)
        base.update({"XDG_RUNTIME_DIR": self.runtime, "GSETTINGS_BACKEND": "memory"})
        base.pop("NO_AT_BRIDGE", None)
        try:
            session = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address",
                                   "--address=unix:path=" + os.path.join(self.runtime, "session")], base)
            self.session_address = self._first_line(session, "the session bus", timeout)
            base["DBUS_SESSION_BUS_ADDRESS"] = self.session_address
            # Switched on as a screen reader switches it on, so nothing that
            # asks whether one listens holds its tree back.
            launcher = self._spawn([shutil.which("at-spi-bus-launcher") or libexec_tool("at-spi-bus-launcher"),
                                    "--launch-immediately", "--a11y=1", "--screen-reader=1"], base, output=self.log)

            def address():
                if launcher.poll() is not None:
                    raise RuntimeError(f"the accessibility bus launcher ended with status {launcher.returncode}:\n"
                                       f"{self.said()}")
                return self._ask_address(base)
            self.address = wait_for("the accessibility bus's address", address, timeout)
        except BaseException:
            self.close()
            raise
        self._env = {"DBUS_SESSION_BUS_ADDRESS": self.session_address, "AT_SPI_BUS_ADDRESS": self.address}

    def _spawn(self, argv, env, output=subprocess.PIPE):
        proc = subprocess.Popen(argv, env=env, stdout=output, stderr=self.log, text=True)
        self.procs.append(proc)
        return proc

    def _first_line(self, proc, what, timeout):
        if not select.select([proc.stdout], [], [], timeout)[0]:
            raise Timeout(f"{what} gave no address within {timeout} s:\n{self.said()}")
        line = proc.stdout.readline().strip()
        if not line:
            raise RuntimeError(f"{what} ended with status {proc.wait()}:\n{self.said()}")
        return line

    def _ask_address(self, env):
        r = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=env, capture_output=True, text=True)
        address = r.stdout.strip() if r.returncode == 0 else ""
        return address if address.startswith("unix:path=") else None

    def env(self):
        return dict(self._env)

    def said(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-2000:]

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


class Screen:
    """Screenshots, pointer and keyboard on one display."""

    def __init__(self, display_env):
        self.env = dict(os.environ)
        self.env.update(display_env)

    def run(self, *args, **kw):
        return subprocess.run(list(args), env=self.env, capture_output=True, check=True, **kw)

    def geometry(self, window):
        out = self.run("xwininfo", "-id", window, text=True).stdout
        get = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
        return get("Width"), get("Height")

    def capture(self, window):
        """The window's pixels: (width, height, rgb bytes)."""
        ppm = self.run("import", "-window", window, "-depth", "8", "ppm:-").stdout
        # P6\n<w> <h>\n<max>\n<data>
        parts = ppm.split(b"\n", 3)
        width, height = map(int, parts[1].split())
        return width, height, parts[3]

    def save_png(self, window, path):
        self.run("import", "-window", window, path)

    def click(self, window, x, y):
        self.run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")

    def focus(self, window, timeout=10):
        """Focuses the window once it is mapped: a window just found by its
        name may not be viewable yet, and focusing it then fails."""
        wait_for("the window to take the focus", lambda: subprocess.run(
            ["xdotool", "windowfocus", "--sync", window], env=self.env, capture_output=True).returncode == 0,
            timeout=timeout)

    def keys(self, *keys):
        self.run("xdotool", "key", *keys)

    def type(self, text):
        self.run("xdotool", "type", "--delay", "5", text)

    def clipboard(self):
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                           text=True, timeout=5)
        return r.stdout if r.returncode == 0 else None

    def find(self, name):
        r = subprocess.run(["xdotool", "search", "--name", name], env=self.env, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None

    def choose_in_folder_dialog(self, title, folder, attempts=3):
        """Types the folder into the open GTK folder dialog and accepts it.
        The location entry opens asynchronously and may swallow the first
        keys, so a dialog still open afterwards gets the path again."""
        dialog = wait_for("the folder dialog", lambda: self.find(title))
        for _ in range(attempts):
            self.focus(dialog)
            self.keys("ctrl+l")
            self.keys("ctrl+a")
            self.type(folder + "/")
            self.keys("Return")
            try:
                wait_for("the folder dialog to close", lambda: self.find(title) is None, timeout=10)
                return
            except Timeout:
                continue
        raise Timeout(f"the folder dialog did not take {folder}")

    def resize(self, window, width, height):
        self.run("xdotool", "windowsize", window, str(width), str(height))

    def wait_stable(self, window, what, timeout=30):
        """Waits until the page has drawn (the area below the menu bar is not
        one flat colour) and two captures in a row are equal: nothing
        animates any more."""
        last = [None]

        def check():
            capture = self.capture(window)
            width, height, data = capture
            row = height // 2
            drawn = len(set(data[(row * width) * 3:(row * width + width) * 3])) > 3
            digest = hashlib.sha1(data).digest()
            same = drawn and digest == last[0]
            last[0] = digest
            return same
        wait_for(what, check, timeout, interval=0.1)


class RowReader:
    """Reads one row of a window's pixels straight from the X server
    (XGetImage through libX11): cheap enough to poll every few
    milliseconds, where spawning a screenshot tool takes a quarter second
    and steals the CPU from the app being measured."""

    _ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        # A window that is not mapped yet is an X error, not a reason to end.
        self._handler = self._ERROR_HANDLER(lambda d, e: 0)
        self.x.XSetErrorHandler(self._handler)
        self.display = wait_for(f"a connection to {display}", lambda: self.x.XOpenDisplay(display.encode()),
                                timeout=10)

    def row(self, window, y, x0, width):
        """Pixels (as 0xRRGGBB) of a row of the window, or None."""
        z_pixmap, all_planes = 2, 0xFFFFFFFF
        image = self.x.XGetImage(self.display, int(window), x0, y, width, 1, all_planes, z_pixmap)
        if not image:
            return None
        pixels = [self.x.XGetPixel(image, i, 0) & 0xFFFFFF for i in range(width)]
        self.x.XDestroyImage(image)
        return pixels


def pixel(capture, x, y):
    width, _, data = capture
    i = (y * width + x) * 3
    return tuple(data[i:i + 3])


def menu_bar_height(capture):
    """Rows of the native menu bar above the page: the first rows share the
    bar's colour, then a one-row rule, then the page."""
    column = [pixel(capture, 3, y) for y in range(80)]
    y = next(i for i, c in enumerate(column) if c != column[0])
    if column[y + 1] != column[y]:
        y += 1
    return y


def brightness(rgb):
    r, g, b = rgb
    return (299 * r + 587 * g + 114 * b) / 1000


def temp_root():
    return tempfile.mkdtemp(prefix="corvane-xvfb-")
