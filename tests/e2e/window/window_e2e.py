#!/usr/bin/env python3
"""The built launcher, run as a user runs it: a real window on a private X server,
typed into with xdotool, against the identity emulator and the local storage
service, starting a runtime stand-in whose entry script records how it was started.

    window_e2e.py SCENARIO --talvero EXE --publisher EXE --storage-service EXE
                  --emulator-url-file FILE --artifacts DIR --config-* VALUE ...
                  [--wine-prefix PREFIX --python-standin PYTHON.EXE [--scanner SCANNER.EXE]]

With --wine-prefix the launcher is Talvero.exe, run by wine64 in a copy of that
Wine prefix (one per scenario, so nothing one remembers reaches another), and the
published runtime's python.exe is the given Windows stand-in.

One scenario per run; exit status 0 passed, 1 failed, 77 skipped (with a line that
says why). Screenshots of each screen go to the artifacts folder.
"""
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import traceback
import urllib.parse
import urllib.request

import layout
import netns
from screen import Display, Xvfb, dies_with_parent, tools_missing, wait_until

SKIP = 77
# Wine says nothing but what its heap checks find: with them on, freed blocks are
# filled and checked, so a program that frees freed memory is reported at once
# instead of damaging the heap unseen.
WINE_DEBUG = "-all,warn+heap"
HERE = os.path.dirname(os.path.abspath(__file__))

# RFC 8032, test 1: the key pair whose public half the development builds carry.
# Its secret is published, so it signs test channels and nothing else.
TEST_SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
TEST_PUBLIC_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
PKCS8_ED25519_PREFIX = bytes.fromhex("302e020100300506032b657004220420")

PASSWORD = "e2e-pass word"  # a blank inside: typed and sent as is
CHANNEL = "talvero-user"


class Skip(Exception):
    pass


class Failed(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("scenario")
    for name in ("talvero", "publisher", "storage-service", "emulator-url-file", "artifacts",
                 "config-api-key", "config-identity-url", "config-token-url", "config-storage-url",
                 "config-public-key", "config-bucket", "config-project", "config-website"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--wine-prefix")
    p.add_argument("--python-standin")
    p.add_argument("--scanner")
    # The launcher updating itself: an older build (--talvero-old, its version
    # --old-version) and the version of --talvero (--new-version); under Wine, the
    # older build's setup (--setup-old) installs it first.
    p.add_argument("--talvero-old")
    p.add_argument("--old-version")
    p.add_argument("--new-version")
    p.add_argument("--setup-old")
    p.add_argument("--stage", default="outer")
    p.add_argument("--work")
    return p.parse_args(argv)


def loopback_http(url):
    """(host, port) of a plain-http loopback address, else None."""
    u = urllib.parse.urlsplit(url)
    if u.scheme != "http" or u.hostname not in ("127.0.0.1", "localhost"):
        return None
    return "127.0.0.1", u.port or 80


def no_proxy_opener():
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_json(url, body=None, method=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with no_proxy_opener().open(req, timeout=15) as r:
        text = r.read().decode()
    return json.loads(text) if text else None


class Launcher:
    def __init__(self, proc, log_path):
        self.proc, self.log_path = proc, log_path

    def wait_exit(self, limit):
        """(exit status, time.time() when the exit was seen); status None when it
        is still running after `limit` seconds."""
        if wait_until(lambda: self.proc.poll() is not None, limit, step=0.02):
            return self.proc.returncode, time.time()
        return None, None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()


class Wine:
    """A private copy of a booted Wine prefix, and the Windows names of paths."""

    def __init__(self, template, work):
        self.template = os.path.abspath(template)
        self.prefix = os.path.join(work, "wineprefix")
        shutil.copytree(template, self.prefix, symlinks=True)
        users = os.path.join(self.prefix, "drive_c", "users")
        self.user = next(u for u in sorted(os.listdir(users)) if u != "Public")
        # Wine sets APPDATA from the profile, whatever the environment says.
        self.appdata = os.path.join(users, self.user, "AppData", "Roaming")
        self.loader = shutil.which("wine64") or "/usr/lib/wine/wine64"
        self.display = None  # the X display, once the test has one

    def env(self):
        env = {"WINEPREFIX": self.prefix, "WINEDEBUG": WINE_DEBUG, "WINEDLLOVERRIDES": "mscoree,mshtml=",
               "WINELOADER": self.loader}
        # Every program of the prefix on the test's display. The first program of a
        # prefix that reaches for a desktop starts Wine's desktop process with its own
        # environment: started without the display (by the scanner, say), every later
        # window of the prefix goes to a desktop that shows nothing.
        if self.display:
            env["DISPLAY"] = self.display
        return env

    def native(self, path):
        """The path as a Windows program sees it: C: inside the prefix, else Z:."""
        drive_c = os.path.join(self.prefix, "drive_c")
        if path == drive_c or path.startswith(drive_c + os.sep):
            return "C:" + path[len(drive_c):].replace("/", "\\")
        return "Z:" + path.replace("/", "\\")

    def program(self, path):
        """A program that lies in the template prefix (one a setup installed there)
        runs from the same place in this copy."""
        path = os.path.abspath(path)
        if path.startswith(self.template + os.sep):
            return self.prefix + path[len(self.template):]
        return path

    def processes(self):
        """The prefix's processes as `pid state command`, for a failure's message."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if f"WINEPREFIX={self.prefix}".encode() not in f.read().split(b"\0"):
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            out.append(f"{pid} {state} {command[:120]}")
        return out

    def stacks(self, program):
        """Every thread's stack of the prefix's running `program` (a Windows program
        of the build, with its symbols), its own frames named, for a failure's
        message: where a program that never showed its window or never started the
        application is waiting."""
        env = dict(os.environ, **self.env())
        image = os.path.basename(program).lower()
        try:
            listing = subprocess.run([self.loader, "winedbg", "--command", "info proc"], env=env,
                                     capture_output=True, text=True, timeout=60).stdout
            pids = [line.split()[0].lstrip("=") for line in listing.splitlines()
                    if line.strip().lower().endswith(f"'{image}'")]
            if not pids:
                return f"{image} is not running"
            out = subprocess.run([self.loader, "winedbg", "--command", "bt all", "0x" + pids[0]], env=env,
                                 capture_output=True, text=True, timeout=60).stdout
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"no stacks: {e}"
        # Only the program's own threads, each frame of its own image named.
        lines, mine = [], False
        module = os.path.splitext(image)[0]
        for line in out.splitlines():
            if line.startswith("Backtracing for thread"):
                mine = image in line.lower()
            if not mine:
                continue
            found = re.search(rf"in {re.escape(module)} \(\+0x([0-9a-f]+)\)", line, re.IGNORECASE)
            if found:
                address = hex(0x140000000 + int(found.group(1), 16))
                named = subprocess.run(["x86_64-w64-mingw32-addr2line", "-f", "-C", "-p", "-e", program,
                                        address], capture_output=True, text=True, timeout=30).stdout.strip()
                line = f"{line.split(' in ', 1)[0]} {named[:200]}"
            lines.append(line)
        return "\n".join(lines[:400])

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, **self.env()), capture_output=True,
                       timeout=30)


class Scanner:
    """scanner.exe under Wine: holds each new file and folder of the install folder
    open without FILE_SHARE_DELETE, as an on-access antivirus does."""

    def __init__(self, world, hold_ms):
        self.world = world
        tag = f"scanner-{hold_ms}"
        self.ready = os.path.join(world.work, tag + ".ready")
        self.stop_file = os.path.join(world.work, tag + ".stop")
        self.log_path = os.path.join(world.work, tag + ".held")
        for f in (self.ready, self.stop_file, self.log_path):
            if os.path.exists(f):
                os.remove(f)
        wine = world.wine
        out = open(os.path.join(world.work, tag + ".log"), "wb")
        self.proc = subprocess.Popen(
            dies_with_parent([wine.loader, wine.program(world.args.scanner), "watch",
                              wine.native(world.install_dir), str(hold_ms), wine.native(self.ready),
                              wine.native(self.stop_file), wine.native(self.log_path)]),
            env=dict(os.environ, **wine.env()), stdout=out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL)
        self._out = out
        check(wait_until(lambda: os.path.exists(self.ready) or self.proc.poll() is not None, 60)
              and self.proc.poll() is None, "scanner.exe did not start watching the install folder")

    def stop(self):
        if self.proc.poll() is None:
            with open(self.stop_file, "w"):
                pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()

    def held(self):
        """Relative paths (Windows separators) it held, in order."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return [line[len("held "):] for line in f.read().splitlines() if line.startswith("held ")]


class World:
    """One test's services, X server and folders; close() stops all of it."""

    def __init__(self, args, work, identity_connect, screen_size=(1280, 800)):
        self.args, self.work = args, work
        self._stoppers = []
        self.wine = None
        self.appdata = os.path.join(work, "appdata")
        if args.wine_prefix:
            self.wine = Wine(args.wine_prefix, work)
            self._stoppers.append(self.wine.stop)
            self.appdata = self.wine.appdata
        self.install_dir = os.path.join(self.appdata, "TalveroUser")
        self.data_dir = os.path.join(self.appdata, "Talvero")
        self.cwd = os.path.join(work, "cwd with blank")
        self.record = os.path.join(work, "record.json")
        self.browser_log = os.path.join(work, "browser.log")
        self.use_session_bus = False
        self.program = args.talvero  # what start_launcher starts
        os.makedirs(self.cwd)

        # The identity service at its compiled-in address(es), forwarded to the emulator.
        addresses = {loopback_http(args.config_identity_url), loopback_http(args.config_token_url)}
        for host, port in addresses:
            fwd = netns.Forwarder(netns.tcp_listener(host, port), identity_connect)
            self._stoppers.append(fwd.close)
        self.identity = args.config_identity_url.rsplit("/identitytoolkit.googleapis.com", 1)[0]

        self._publish()
        self._start_storage()

        self.screen_size = screen_size
        self.xvfb = Xvfb(*screen_size, os.path.join(work, "xvfb.log"))
        self._stoppers.append(self.xvfb.stop)
        self.display = Display(self.xvfb.display)
        if self.wine:
            self.wine.display = self.xvfb.display

        # The browser the reset link opens: xdg-open found first on PATH, recording its argument.
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$E2E_BROWSER_LOG"\n')
        os.chmod(opener, 0o755)
        self.bin_dir = bin_dir

    def native(self, path):
        """The path as the launcher and the application see it."""
        return self.wine.native(path) if self.wine else path

    def runtime_folder(self):
        """The runtime to publish: the test runtime, with the Windows stand-in as
        its python.exe in a Wine run."""
        if not self.args.python_standin:
            return os.path.join(HERE, "runtime")
        runtime = os.path.join(self.work, "runtime")
        if not os.path.isdir(runtime):
            shutil.copytree(os.path.join(HERE, "runtime", "Lib"), os.path.join(runtime, "Lib"))
            shutil.copy(self.args.python_standin, os.path.join(runtime, "python.exe"))
        return runtime

    def publish(self, app_dir=None, runtime_dir=None):
        """Publishes app_dir (default: the test application) and the runtime
        (default: the test runtime) again."""
        key = os.path.join(self.work, "publisher_key.pem")
        subprocess.run([self.args.publisher, "publish", "--key", key,
                        "--app", app_dir or os.path.join(HERE, "app"),
                        "--runtime", runtime_dir or self.runtime_folder(),
                        "--out", self.channel], check=True, capture_output=True, timeout=60)
        with open(os.path.join(self.channel, "version.json")) as f:
            self.version = json.load(f)

    def _publish(self):
        key = os.path.join(self.work, "publisher_key.pem")
        der = PKCS8_ED25519_PREFIX + bytes.fromhex(TEST_SEED_HEX)
        with open(key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() +
                    "\n-----END PRIVATE KEY-----\n")
        os.chmod(key, 0o600)
        self.bucket = os.path.join(self.work, "bucket")
        self.channel = os.path.join(self.bucket, CHANNEL)
        self.publish()

    def _start_storage(self):
        host, port = loopback_http(self.args.config_storage_url)
        log_path = os.path.join(self.work, "storage.log")
        log = open(log_path, "wb")
        proc = subprocess.Popen(dies_with_parent([
            self.args.storage_service, "--root", self.bucket, "--bucket", self.args.config_bucket,
            "--project-id", self.args.config_project, "--port", str(port)]),
            stdout=log, stderr=subprocess.STDOUT)

        def stop():
            proc.kill()
            proc.wait()
            log.close()
        self._stoppers.append(stop)

        def listening():
            with open(log_path, "rb") as f:
                return b"listening" in f.read()
        if not wait_until(lambda: listening() or proc.poll() is not None, 15) or proc.poll() is not None:
            with open(log_path, errors="replace") as f:
                raise RuntimeError("the storage service did not start: " + f.read())
        self.storage = f"http://{host}:{port}"

    # Storage service control.
    def fault(self, name, **fault):
        http_json(self.storage + "/_control/fault", dict(fault, target=name))

    def storage_requests(self):
        return [r["target"] for r in http_json(self.storage + "/_control/log")["requests"]]

    def storage_log(self):
        """Every logged request: target, range, status, bytes_sent, …."""
        return http_json(self.storage + "/_control/log")["requests"]

    def clear_storage(self):
        http_json(self.storage + "/_control/faults", method="DELETE")
        http_json(self.storage + "/_control/log", method="DELETE")

    def create_account(self, tag):
        email = f"{tag}-{os.getpid()}@talvero.test"
        reply = http_json(f"{self.identity}/identitytoolkit.googleapis.com/v1/accounts:signUp"
                          f"?key={self.args.config_api_key}",
                          {"email": email, "password": PASSWORD, "returnSecureToken": True})
        return {"uid": reply["localId"], "email": email}

    def start_launcher(self, extra_env=None):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
               and not k.startswith("QT_") and k != "TALVERO_SESSION"}
        env.update(APPDATA=self.appdata, DISPLAY=self.xvfb.display, QT_QPA_PLATFORM="xcb",
                   E2E_RECORD=self.record, E2E_BROWSER_LOG=self.browser_log,
                   PATH=self.bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"))
        command = [self.program]
        if self.wine:
            # Qt's own Windows platform draws through Wine's X11 driver.
            del env["QT_QPA_PLATFORM"]
            env.update(self.wine.env(), E2E_RECORD=self.native(self.record))
            command = [self.wine.loader, self.wine.program(self.program)]
        elif not self.use_session_bus:
            # Remember me is on by default and the credential store is the OS
            # user's, not the install's: a launcher on the shared Secret Service
            # would sign the next test's launcher in as this test's account.
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.work, "no-session-bus")
        env.update(extra_env or {})
        log_path = os.path.join(self.work, f"talvero-{len(self._stoppers)}.log")
        log = open(log_path, "wb")
        proc = subprocess.Popen(dies_with_parent(command), cwd=self.cwd, env=env, stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

        def stop():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            log.close()
        self._stoppers.append(stop)
        self.last_launcher = Launcher(proc, log_path)
        return self.last_launcher

    def wait_window(self, launcher, height=None):
        """The launcher's window id once it is mapped (and, given `height` in
        device pixels, once it has that height)."""
        def ready():
            if launcher.proc.poll() is not None:
                raise Failed(f"the launcher ended with status {launcher.proc.returncode} "
                             "before its window showed")
            win = self.display.find_window()
            if win and height is not None and self.display.geometry(win)[3] != height:
                return None
            return win
        # Wine starts programs slowly on a busy machine, as for the application's start.
        limit = 60 if self.wine else 30
        win = wait_until(ready, limit)
        if not win:
            # What the launcher and Wine printed, and which windows there are: the
            # launcher's own log holds nothing before the first sign-in.
            state = "still running" if launcher.proc.poll() is None else f"ended ({launcher.proc.returncode})"
            names = self.display.shown_windows()
            where = ""
            if self.wine:
                where = (f"\n--- the prefix's processes\n" + "\n".join(self.wine.processes()) +
                         f"\n--- the launcher's threads\n{self.wine.stacks(self.args.talvero)}")
            raise Failed(f"no launcher window{'' if height is None else f' of height {height}'} "
                         f"within {limit} s; the launcher is {state}; windows shown: {names}\n"
                         f"--- its output\n{launcher.log()[-3000:]}{where}")
        return win

    def wait_record(self, limit=None):
        # Wine starts programs slowly on a busy machine: its own server, its loader.
        limit = limit or (60 if self.wine else 30)

        def read():
            if os.path.exists(self.record):
                with open(self.record, encoding="utf-8") as f:
                    return json.load(f)
            return None
        record = wait_until(read, limit)
        log = os.path.join(self.data_dir, "launcher.log")
        tail = ""
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as f:
                tail = "".join(f.readlines()[-25:])
        if not record and self.wine:
            tail += f"--- the launcher's threads\n{self.wine.stacks(self.args.talvero)}\n"
        check(record, f"the application did not start within {limit} s; launcher.log ends:\n{tail}")
        return record

    def shot(self, name, win, scale, logical_height, **checks):
        """Screenshot saved under the artifacts folder, then checked: the window's
        size and position and the screen's palette at the layout's sample points."""
        path = os.path.join(self.args.artifacts, f"{self.args.scenario}-{name}.png")

        def problems():
            image = self.display.screenshot(path)
            checker = layout.Checker(image, self.display.geometry(win), scale,
                                     title_bar=32 * scale if self.wine else 0)
            if checker.check_window(logical_height, image.width, image.height):
                if name.startswith("signin"):
                    checker.check_sign_in(**checks)
                else:
                    checker.check_progress(**checks)
            return checker.problems

        # A window just mapped on a loaded machine may not be painted yet: the
        # screen is read again for a few seconds, and the last reading decides.
        found = problems()
        deadline = time.monotonic() + 5
        while found and time.monotonic() < deadline:
            time.sleep(0.2)
            found = problems()
        check(not found, f"{name} screen ({path}):\n  " + "\n  ".join(found))
        print(f"  {name} screen matches the palette and layout: {path}")

    def sign_in_by_typing(self, win, email):
        self.display.focus(win)
        self.display.type(email)
        self.display.key("Tab")
        self.display.type(PASSWORD)
        self.display.key("Return")

    def start_scanner(self, hold_ms):
        """scanner.exe watching the install folder, holding every new file and folder
        for hold_ms without share-delete; returns once it watches."""
        if not (self.wine and self.args.scanner):
            raise Skip("the scanner is a Windows program: run under Wine with --scanner")
        os.makedirs(self.install_dir, exist_ok=True)
        scanner = Scanner(self, hold_ms)
        self._stoppers.append(scanner.stop)
        return scanner

    def install_tree(self):
        """Every file under the install folder by relative path, with its bytes; the
        launcher's own lock file and preferences left out."""
        out = {}
        for root, _dirs, files in os.walk(self.install_dir):
            for name in files:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, self.install_dir).replace(os.sep, "/")
                if rel in ("launcher.lock", "prefs.json"):
                    continue
                with open(path, "rb") as f:
                    out[rel] = f.read()
        return out

    def close(self):
        stoppers, self._stoppers = self._stoppers, []
        for stop in reversed(stoppers):
            try:
                stop()
            except Exception:  # every part is stopped, whatever the others do
                traceback.print_exc()


def session_of(record):
    check(record["session"], "the application got no TALVERO_SESSION")
    return json.loads(record["session"])


def expect_started_for(world, record, account):
    app_script = world.native(os.path.join(world.install_dir, "app", "main_user.py"))
    data_dir, cwd = world.native(world.data_dir), world.native(world.cwd)
    check(record["argv"] == [app_script], f"argv {record['argv']}, expected [{app_script!r}]")
    check(record["data_dir"] == data_dir, f"TALVERO_DATA_DIR {record['data_dir']!r}, expected {data_dir!r}")
    check(record["cwd"] == cwd, f"cwd {record['cwd']!r}, expected the launcher's {cwd!r}")
    session = session_of(record)
    check(session.get("uid") == account["uid"] and session.get("email") == account["email"],
          f"TALVERO_SESSION {session} is not for {account}")
    check(session.get("refresh_token"), "TALVERO_SESSION holds no refresh token")
    return session


def expect_closes_after_start(world, launcher, record):
    """The window goes about a second after the application has started, and
    the launcher exits 0."""
    # Wine takes a moment longer to end a process and its server connection.
    slack = 2.0 if world.wine else 0.0
    status, gone = launcher.wait_exit(10)
    check(status is not None, "the launcher was still running 10 s after the application started")
    check(status == 0, f"the launcher exited with status {status}")
    gap = gone - record["started"]
    # The close is posted 1000 ms after the process was created; the runtime's
    # clock starts a little later, the exit is seen a little later (polling).
    check(0.7 <= gap <= 3.0 + slack, f"the launcher exited {gap:.2f} s after the application started, "
                             "expected about 1 s")
    print(f"  the launcher exited 0, {gap:.2f} s after the application started")


# Scenarios. Each gets a World and raises Failed or Skip.

def sign_in_typed(world):
    account = world.create_account("typed")
    # version.json held back 1.5 s: the progress screen stays up long enough to photograph.
    world.fault(f"{CHANNEL}/version.json", delay_ms=1500)
    launcher = world.start_launcher()
    win = world.wait_window(launcher)
    world.display.park_pointer()
    world.display.focus(win)
    world.shot("signin", win, 1, 460, focused_field=0)

    # Both fields filled in: what was typed (the e-mail, the password's mask) is drawn.
    world.display.type(account["email"])
    world.display.key("Tab")
    world.display.type(PASSWORD)
    world.shot("signin-filled", win, 1, 460, focused_field=1, typed=(0, 1))
    world.display.key("Return")
    win = world.wait_window(launcher, height=260)
    world.shot("progress", win, 1, 260, filled=0)

    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, launcher, record)
    with open(os.path.join(world.install_dir, "installed_version.json")) as f:
        installed = json.load(f)
    check(installed.get("app_version") == world.version["app_version"] and
          installed.get("runtime_version") == world.version["runtime_version"],
          f"installed record {installed} does not match the channel's {world.version}")


def secret_service_reachable():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return False
    try:
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return "boolean true" in out.stdout


def remembered_account(world):
    if not world.wine and not secret_service_reachable():
        raise Skip("no Secret Service on the session bus (run under tests/support/with-session, "
                   "as scripts/test does)")
    world.use_session_bus = True
    account = world.create_account("remembered")
    first = world.start_launcher()
    win = world.wait_window(first)
    world.sign_in_by_typing(win, account["email"])  # Remember me is checked by default
    record = world.wait_record()
    session1 = expect_started_for(world, record, account)
    if not world.wine:
        check(record["dbus"] == os.environ["DBUS_SESSION_BUS_ADDRESS"],
              "the session bus address did not reach the application through the launcher")
    expect_closes_after_start(world, first, record)
    with open(os.path.join(world.install_dir, "prefs.json"), encoding="utf-8") as f:
        prefs_text = f.read()
    check(json.loads(prefs_text).get("email") == account["email"], f"prefs.json {prefs_text} lacks the e-mail")
    check(session1["refresh_token"] not in prefs_text, "prefs.json holds the refresh token in clear")
    os.remove(world.record)

    # Next start: nobody types; the remembered account signs in by itself.
    second = world.start_launcher()
    world.wait_window(second)
    record = world.wait_record()
    session2 = expect_started_for(world, record, account)
    check(session2["refresh_token"] == session1["refresh_token"],
          "the automatic sign-in handed over another refresh token than the remembered one")
    expect_closes_after_start(world, second, record)


def close_while_stalled(world):
    account = world.create_account("stalled")
    archive = f"{CHANNEL}/runtime/runtime.zip"
    size = os.path.getsize(os.path.join(world.bucket, archive))
    half = size // 2
    world.fault(archive, stall_after=half, stall_ms=60000)
    launcher = world.start_launcher()
    win = world.wait_window(launcher)
    world.sign_in_by_typing(win, account["email"])
    win = world.wait_window(launcher, height=260)
    check(wait_until(lambda: any(archive.replace("/", "%2F") in t for t in world.storage_requests()), 20),
          "the launcher never asked for the runtime archive")

    # The bar shows the half that arrived before the stall.
    x, y, w, h = world.display.geometry(win)
    probe = (x + (layout.MARGIN_X + 1 + layout.PAD_X + layout.CONTENT_W // 4), y)

    def half_full():
        image = world.display.screenshot(os.path.join(world.work, "poll.png"))
        return any(image.px(probe[0], row) == layout.C_PINK for row in range(y + h // 2, y + h))
    check(wait_until(half_full, 10, step=0.2), "the progress bar never showed the part received")
    world.shot("progress", win, 1, 260, filled=half / size)

    world.display.request_close(win)
    asked = time.time()
    # Wine takes a moment longer to end a process (see expect_closes_after_start).
    limit = 4.0 if world.wine else 2.0
    status, gone = launcher.wait_exit(limit)
    check(status is not None, f"the launcher was still running {limit:g} s after its window was closed")
    check(status == 0, f"the launcher exited with status {status} after its window was closed")
    print(f"  closed during the stalled download: exited 0 after {gone - asked:.2f} s")
    check(not os.path.exists(world.record), "the application was started although the window was closed")
    check(not os.path.exists(os.path.join(world.install_dir, "installed_version.json")),
          "an installed record was saved by an update that never finished")


def bar_pink_at(world, win, fraction):
    """Whether the progress bar is pink at `fraction` of its width."""
    x, y, w, h = world.display.geometry(win)
    s = 1
    probe_x = x + (layout.MARGIN_X + 1 + layout.PAD_X) * s + int(layout.CONTENT_W * s * fraction)
    image = world.display.screenshot(os.path.join(world.work, "poll.png"))
    return any(image.px(probe_x, row) == layout.C_PINK for row in range(y + h // 2, y + h))


def resume_after_close(world):
    """A runtime download cut short by closing the window goes on at the next start:
    its progress bar begins where the first one stopped, and only the rest is served."""
    runtime = os.path.join(world.work, "runtime-large")
    shutil.copytree(world.runtime_folder(), runtime)
    with open(os.path.join(runtime, "Lib", "blob.bin"), "wb") as f:
        f.write(os.urandom(4 << 20))  # does not compress: the archive is as large
    world.publish(runtime_dir=runtime)
    account = world.create_account("resumed")
    archive = f"{CHANNEL}/runtime/runtime.zip"
    encoded = archive.replace("/", "%2F")
    size = os.path.getsize(os.path.join(world.bucket, archive))
    cut = size * 6 // 10

    # First start: the service stalls at 60 %; the bar shows it; the window is closed.
    world.fault(archive, stall_after=cut, stall_ms=60000)
    first = world.start_launcher()
    win = world.wait_window(first)
    world.sign_in_by_typing(win, account["email"])
    win = world.wait_window(first, height=260)
    part = os.path.join(world.install_dir, "runtime.zip.part")

    def received():
        return os.path.getsize(part) if os.path.exists(part) else 0
    check(wait_until(lambda: received() >= cut, 20, step=0.1),
          f"the first start received {received()} of the {cut} bytes sent before the stall")
    check(wait_until(lambda: bar_pink_at(world, win, 0.55), 10, step=0.2),
          "the first start's progress bar never reached the part received")
    world.display.request_close(win)
    status, _ = first.wait_exit(4.0 if world.wine else 2.0)
    check(status == 0, f"the launcher exited with status {status} after its window was closed")
    check(os.path.exists(part) and os.path.exists(part + ".json"),
          "closing the window kept no partial archive with its record")
    kept = os.path.getsize(part)
    check(kept == cut, f"the partial holds {kept} bytes, expected the {cut} received")

    # Second start: the rest is asked for, and stalls after its first block: the bar
    # already stands at the 60 % kept, not at the start. (Without a Secret Service
    # nothing signs in by itself; the remembered e-mail is dropped so it is typed.)
    os.remove(os.path.join(world.install_dir, "prefs.json"))
    world.clear_storage()
    world.fault(archive, stall_after=4096, stall_ms=60000)
    second = world.start_launcher()
    win = world.wait_window(second)
    world.sign_in_by_typing(win, account["email"])
    win = world.wait_window(second, height=260)
    check(wait_until(lambda: any(encoded in r["target"] for r in world.storage_log()), 20),
          "the second start never asked for the runtime archive")
    asked = [r for r in world.storage_log() if encoded in r["target"]]
    check([r["range"] for r in asked] == [f"bytes={kept}-"],
          f"the second start asked for {[r['range'] for r in asked]}, expected the rest from {kept}")
    check(wait_until(lambda: bar_pink_at(world, win, 0.55), 10, step=0.2),
          "the second start's progress bar did not begin at the part kept")
    check(not bar_pink_at(world, win, 0.7), "the second start's progress bar is past what it has")
    world.shot("progress-resumed", win, 1, 260, filled=(kept + 4096) / size)
    world.display.request_close(win)
    status, _ = second.wait_exit(4.0 if world.wine else 2.0)
    check(status == 0, f"the launcher exited with status {status} after its window was closed")

    # Third start, nothing in the way: only the rest is served, the archive verified
    # whole, and the application starts.
    kept = os.path.getsize(part)
    os.remove(os.path.join(world.install_dir, "prefs.json"))
    world.clear_storage()
    third = world.start_launcher()
    win = world.wait_window(third)
    world.sign_in_by_typing(win, account["email"])
    record = world.wait_record()
    expect_started_for(world, record, account)
    served = sum(r["bytes_sent"] for r in world.storage_log() if encoded in r["target"])
    check(served == size - kept, f"the third start was served {served} bytes of the archive, "
                                 f"expected the {size - kept} it lacked")
    print(f"  resumed at {kept} of {size} bytes; the last start fetched {served}")
    with open(os.path.join(world.install_dir, "runtime", "Lib", "blob.bin"), "rb") as f, \
            open(os.path.join(runtime, "Lib", "blob.bin"), "rb") as g:
        check(f.read() == g.read(), "the installed runtime is not the published one")


def keyboard_order(world):
    account = world.create_account("keys")
    launcher = world.start_launcher()
    win = world.wait_window(launcher)
    d = world.display
    d.focus(win)
    # e-mail → password → Remember me (Space clears it) → Sign In → reset link (Enter).
    d.type(account["email"])
    d.key("Tab")
    d.type(PASSWORD)
    d.key("Tab", "space")
    d.park_pointer()
    world.shot("signin-cleared", win, 1, 460, remember_checked=False)
    d.key("Tab", "Tab", "Return")

    def opened():
        if os.path.exists(world.browser_log):
            with open(world.browser_log) as f:
                return f.read().splitlines()
        return None
    urls = wait_until(opened, 10)
    want = (world.args.config_website + "/?resetare=1&email=" +
            urllib.parse.quote(account["email"], safe="_.-~/"))
    check(urls == [want], f"the reset link opened {urls}, expected [{want!r}]")

    # Back to Sign In and press it: signs in with what went into the two fields.
    d.key("shift+Tab", "space")
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, launcher, record)
    prefs_file = os.path.join(world.install_dir, "prefs.json")
    prefs = {}
    if os.path.exists(prefs_file):
        with open(prefs_file, encoding="utf-8") as f:
            prefs = json.load(f)
    check("email" not in prefs, f"Remember me was cleared from the keyboard, yet prefs hold {prefs}")


def set_wine_dpi(world, dpi):
    """The display scale as a Windows user sets it (192 dots per inch is 200 %)."""
    env = dict(os.environ, **world.wine.env())
    for key in (r"HKCU\Control Panel\Desktop",
                r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"):
        subprocess.run([world.wine.loader, "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", str(dpi), "/f"], env=env, check=True, capture_output=True, timeout=60)
    subprocess.run(["wineserver", "-w"], env=env, check=True, capture_output=True, timeout=60)


def scale_200(world):
    account = world.create_account("scaled")
    world.fault(f"{CHANNEL}/version.json", delay_ms=1500)
    # Under Wine the scale is the system's, not the toolkit's variable.
    if world.wine:
        set_wine_dpi(world, 192)
    launcher = world.start_launcher({} if world.wine else {"QT_SCALE_FACTOR": "2"})
    win = world.wait_window(launcher)
    world.display.park_pointer()
    world.display.focus(win)
    world.shot("signin", win, 2, 460, focused_field=0)
    world.sign_in_by_typing(win, account["email"])
    win = world.wait_window(launcher, height=2 * 260)
    world.shot("progress", win, 2, 260, filled=0)
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, launcher, record)


def tampered_refused(world):
    """A delivery whose file does not match its signed digest is refused: the
    installed version starts, and the refusal goes to the security log."""
    if not world.wine:
        if not secret_service_reachable():
            raise Skip("no Secret Service on the session bus (run under tests/support/with-session, "
                       "as scripts/test does)")
        world.use_session_bus = True  # the second start signs in by itself
    account = world.create_account("tampered")
    first = world.start_launcher()
    win = world.wait_window(first)
    world.sign_in_by_typing(win, account["email"])
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, first, record)
    installed = os.path.join(world.install_dir, "installed_version.json")
    with open(installed, encoding="utf-8") as f:
        before = f.read()
    os.remove(world.record)

    # A new version with one more file, changed after it was signed.
    app = os.path.join(world.work, "app-2")
    shutil.copytree(os.path.join(HERE, "app"), app)
    with open(os.path.join(app, "added.py"), "w") as f:
        f.write("ADDED = 1\n")
    world.publish(app)
    with open(os.path.join(world.channel, "app", "added.py"), "a") as f:
        f.write("TAMPERED = 1\n")

    second = world.start_launcher()  # the remembered account signs in by itself
    world.wait_window(second)
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, second, record)
    with open(installed, encoding="utf-8") as f:
        check(f.read() == before, "the installed record changed although the delivery was refused")
    check(not os.path.exists(os.path.join(world.install_dir, "app", "added.py")),
          "the tampered file was installed")
    log_path = os.path.join(world.data_dir, "update_security.log")
    check(os.path.exists(log_path), "no security log after a refused delivery")
    with open(log_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    check(any("added.py" in line and "hash invalid" in line for line in lines),
          f"the security log does not name the tampered file: {lines}")
    print(f"  refused the tampered delivery and started the installed version; logged: {lines[-1]}")


# The application still running when its update arrives, and a profile path
# outside ASCII.

def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def installation_state(world):
    """What an update must leave exactly as it was while the application runs:
    the runtime's entry file and its working names, the application's files and
    the installed record."""
    install = world.install_dir
    app = os.path.join(install, "app")
    files = {}
    for folder, dirs, names in os.walk(app):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in names:
            path = os.path.join(folder, name)
            files[os.path.relpath(path, app)] = read_bytes(path)
    return {
        "runtime": sorted(os.listdir(os.path.join(install, "runtime"))),
        "python.exe": os.path.isfile(os.path.join(install, "runtime", "python.exe")),
        "working names": [n for n in ("runtime.new", "runtime.old", "runtime.zip", "app.staging")
                          if os.path.exists(os.path.join(install, n))],
        "app": files,
        "installed record": read_bytes(os.path.join(install, "installed_version.json")),
    }


def launcher_log_count(world, text):
    data = read_bytes(os.path.join(world.data_dir, "launcher.log")) or b""
    return data.decode("utf-8", "replace").count(text)


WAITING_LINE = "step wait for the application: start"


def publish_next_version(world):
    """A new delivery of both the runtime (one more library module) and the
    application (one more file); returns its version record."""
    runtime = os.path.join(world.work, "runtime-next")
    shutil.copytree(world.runtime_folder(), runtime)
    with open(os.path.join(runtime, "Lib", "added_module.py"), "w") as f:
        f.write("ADDED = 1\n")
    app = os.path.join(world.work, "app-next")
    shutil.copytree(os.path.join(HERE, "app"), app)
    with open(os.path.join(app, "added.py"), "w") as f:
        f.write("ADDED = 1\n")
    subprocess.run([world.args.publisher, "publish", "--key", os.path.join(world.work, "publisher_key.pem"),
                    "--app", app, "--runtime", runtime, "--out", world.channel],
                   check=True, capture_output=True, timeout=60)
    with open(os.path.join(world.channel, "version.json")) as f:
        return json.load(f)


class RunningApplication:
    """The installed application started as the user's would be, left running
    until release(): under Wine the python.exe stand-in holding its script and
    its own folder as Windows would; on Linux the test application holding on.
    Given another program (a copy of the stand-in elsewhere), that program holds
    the script instead, as an editor or an indexer may."""

    def __init__(self, world, program=None):
        self.world = world
        self.release_file = os.path.join(world.work, f"release-application-{len(world._stoppers)}")
        runtime_exe = program or os.path.join(world.install_dir, "runtime", "python.exe")
        script = world.native(os.path.join(world.install_dir, "app", "main_user.py"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("E2E_")}
        env["E2E_HOLD"] = world.native(self.release_file)
        if world.wine:
            env.update(world.wine.env())
            command = [world.wine.loader, world.native(runtime_exe), script]
        else:
            command = [runtime_exe, script]
        self.log = open(os.path.join(world.work, "application.log"), "wb")
        self.proc = subprocess.Popen(dies_with_parent(command), cwd=world.cwd, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        world._stoppers.append(self.stop)
        limit = 60 if world.wine else 20
        check(wait_until(lambda: os.path.exists(self.release_file + ".holding") or self.proc.poll() is not None,
                         limit) and self.proc.poll() is None,
              f"the application did not start and hold on within {limit} s")

    def release(self):
        with open(self.release_file, "w"):
            pass
        check(wait_until(lambda: self.proc.poll() is not None, 30), "the application did not exit when released")

    def stop(self):
        if self.proc.poll() is None:
            with open(self.release_file, "w"):
                pass
            if not wait_until(lambda: self.proc.poll() is not None, 10):
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def watch_unchanged(world, before, seconds, launcher=None, waiting_lines=None):
    """Samples the installation every 50 ms: every sample must equal `before`,
    and nothing of a delivery may have been fetched since `before` was taken.
    With `waiting_lines`, from now until launcher.log holds that many lines that
    say the launcher waits for the application, then for `seconds` more."""
    limit = 60 if world.wine else 30
    give_up = time.monotonic() + limit
    deadline = None if waiting_lines else time.monotonic() + seconds
    samples = 0
    while deadline is None or time.monotonic() < deadline:
        now = installation_state(world)
        for key, value in before.items():
            if key != "requests":
                check(now[key] == value, f"while the application ran, {key} changed: {value!r} -> {now[key]!r}")
        if launcher is not None:
            check(launcher.proc.poll() is None, "the launcher ended while the application ran")
        samples += 1
        if deadline is None and launcher_log_count(world, WAITING_LINE) >= waiting_lines:
            deadline = time.monotonic() + seconds
        check(deadline is not None or time.monotonic() < give_up,
              f"the launcher did not say within {limit} s that it waits for the running application; "
              "launcher.log ends:\n" +
              (read_bytes(os.path.join(world.data_dir, "launcher.log")) or b"").decode("utf-8", "replace")[-2000:])
        time.sleep(0.05)
    # The manifests are read (a refused delivery is not waited for); nothing they vouch
    # for is fetched.
    fetched = [t for t in world.storage_requests()[before["requests"]:]
               if "runtime.zip" in t or "%2Fapp%2F" in t]
    check(not fetched, f"the launcher fetched the new delivery while the application ran: {fetched}")
    return samples


def app_running_update(world):
    if not world.wine:
        if not secret_service_reachable():
            raise Skip("no Secret Service on the session bus (run under tests/support/with-session, "
                       "as scripts/test does)")
        world.use_session_bus = True  # later starts sign in by themselves
    account = world.create_account("running")
    first = world.start_launcher()
    world.sign_in_by_typing(world.wait_window(first), account["email"])
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, first, record)
    os.remove(world.record)

    offered = publish_next_version(world)
    application = RunningApplication(world)
    before = dict(installation_state(world), requests=len(world.storage_requests()))

    # The window closed while the launcher waits: it ends at once and nothing moved.
    waiting = world.start_launcher()
    samples = watch_unchanged(world, before, 2, waiting, waiting_lines=1)
    win = world.wait_window(waiting, height=260)
    world.display.request_close(win)
    asked = time.time()
    limit = 4.0 if world.wine else 2.0
    status, gone = waiting.wait_exit(limit)
    check(status is not None, f"the launcher was still running {limit:g} s after its window was closed")
    check(status == 0, f"the launcher exited with status {status} after its window was closed")
    check(not os.path.exists(world.record), "a second copy of the application was started")
    watch_unchanged(world, before, 0.5)
    print(f"  closed while waiting: exited 0 after {gone - asked:.2f} s; {samples} samples unchanged")

    # Waited for to the end: the update starts only once the application exits.
    second = world.start_launcher()
    samples = watch_unchanged(world, before, 3, second, waiting_lines=2)
    application.release()
    released = time.time()
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, second, record)
    with open(os.path.join(world.install_dir, "installed_version.json"), encoding="utf-8") as f:
        installed = json.load(f)
    check(installed.get("app_version") == offered["app_version"] and
          installed.get("runtime_version") == offered["runtime_version"],
          f"installed record {installed} is not the new delivery {offered}")
    check(os.path.isfile(os.path.join(world.install_dir, "runtime", "Lib", "added_module.py")),
          "the new runtime is not in place")
    check(os.path.isfile(os.path.join(world.install_dir, "app", "added.py")),
          "the new application file is not in place")
    after = installation_state(world)
    check(not after["working names"], f"left behind: {after['working names']}")
    print(f"  {samples} samples unchanged while it ran; updated and started "
          f"{record['started'] - released:.1f} s after it exited")

    # Nothing to update and the application running: the launcher closes by
    # itself and starts no second copy.
    os.remove(world.record)
    application = RunningApplication(world)
    third = world.start_launcher()
    status, _ = third.wait_exit(60 if world.wine else 30)
    check(status is not None, "the launcher did not close by itself with the application running")
    check(status == 0, f"the launcher exited with status {status}")
    check(not os.path.exists(world.record), "a second copy of the application was started over the running one")
    check(launcher_log_count(world, "not started again") == 1, "the launcher did not log why it started nothing")
    application.release()
    print("  with nothing to update and the application running, the launcher closed without starting it")

    if not world.wine:
        return  # an open file never stops a rename on Linux
    # The entry script held by another program, no process of the application
    # running: the update waits all the same, and goes on once it is let go.
    holder = os.path.join(world.work, "holder", "indexer.exe")
    os.makedirs(os.path.dirname(holder))
    shutil.copy(world.args.python_standin, holder)
    with open(os.path.join(world.work, "app-next", "added.py"), "w") as f:
        f.write("ADDED = 2\n")
    subprocess.run([world.args.publisher, "publish", "--key", os.path.join(world.work, "publisher_key.pem"),
                    "--app", os.path.join(world.work, "app-next"),
                    "--runtime", os.path.join(world.work, "runtime-next"),
                    "--out", world.channel], check=True, capture_output=True, timeout=60)
    indexer = RunningApplication(world, holder)
    before = dict(installation_state(world), requests=len(world.storage_requests()))
    fourth = world.start_launcher()
    samples = watch_unchanged(world, before, 1, fourth, waiting_lines=2 + 1)
    indexer.release()
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, fourth, record)
    with open(os.path.join(world.install_dir, "app", "added.py")) as f:
        check(f.read() == "ADDED = 2\n", "the application file held by another program was not updated")
    print(f"  the entry script held by another program: {samples} samples unchanged, then updated")


ROMANIAN_USER = "\u0218tefan B\u0103lan"


def romanian_profile(world):
    """A user profile named in Romanian, with a blank: C:\\users\\Ștefan Bălan under
    Wine (Wine names the profile after the Unix user), the same folder as APPDATA on
    Linux. First install and start through it."""
    extra = {}
    if world.wine:
        extra = {"USER": ROMANIAN_USER, "LOGNAME": ROMANIAN_USER}
        world.appdata = os.path.join(world.wine.prefix, "drive_c", "users", ROMANIAN_USER, "AppData", "Roaming")
    else:
        world.appdata = os.path.join(world.work, "users", ROMANIAN_USER, "AppData", "Roaming")
    world.install_dir = os.path.join(world.appdata, "TalveroUser")
    world.data_dir = os.path.join(world.appdata, "Talvero")
    account = world.create_account("romanian")
    launcher = world.start_launcher(extra)
    world.sign_in_by_typing(world.wait_window(launcher), account["email"])
    record = world.wait_record()
    expect_started_for(world, record, account)
    check(ROMANIAN_USER in record["argv"][0], f"the profile path did not reach the application: {record['argv']}")
    expect_closes_after_start(world, launcher, record)
    with open(os.path.join(world.install_dir, "installed_version.json")) as f:
        installed = json.load(f)
    check(installed.get("app_version") == world.version["app_version"],
          f"installed record {installed} does not match the channel's {world.version}")
    check(os.path.isfile(os.path.join(world.data_dir, "session.json")),
          "no session.json in the profile's data folder")
    print(f"  installed and started under {world.native(world.install_dir)}")
# The install folder under an on-access scanner (scanner.exe), and the start-up
# repair. Under Wine only: the scanner is a Windows program, and Wine, like Windows,
# refuses to rename or delete a file held without share-delete. Wine lets a folder
# that holds open files be renamed, which Windows refuses; the scanner models that
# rule by holding every new folder itself.

LEFTOVERS = ("runtime.old", "runtime.new", "runtime.zip", "app.staging")


def with_launcher_log(scenario):
    """A failure of the scenario comes with the end of the launcher log, which says
    what the launcher showed and why."""
    def run(world):
        try:
            scenario(world)
        except Failed as e:
            path = os.path.join(world.data_dir, "launcher.log")
            tail = ""
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    tail = f.read()[-4000:]
            raise Failed(f"{e}\n--- launcher.log\n{tail}") from None
    return run


def files_of(folder):
    out = {}
    for root, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder).replace(os.sep, "/")] = f.read()
    return out


def under(tree, prefix):
    return {rel[len(prefix):]: data for rel, data in tree.items() if rel.startswith(prefix)}


def expect_whole_and_clean(world, app_dir):
    """The installation is the channel's version in full (the runtime with its
    marker, every application file), and nothing of an update is left over."""
    for name in LEFTOVERS:
        check(not os.path.exists(os.path.join(world.install_dir, name)), f"{name} was left over")
    tree = world.install_tree()
    parts = sorted(rel for rel in tree if rel.endswith(".part"))
    check(not parts, f"partial downloads left over: {parts}")
    runtime = under(tree, "runtime/")
    check(".runtime_whole" in runtime, "the runtime carries no whole-marker")
    # The stand-in's precompilation log and the marker are the install's own.
    runtime = {k: v for k, v in runtime.items() if k not in (".runtime_whole", "python_calls.log")}
    want = files_of(world.runtime_folder())
    check(runtime == want, f"runtime differs from the published one: missing "
          f"{sorted(set(want) - set(runtime))}, extra {sorted(set(runtime) - set(want))}, "
          f"changed {sorted(k for k in want if k in runtime and runtime[k] != want[k])}")
    app = {k: v for k, v in under(tree, "app/").items()
           if k != ".installed_version.json" and "__pycache__/" not in k}
    want = files_of(app_dir)
    check(app == want, f"app differs from the published one: missing {sorted(set(want) - set(app))}, "
          f"extra {sorted(set(app) - set(want))}")
    with open(os.path.join(world.install_dir, "installed_version.json"), encoding="utf-8") as f:
        installed = json.load(f)
    check(installed.get("app_version") == world.version["app_version"] and
          installed.get("runtime_version") == world.version["runtime_version"],
          f"installed record {installed} is not the channel's {world.version}")


def expect_held(scanner, *names):
    """The scanner really held these (relative paths, "/" separators), so the run
    met the holds."""
    held = [h.replace("\\", "/") for h in scanner.held()]
    for name in names:
        check(any(h == name or h.startswith(name + "/") for h in held),
              f"the scanner never held {name}; it held {held[:40]}")
    print(f"  the scanner held {len(held)} new files and folders, among them {', '.join(names)}")


def new_version(world, tag):
    """A new runtime and application, each with files in folders that did not exist
    before; returns the application folder published."""
    runtime = world.runtime_folder()
    deep = os.path.join(runtime, "Lib", f"site-{tag}", "pkg", "sub")
    os.makedirs(deep)
    with open(os.path.join(deep, "mod.py"), "w") as f:
        f.write(f"VERSION = {tag!r}\n")
    app = os.path.join(world.work, f"app-{tag}")
    shutil.copytree(os.path.join(HERE, "app"), app)
    tools = os.path.join(app, "tools", tag, "deep")
    os.makedirs(tools)
    for name in ("a.py", "b.py"):
        with open(os.path.join(tools, name), "w") as f:
            f.write(f"# {tag} {name}\n")
    world.publish(app)
    return app


def first_install(world, tag):
    """Signs a new account in by typing (remembered) and installs; the application
    started and the launcher closed."""
    account = world.create_account(tag)
    launcher = world.start_launcher()
    win = world.wait_window(launcher)
    world.sign_in_by_typing(win, account["email"])
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, launcher, record)
    os.remove(world.record)
    return account


def start_remembered(world, account):
    """The next start: the remembered account signs in by itself and the
    application starts."""
    launcher = world.start_launcher()
    world.wait_window(launcher)
    record = world.wait_record()
    expect_started_for(world, record, account)
    expect_closes_after_start(world, launcher, record)
    os.remove(world.record)


@with_launcher_log
def scanned_first_install(world):
    scanner = world.start_scanner(300)
    first_install(world, "scanned")
    scanner.stop()
    expect_whole_and_clean(world, os.path.join(HERE, "app"))
    expect_held(scanner, "runtime.new", "runtime.zip", "app")


@with_launcher_log
def scanned_update(world):
    account = first_install(world, "scanupd")
    app = new_version(world, "v2")
    scanner = world.start_scanner(300)
    start_remembered(world, account)
    scanner.stop()
    expect_whole_and_clean(world, app)
    expect_held(scanner, "runtime.new", "runtime.new/Lib/site-v2/pkg/sub", "runtime.old")


@with_launcher_log
def held_too_long(world):
    """Held for 10 s, longer than any wait: a clear message, the installation as it
    was, and the next run without the scanner converges."""
    account = first_install(world, "heldlong")
    before = world.install_tree()
    app = new_version(world, "v2")
    scanner = world.start_scanner(10000)
    launcher = world.start_launcher()
    world.wait_window(launcher)
    log_path = os.path.join(world.data_dir, "launcher.log")

    def shown():
        if not os.path.exists(log_path):
            return None
        with open(log_path, encoding="utf-8", errors="replace") as f:
            lines = [line for line in f.read().splitlines() if "shown: We couldn't finish" in line]
        return lines[-1] if lines else None
    message = wait_until(shown, 120)
    check(message, "no error dialog while the install folder was held")
    check("in use by another program" in message,
          f"the dialog's details do not say that a file is in use: {message}")
    check(wait_until(lambda: world.display.find_window("^Something went wrong$"), 60 if world.wine else 20),
          "the error dialog is not on the screen")
    print(f"  shown: {message.split('Details: ', 1)[-1]}")
    launcher.proc.kill()
    launcher.proc.wait()
    check(not os.path.exists(world.record), "the application was started after the failure")
    scanner.stop()

    after = world.install_tree()
    for part in ("runtime/", "app/"):
        check(under(after, part) == under(before, part), f"{part} changed by the failed update")
    check(after.get("installed_version.json") == before.get("installed_version.json"),
          "the installed record changed by the failed update")

    start_remembered(world, account)
    expect_whole_and_clean(world, app)


@with_launcher_log
def repaired_at_start(world):
    """runtime missing, with a whole runtime.new and with only runtime.old: the
    application starts on the repaired runtime, with nothing to update (and no
    runtime downloaded) and when the update of that run is refused (a bad
    runtime-manifest signature)."""
    account = first_install(world, "repair")
    runtime = os.path.join(world.install_dir, "runtime")
    archive = f"{CHANNEL}/runtime/runtime.zip".replace("/", "%2F")

    def downloads():
        return sum(archive in t for t in world.storage_requests())

    manifest = os.path.join(world.channel, "runtime_manifest.json")
    with open(manifest, encoding="utf-8") as f:
        signed = json.load(f)

    def spoil_runtime_manifest():
        # One character of the published signature changed, from the signed
        # manifest each time: changing the served one again could change it back.
        m = dict(signed)
        m["signature"] = signed["signature"][:-1] + ("1" if signed["signature"][-1] == "0" else "0")
        with open(manifest, "w", encoding="utf-8") as f:
            json.dump(m, f)

    check(downloads() == 1, "the storage log does not show the first installation's download")
    for kept, refused in (("runtime.new", False), ("runtime.new", True), ("runtime.old", True)):
        if refused:
            spoil_runtime_manifest()
        before, fetched = files_of(runtime), downloads()
        os.rename(runtime, os.path.join(world.install_dir, kept))
        start_remembered(world, account)
        check(files_of(runtime) == before, f"the runtime restored from {kept} differs")
        check(not os.path.exists(os.path.join(world.install_dir, kept)), f"{kept} was left over")
        check(downloads() == fetched, "the runtime was downloaded again instead of restored")
        print(f"  runtime restored from {kept}; "
              f"{'the refused update' if refused else 'nothing to update:'} started the installed version")
    with open(os.path.join(world.data_dir, "update_security.log"), encoding="utf-8") as f:
        refusals = [line for line in f.read().splitlines() if "INVALID" in line]
    check(len(refusals) == 2, f"the updates were not refused as expected: {refusals}")


# The launcher updating itself. The user's launcher is the older build, in a per-user
# programs folder (under Wine the one its setup installs into); the channel offers
# the build under test as a signed launcher release.

def old_program_name(program):
    folder, name = os.path.split(program)
    stem, ext = os.path.splitext(name)
    return os.path.join(folder, stem + ".old" + ext) if ext else program + ".old"


def uninstall_version(world):
    done = subprocess.run([world.wine.loader, "reg", "query",
                           r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Talvero",
                           "/v", "DisplayVersion"], env=dict(os.environ, **world.wine.env()),
                          capture_output=True, text=True, timeout=120)
    m = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", done.stdout)
    return m.group(1) if m else None


def install_old_launcher(world):
    """The older build where the user has it; its path."""
    if not world.wine:
        if not secret_service_reachable():
            raise Skip("no Secret Service on the session bus (run under tests/support/with-session, "
                       "as scripts/test does)")
        world.use_session_bus = True  # later starts sign in by themselves
    for name in ("talvero_old", "old_version", "new_version"):
        if not getattr(world.args, name):
            raise Skip(f"--{name.replace('_', '-')} is required for the launcher's own update")
    if world.wine and world.args.setup_old:
        env = dict(os.environ, **world.wine.env())
        # The setup requires Windows 10 1809 or later, which this Wine then reports.
        subprocess.run([world.wine.loader, "reg", "add", r"HKCU\Software\Wine", "/v", "Version",
                        "/d", "win10", "/f"], env=env, capture_output=True, timeout=120, check=True)
        done = subprocess.run([world.wine.loader, world.args.setup_old, "/S"], env=env,
                              capture_output=True, timeout=300)
        subprocess.run(["wineserver", "-w"], env=dict(os.environ, **world.wine.env()), timeout=300)
        check(done.returncode == 0, f"the older setup failed: {done.returncode} {done.stderr[-2000:]}")
        program = os.path.join(os.path.dirname(world.wine.appdata), "Local", "Programs", "Talvero",
                               "Talvero.exe")
        check(os.path.isfile(program), f"the older setup installed no {program}")
        version = uninstall_version(world)
        check(version == world.args.old_version,
              f"the uninstall entry shows {version}, expected {world.args.old_version}")
        print(f"  TalveroSetup.exe of {version} installed {world.native(program)}")
    else:
        if world.wine:
            folder = os.path.join(os.path.dirname(world.wine.appdata), "Local", "Programs", "Talvero")
            name = "Talvero.exe"
        else:
            folder, name = os.path.join(world.work, "programs", "Talvero"), "talvero"
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, name)
        shutil.copy2(world.args.talvero_old, program)
        icon = os.path.join(os.path.dirname(world.args.talvero_old), "talvero_logo2.ico")
        if os.path.exists(icon):
            shutil.copy2(icon, folder)
    world.program = program
    return program


def publish_launcher(world, version, build, system=None):
    system = system or ("--windows" if world.wine else "--linux")
    subprocess.run([world.args.publisher, "launcher", "--key", os.path.join(world.work, "publisher_key.pem"),
                    "--out", world.channel, "--version", version, system, build],
                   check=True, capture_output=True, timeout=120)


def launcher_requests(world):
    return [t for t in world.storage_requests() if "launcher" in urllib.parse.unquote(t)]


def security_lines(world):
    text = read_bytes(os.path.join(world.data_dir, "update_security.log")) or b""
    return [line.split("] ", 1)[-1] for line in text.decode("utf-8", "replace").splitlines()]


@with_launcher_log
def self_update(world):
    program = install_old_launcher(world)
    old_bytes, new_bytes = read_bytes(program), read_bytes(world.args.talvero)
    check(old_bytes != new_bytes, "the two builds are the same bytes")
    old_v, new_v = world.args.old_version, world.args.new_version
    publish_launcher(world, new_v, world.args.talvero)

    # The older build signs in, replaces itself and starts the application in the same run.
    account = first_install(world, "selfupdate")
    check(launcher_log_count(world, f"start: Talvero {old_v} ") == 1, "the first start was not the older build")
    check(launcher_log_count(world, f"launcher update: {new_v} in place") == 1,
          "the older build did not put the new one in place")
    check(read_bytes(program) == new_bytes, f"{program} is not the new build")
    check(read_bytes(old_program_name(program)) == old_bytes, "the replaced build was not kept aside")
    log = read_bytes(os.path.join(world.data_dir, "launcher.log")).decode("utf-8", "replace")
    empty = re.search(r"the program's path stood empty for (\d+) µs", log)
    print(f"  {old_v} replaced itself with {new_v}; the program's path stood empty for "
          f"{empty.group(1) if empty else '?'} µs")
    if world.wine and world.args.setup_old:
        version = uninstall_version(world)
        check(version == new_v, f"the uninstall entry shows {version}, expected {new_v}")
        print(f"  the uninstall entry shows {version}")
    check(not [l for l in security_lines(world) if "launcher" in l],
          f"security log: {security_lines(world)}")

    # The next start is the new build: it clears the old one and updates nothing.
    asked = len(launcher_requests(world))
    start_remembered(world, account)
    check(launcher_log_count(world, f"start: Talvero {new_v} ") == 1, "the next start was not the new build")
    check(not os.path.exists(old_program_name(program)), "the replaced build was not removed")
    check(len(launcher_requests(world)) == asked, "the new build asked for a launcher release again")
    check(read_bytes(program) == new_bytes, "the new build did not stay")
    print(f"  the next start ran {new_v}, removed {os.path.basename(old_program_name(program))} "
          "and did not update again")


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


@with_launcher_log
def self_update_refused(world):
    """Every offer the launcher must refuse, each at one start of the older build:
    the older build stays at the program's path byte for byte, the security log
    says why, and the application starts all the same."""
    program = install_old_launcher(world)
    old_bytes = read_bytes(program)
    old_v, new_v = world.args.old_version, world.args.new_version
    manifest = os.path.join(world.channel, "launcher_manifest.json")
    system = "Talvero.exe" if world.wine else "talvero"
    digest_key = "windows_sha256" if world.wine else "linux_sha256"
    key = os.path.join(world.work, "publisher_key.pem")

    def rewrite(path, change):
        with open(path) as f:
            value = json.load(f)
        change(value)
        with open(path, "w") as f:
            json.dump(value, f)

    def resign(change):
        def signed(m):
            m.pop("signature")
            change(m)
            to_sign = os.path.join(world.work, "to_sign.bin")
            with open(to_sign, "wb") as f:
                f.write(canonical(m))
            m["signature"] = subprocess.run([world.args.publisher, "sign", "--key", key, "--in", to_sign],
                                            check=True, capture_output=True, text=True).stdout.strip()
        rewrite(manifest, signed)

    def spoil_signature(m):
        m["signature"] = ("1" if m["signature"][0] == "0" else "0") + m["signature"][1:]

    def tamper_binary():
        with open(os.path.join(world.channel, "launcher", system), "ab") as f:
            f.write(b"x")

    def no_manifest():
        os.remove(manifest)

    refused = " — actualizarea launcher-ului refuzată"
    rows = [
        ("bad signature", lambda: (publish_launcher(world, new_v, world.args.talvero),
                                   rewrite(manifest, spoil_signature)),
         f"bootstrapper: launcher_manifest cu semnătură INVALIDĂ pe {CHANNEL}{refused}"),
        ("tampered binary", lambda: (publish_launcher(world, new_v, world.args.talvero), tamper_binary()),
         f"bootstrapper: launcher refuzat: hash invalid pentru {system}.new: așteptat "),
        ("downgrade", lambda: publish_launcher(world, "0.1", world.args.talvero),
         f"bootstrapper: RETROGRADARE de launcher refuzată pe {CHANNEL}: versiunea semnată 0.1, "
         f"cea care rulează {old_v}"),
        ("hint without manifest", lambda: (publish_launcher(world, new_v, world.args.talvero), no_manifest()),
         f"bootstrapper: launcher_manifest semnat LIPSĂ pe {CHANNEL}{refused}"),
        ("manifest for the other system only",
         lambda: publish_launcher(world, new_v, world.args.talvero, "--linux" if world.wine else "--windows"),
         f"bootstrapper: launcher_manifest fără sha256 complet pentru {system} pe {CHANNEL}{refused}"),
        ("short digest", lambda: (publish_launcher(world, new_v, world.args.talvero),
                                  resign(lambda m: m.update({digest_key: m[digest_key][:32]}))),
         f"bootstrapper: launcher_manifest fără sha256 complet pentru {system} pe {CHANNEL}{refused}"),
        ("same binary under a higher number", lambda: publish_launcher(world, new_v, program), None),
    ]
    account = None
    for name, arrange, line in rows:
        arrange()
        before = len(security_lines(world))
        if account is None:
            account = first_install(world, "selfrefused")
        else:
            start_remembered(world, account)
        check(read_bytes(program) == old_bytes, f"{name}: the program's path no longer holds the older build")
        check(not os.path.exists(program + ".new") and not os.path.exists(old_program_name(program)),
              f"{name}: files left beside the program")
        added = [l for l in security_lines(world)[before:] if "launcher" in l]
        if line is None:
            check(not added, f"{name}: security log {added}")
            check(launcher_log_count(world, "is the running program itself (the same SHA-256)") == 1,
                  f"{name}: launcher.log does not say why nothing was replaced")
        else:
            check(len(added) == 1 and added[0].startswith(line), f"{name}: security log {added}, expected {line}")
        print(f"  {name}: refused, the older build intact, the application started")


SCENARIOS = {
    "sign_in_typed": (sign_in_typed, (1280, 800)),
    "remembered_account": (remembered_account, (1280, 800)),
    "close_while_stalled": (close_while_stalled, (1280, 800)),
    "resume_after_close": (resume_after_close, (1280, 800)),
    "keyboard_order": (keyboard_order, (1280, 800)),
    "scale_200": (scale_200, (1920, 1200)),
    "tampered_refused": (tampered_refused, (1280, 800)),
    "app_running_update": (app_running_update, (1280, 800)),
    "romanian_profile": (romanian_profile, (1280, 800)),
    "scanned_first_install": (scanned_first_install, (1280, 800)),
    "scanned_update": (scanned_update, (1280, 800)),
    "held_too_long": (held_too_long, (1280, 800)),
    "repaired_at_start": (repaired_at_start, (1280, 800)),
    "self_update": (self_update, (1280, 800)),
    "self_update_refused": (self_update_refused, (1280, 800)),
}


def preflight(args):
    """Skips, with the reason, when this build or machine cannot run the test."""
    missing = tools_missing()
    if missing:
        raise Skip("missing tools: " + ", ".join(missing))
    for url in (args.config_identity_url, args.config_token_url, args.config_storage_url):
        if not loopback_http(url):
            raise Skip(f"this build talks to {url}, not to a plain-http loopback service")
    if args.config_public_key.lower() != TEST_PUBLIC_HEX:
        raise Skip("this build's publisher key is not the development test key")
    if not os.path.exists(args.emulator_url_file):
        raise Failed(f"no identity emulator: {args.emulator_url_file} is missing")


def outer(args, argv):
    preflight(args)
    with open(args.emulator_url_file) as f:
        emulator = urllib.parse.urlsplit(f.read().strip())
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix=f"talvero-e2e-{args.scenario}-")
    try:
        if netns.namespaces_available():
            sock = os.path.join(work, "identity.sock")
            bridge = netns.Forwarder(netns.unix_listener(sock),
                                     netns.tcp_connector(emulator.hostname, emulator.port))
            try:
                return netns.run_in_namespace([sys.executable, os.path.abspath(__file__)] + argv +
                                              ["--stage", "inner", "--work", work])
            finally:
                bridge.close()
        print("note: no user namespaces here; using the machine's loopback ports directly")
        return inner(args, work, netns.tcp_connector(emulator.hostname, emulator.port))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# What Wine's heap checks (on for every program the tests run under it) report: a
# free of memory already freed, a write past a block's end. Each is the program's fault.
HEAP_REPORT = re.compile(r"^[0-9a-f]+:(?:err|warn):heap:.*$", re.M)


def expect_sound_heap(work):
    for name in sorted(os.listdir(work)):
        if name.endswith(".log"):
            with open(os.path.join(work, name), errors="replace") as f:
                reports = HEAP_REPORT.findall(f.read())
            check(not reports, f"Wine found the heap misused in {name}: {reports[:3]}")


def inner(args, work, identity_connect):
    run, screen_size = SCENARIOS[args.scenario]
    world = World(args, work, identity_connect, screen_size)
    try:
        try:
            run(world)
        finally:
            world.close()
        if world.wine:
            expect_sound_heap(work)
        return 0
    except Failed as e:
        print(f"FAILED: {e}")
        for name in sorted(os.listdir(work)):
            if name.endswith(".log"):
                with open(os.path.join(work, name), errors="replace") as f:
                    print(f"--- {name}\n{f.read()[-3000:]}")
        return 1
    finally:
        world.close()


def main(argv):
    args = parse_args(argv)
    if args.scenario not in SCENARIOS:
        print(f"unknown scenario {args.scenario}; known: {', '.join(SCENARIOS)}")
        return 2
    try:
        if args.stage == "inner":
            return inner(args, args.work, netns.unix_connector(os.path.join(args.work, "identity.sock")))
        return outer(args, argv)
    except Skip as e:
        print(f"skipped: {e}")
        return SKIP
    except Failed as e:
        print(f"FAILED: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
