#!/usr/bin/env python3
"""TalveroSetup.exe under Wine, each test in a fresh Wine prefix of its own.

    installer_test.py CONFIG.json Class.test

CONFIG (written by CMake) names the installers, the programs they carry, the
versions, the probe (installer_probe.exe, which asks the Windows side) and the
test CA. A prefix is kept for a look when its test fails.
"""
import datetime
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest
import zipfile
from pathlib import Path

CONFIG = {}
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Talvero"
# A guard against a hang of one program under Wine, not a speed goal.
TIMEOUT = 180


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class Prefix:
    """A fresh Wine prefix with its own HOME, without a display."""

    def __init__(self, name):
        self.root = Path(CONFIG["work_dir"]) / name
        self.path = self.root / "prefix"
        home = self.root / "home"
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(WINEPREFIX=str(self.path), WINEDEBUG="-all", HOME=str(home),
                        WINELOADER=CONFIG["wine64"],
                        # No Mono or Gecko installers, no menu entries on the host.
                        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=")
        if self.root.exists():
            self.close()
            shutil.rmtree(self.root)
        home.mkdir(parents=True)
        self.wine("wineboot", "-i", wait_all=True)
        # Wine reports Windows 7 unless told otherwise; the program needs Windows 10.
        self.set_windows_version("win10")

    def set_windows_version(self, name):
        """The Windows version Wine reports to every program, as winecfg sets it."""
        self.wine("reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", name, "/f")
        self.wait()

    def wine(self, *args, check=True, wait_all=False):
        """Runs a program under wine64 and, with wait_all, waits for every process of the prefix."""
        done = subprocess.run([CONFIG["wine64"], *map(str, args)], env=self.env, capture_output=True,
                              text=True, timeout=TIMEOUT)
        if wait_all:
            self.wait()
        if check and done.returncode != 0:
            raise AssertionError(f"{args[0]} {' '.join(map(str, args[1:]))}: exit {done.returncode}\n"
                                 f"{done.stdout}{done.stderr}")
        return done

    def wait(self):
        try:
            subprocess.run([CONFIG["wineserver"], "-w"], env=self.env, timeout=TIMEOUT, check=True)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the prefix's processes did not end within {TIMEOUT} s:\n"
                                 + "\n".join(self.processes())) from None

    def processes(self):
        """The prefix's processes as `pid command`, for a failure's message."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if f"WINEPREFIX={self.path}".encode() not in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                    continue
                command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
            except OSError:
                continue
            out.append(f"{pid} {command.decode(errors='replace').strip()[:120]}")
        return out

    def close(self):
        """Kills the prefix's processes and waits for its server to end, so that the
        next program starts a server of its own."""
        for flag in ("-k", "-w"):
            subprocess.run([CONFIG["wineserver"], flag], env=self.env, timeout=TIMEOUT,
                           capture_output=True)

    def probe(self, *args, check=True):
        done = self.wine(CONFIG["probe"], *args, check=check)
        return done.stdout.strip()

    def folder(self, name):
        return self.probe("folder", name)

    def unix(self, windows_path):
        """The host path of a C: path of this prefix."""
        drive, rest = windows_path.split(":", 1)
        assert drive.upper() == "C", windows_path
        return self.path / "drive_c" / rest.strip("\\").replace("\\", "/")

    def registry(self, key):
        """The values of a registry key as {name: (type, text)}, None when there is no key."""
        done = self.wine("reg", "query", key, check=False)
        if done.returncode != 0:
            return None
        values = {}
        for line in done.stdout.splitlines():
            m = re.match(r"^ {4}(\S+) {4}(REG_\w+) {4}(.*)$", line.rstrip("\r"))
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def shortcut_target(self, lnk):
        return self.probe("shortcut", lnk)


class InstallerTest(unittest.TestCase):
    """A fresh prefix per test and the places the installer and the launcher use."""

    def setUp(self):
        self.prefix = Prefix(f"{type(self).__name__}.{self._testMethodName.removeprefix('test_')}")
        local = self.prefix.folder("local-appdata")
        self.install_dir = local + r"\Programs\Talvero"
        self.exe = self.install_dir + r"\Talvero.exe"
        self.shortcuts = [self.prefix.folder("programs") + r"\Talvero.lnk",
                          self.prefix.folder("desktop") + r"\Talvero.lnk"]
        appdata = self.prefix.folder("appdata")
        self.data_dirs = [appdata + r"\Talvero", appdata + r"\TalveroUser"]

    def tearDown(self):
        self.prefix.close()

    def install(self, setup):
        self.prefix.wine(setup, "/S", wait_all=True)

    def uninstall(self, *extra):
        """Runs what "Apps" runs for a quiet removal: the registered QuietUninstallString."""
        quiet = self.prefix.registry(UNINSTALL_KEY)["QuietUninstallString"][1]
        program, *args = shlex.split(quiet.replace("\\", "/"))
        # The uninstaller runs on from a copy of itself in TEMP: wait for every process.
        self.prefix.wine(program.replace("/", "\\"), *args, *extra, wait_all=True)

    def run_installed_program(self):
        """Starts a program that keeps running from the place of Talvero.exe (a copy of the probe)."""
        shutil.copyfile(CONFIG["probe"], self.prefix.unix(self.exe))
        return self.run_program(self.prefix.unix(self.exe))

    def run_program(self, program, *args):
        """Starts the probe as a program that keeps running; returns once it runs."""
        marker = self.prefix.unix(r"C:\running.marker")
        program = subprocess.Popen([CONFIG["wine64"], program, "run", r"C:\running.marker",
                                    str(TIMEOUT * 1000), *args], env=self.prefix.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(program.kill)
        deadline = time.monotonic() + TIMEOUT
        while not marker.exists():
            self.assertLess(time.monotonic(), deadline, "the program did not start")
            time.sleep(0.2)
        return program

    def seed_data(self):
        """The user's data as the launcher and the application leave it; returns its snapshot."""
        session, install = (self.prefix.unix(d) for d in self.data_dirs)
        files = {
            session / "session.json": b'{"uid": "u1", "email": "ana@example.com"}',
            session / "update_security.log": os.urandom(3000),
            install / "prefs.json": b'{"email": "ana@example.com"}',
            install / "installed_version.json": b'{"runtime_version": "3.12.1", "app_version": "2.0.0"}',
            install / "runtime" / "python.exe": os.urandom(70000),
            install / "runtime" / "Lib" / "os.py": os.urandom(5000),
            install / "app" / "main_user.py": b"print('hello')\r\n",
            install / "app" / ".installed_version.json": b"{}",
        }
        for path, data in files.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        self.prefix.wine(CONFIG["probe"], "credential", "put", "refresh-token-1")
        return self.data_snapshot()

    def data_snapshot(self):
        """Every file and folder of the user's data with its digest, and the remembered sign-in."""
        entries = {}
        for d in self.data_dirs:
            root = self.prefix.unix(d)
            for path in sorted(root.rglob("*")) if root.exists() else []:
                entries[str(path.relative_to(root.parent))] = sha256(path) if path.is_file() else "folder"
        credential = self.prefix.wine(CONFIG["probe"], "credential", "get", check=False)
        entries["credential"] = credential.stdout.strip() if credential.returncode == 0 else None
        return entries

    def assert_installed(self, program, version):
        exe = self.prefix.unix(self.exe)
        self.assertTrue(exe.is_file(), f"{self.exe} is missing")
        self.assertEqual(sha256(exe), sha256(program), "the installed program is not the packaged one")
        folder = self.prefix.unix(self.install_dir)
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "Talvero.exe", "Uninstall.exe",
                          "talvero_logo2.ico"])
        self.assertEqual(sha256(folder / "talvero_logo2.ico"), sha256(CONFIG["icon"]))
        self.assertEqual(sha256(folder / "LICENSE.txt"), sha256(CONFIG["licence"]))
        for lnk in self.shortcuts:
            self.assertTrue(self.prefix.unix(lnk).is_file(), f"{lnk} is missing")
            self.assertEqual(self.prefix.shortcut_target(lnk).lower(), self.exe.lower(), lnk)
        values = self.prefix.registry(UNINSTALL_KEY)
        self.assertIsNotNone(values, "no uninstall registration")
        expected = {
            "DisplayName": ("REG_SZ", "Talvero"),
            "DisplayVersion": ("REG_SZ", version),
            "Publisher": ("REG_SZ", "Talvero"),
            "DisplayIcon": ("REG_SZ", self.exe + ",0"),
            "InstallLocation": ("REG_SZ", self.install_dir),
            "UninstallString": ("REG_SZ", f'"{self.install_dir}\\Uninstall.exe"'),
            "QuietUninstallString": ("REG_SZ", f'"{self.install_dir}\\Uninstall.exe" /S'),
            "URLInfoAbout": ("REG_SZ", CONFIG["website"]),
            "HelpLink": ("REG_SZ", CONFIG["website"]),
        }
        for name, value in expected.items():
            self.assertEqual(values.get(name), value, name)
        # The local date of the install; the day may have turned since.
        kind, date = values.get("InstallDate", (None, None))
        self.assertEqual(kind, "REG_SZ")
        today = datetime.date.today()
        self.assertIn(date, {d.strftime("%Y%m%d") for d in (today, today - datetime.timedelta(days=1))})
        kind, size = values["EstimatedSize"]
        self.assertEqual(kind, "REG_DWORD")
        files_kib = sum(p.stat().st_size for p in folder.iterdir()) // 1024
        self.assertLessEqual(abs(int(size, 16) - files_kib), 3, "EstimatedSize is not the files' size in KiB")

    def assert_removed(self):
        self.assertFalse(self.prefix.unix(self.install_dir).exists(), "the install folder is left")
        for lnk in self.shortcuts:
            self.assertFalse(self.prefix.unix(lnk).exists(), f"{lnk} is left")
        self.assertIsNone(self.prefix.registry(UNINSTALL_KEY), "the uninstall registration is left")


class SilentInstall(InstallerTest):
    def test_FilesShortcutsAndRegistration(self):
        self.install(CONFIG["setup"])
        self.assert_installed(CONFIG["program"], CONFIG["version"])
        for d in self.data_dirs:
            self.assertFalse(self.prefix.unix(d).exists(), f"the installer made {d}")

    def test_ASecondSetupStopsAtOnce(self):
        # The first one (a double click) is in progress: it holds the setup's mutex.
        self.run_program(CONFIG["probe"], "TalveroSetup")
        done = self.prefix.wine(CONFIG["setup"], "/S", check=False)
        self.assertEqual(done.returncode, 2, "the second setup did not stop")
        self.assertFalse(self.prefix.unix(self.install_dir).exists())
        self.assertIsNone(self.prefix.registry(UNINSTALL_KEY))


class OlderWindows(InstallerTest):
    """Windows before 10 version 1809 (Wine's versions below its Windows 10): the setup
    says so and stops before it changes anything."""

    MESSAGE = ("Talvero needs Windows 10 version 1809 or later, or Windows 11. "
               "Update Windows and run the setup again.")

    def assert_nothing_installed(self):
        self.assertFalse(self.prefix.unix(self.install_dir).exists(), "the setup made the install folder")
        self.assertIsNone(self.prefix.registry(UNINSTALL_KEY), "the setup registered an uninstaller")
        for lnk in self.shortcuts:
            self.assertFalse(self.prefix.unix(lnk).exists(), f"the setup made {lnk}")

    def start_display(self):
        """A private X server for the message box (Wine shows none without one)."""
        if shutil.which("Xvfb") is None:
            raise unittest.SkipTest("Xvfb is not installed")
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(write,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.kill)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        self.assertTrue(number, "Xvfb did not start")
        return dict(self.prefix.env, DISPLAY=":" + number)

    def test_SetupRefusesWithItsMessage(self):
        env = self.start_display()
        for version in ("win7", "win81"):
            with self.subTest(version):
                self.prefix.set_windows_version(version)
                setup = subprocess.Popen([CONFIG["wine64"], CONFIG["setup"]], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(setup.kill)
                # Into a file, not a pipe: Wine's own processes, which the probe may
                # start, would hold a pipe open after the probe ends.
                answer = self.prefix.root / f"dialog-{version}.txt"
                with open(answer, "wb") as out:
                    subprocess.run([CONFIG["wine64"], CONFIG["probe"], "dialog", "120000"], env=env,
                                   stdout=out, stderr=subprocess.STDOUT, timeout=TIMEOUT)
                self.assertEqual(answer.read_text(encoding="utf-8", errors="replace").strip(),
                                 self.MESSAGE)
                self.assertEqual(setup.wait(timeout=TIMEOUT), 2, "the setup did not stop")
                # The setup has ended; what is left is Wine's own desktop process for
                # the display, which on a busy machine now and then never ends.
                self.prefix.close()
                done = self.prefix.wine(CONFIG["setup"], "/S", check=False, wait_all=True)
                self.assertEqual(done.returncode, 2, "the silent setup did not stop")
                self.assert_nothing_installed()


class EndToEnd(InstallerTest):
    """The installed program's own run: the Windows end-to-end sign-in and first install,
    the command TALVERO_INSTALLED_PROGRAM_E2E given the installed Talvero.exe."""

    def test_InstalledProgramSignsInAndInstalls(self):
        command = shlex.split(CONFIG["e2e_command"])
        self.assertTrue(command, "TALVERO_INSTALLED_PROGRAM_E2E names no end-to-end command")
        self.install(CONFIG["setup"])
        # The run copies this prefix, with the program where the setup put it.
        self.prefix.wait()
        done = subprocess.run([*command, "--wine-prefix", str(self.prefix.path),
                               "--talvero", str(self.prefix.unix(self.exe))],
                              env=self.prefix.env, timeout=600)
        self.assertEqual(done.returncode, 0, "the end-to-end run of the installed program failed")


class Upgrade(InstallerTest):
    def test_ReplacesTheProgramAndKeepsTheData(self):
        self.assertNotEqual(sha256(CONFIG["older_program"]), sha256(CONFIG["program"]))
        self.install(CONFIG["older_setup"])
        self.assert_installed(CONFIG["older_program"], CONFIG["older_version"])
        before = self.seed_data()
        self.install(CONFIG["setup"])
        self.assert_installed(CONFIG["program"], CONFIG["version"])
        self.assertEqual(self.data_snapshot(), before, "the upgrade changed the user's data")


    def test_WhileTheProgramRunsReplacesItAndTheNextSetupTidiesUp(self):
        self.install(CONFIG["older_setup"])
        before = self.seed_data()
        running = self.run_installed_program()
        self.prefix.wine(CONFIG["setup"], "/S")
        exe = self.prefix.unix(self.exe)
        self.assertEqual(sha256(exe), sha256(CONFIG["program"]), "the new program is not in place")
        self.assertTrue(exe.with_name("Talvero.exe.old").exists(), "the running program was not set aside")
        self.assertEqual(self.prefix.registry(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["version"])
        running.kill()
        self.prefix.wait()
        self.install(CONFIG["setup"])
        self.assert_installed(CONFIG["program"], CONFIG["version"])
        self.assertEqual(self.data_snapshot(), before)


    def test_AFailedWriteKeepsTheInstalledProgram(self):
        self.install(CONFIG["older_setup"])
        before = self.seed_data()
        # The working name cannot be written (as on a full disk): a folder is in its way.
        blocker = self.prefix.unix(self.exe + ".new")
        blocker.mkdir()
        (blocker / "in-the-way").write_bytes(b"x")
        done = self.prefix.wine(CONFIG["setup"], "/S", check=False, wait_all=True)
        self.assertEqual(done.returncode, 2, "the setup did not report the failed write")
        self.assertEqual(sha256(self.prefix.unix(self.exe)), sha256(CONFIG["older_program"]),
                         "the installed program was lost")
        self.assertEqual(self.prefix.registry(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["older_version"])
        self.assertEqual(self.data_snapshot(), before)


class Uninstall(InstallerTest):
    def test_SilentRemovesProgramShortcutsAndRegistrationKeepsData(self):
        self.install(CONFIG["setup"])
        before = self.seed_data()
        self.uninstall()
        self.assert_removed()
        self.assertEqual(self.data_snapshot(), before, "the uninstall changed the user's data")

    def test_RemoveDataDeletesTheUsersData(self):
        self.install(CONFIG["setup"])
        self.seed_data()
        self.uninstall("/REMOVEDATA")
        self.assert_removed()
        self.assertEqual(self.data_snapshot(), {"credential": None})


    def test_WhileTheProgramRunsStopsWithEverythingInPlace(self):
        self.install(CONFIG["setup"])
        before = self.seed_data()
        self.run_installed_program()
        installed = {p.name: sha256(p) for p in self.prefix.unix(self.install_dir).iterdir()}
        # In place (_?=) the uninstaller runs in this process, so its exit status is seen.
        done = self.prefix.wine(self.install_dir + r"\Uninstall.exe", "/S", "_?=" + self.install_dir,
                                check=False)
        self.assertEqual(done.returncode, 2, "the uninstall did not stop")
        self.assertEqual({p.name: sha256(p) for p in self.prefix.unix(self.install_dir).iterdir()}, installed)
        for lnk in self.shortcuts:
            self.assertTrue(self.prefix.unix(lnk).is_file(), f"{lnk} was removed")
        self.assertIsNotNone(self.prefix.registry(UNINSTALL_KEY), "the registration was removed")
        self.assertEqual(self.data_snapshot(), before)


class Display:
    """A virtual X display of its own (Xvfb), for the setup's window."""

    def __init__(self, test):
        if not CONFIG["xvfb"]:
            raise unittest.SkipTest("no Xvfb on this machine")
        read, write = os.pipe()
        self.server = subprocess.Popen([CONFIG["xvfb"], "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                        "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        os.close(write)
        test.addCleanup(self.server.kill)
        with os.fdopen(read) as pipe:
            self.name = ":" + pipe.readline().strip()
        test.assertNotEqual(self.name, ":", "Xvfb did not start")


class InteractiveTest(InstallerTest):
    """The setup's window on a display of its own; the probe reads and clicks it."""

    def start_setup(self, setup, *args):
        self.prefix.env["DISPLAY"] = Display(self).name
        setup_run = subprocess.Popen([CONFIG["wine64"], setup, *args], env=self.prefix.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(setup_run.kill)
        return setup_run

    def window(self, text, button=None):
        """The texts of the window that shows <text>; clicks its control <button> if given."""
        # Into a file, not a pipe: the first program on a display starts Wine's desktop
        # process, which inherits the probe's output and would hold a pipe open.
        answer = self.prefix.root / "window.txt"
        with open(answer, "w") as out:
            done = subprocess.run([CONFIG["wine64"], CONFIG["probe"], "window", text, str((TIMEOUT - 30) * 1000),
                                   *([str(button)] if button else [])], env=self.prefix.env, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=TIMEOUT)
        texts = answer.read_text(errors="replace")
        self.assertEqual(done.returncode, 0, f"no window shows {text!r}: {texts}")
        return texts


IDNO = 7


class Downgrade(InteractiveTest):
    """An older setup (0.9.0.0) over this build's version."""

    def test_SilentIsRefusedWithExitCode2(self):
        self.install(CONFIG["setup"])
        before = self.seed_data()
        done = self.prefix.wine(CONFIG["older_setup"], "/S", check=False, wait_all=True)
        self.assertEqual(done.returncode, 2, "the silent downgrade was not refused")
        self.assert_installed(CONFIG["program"], CONFIG["version"])
        self.assertEqual(self.data_snapshot(), before)

    def test_AllowDowngradeInstallsTheOlderVersion(self):
        self.install(CONFIG["setup"])
        before = self.seed_data()
        self.prefix.wine(CONFIG["older_setup"], "/S", "/ALLOWDOWNGRADE", wait_all=True)
        self.assert_installed(CONFIG["older_program"], CONFIG["older_version"])
        self.assertEqual(self.data_snapshot(), before)

    def test_TheWindowAsksAndNoKeepsTheNewer(self):
        self.install(CONFIG["setup"])
        setup = self.start_setup(CONFIG["older_setup"])
        texts = self.window("newer version", IDNO)
        self.assertIn(f"Talvero {CONFIG['version']} is installed", texts)
        self.assertIn(f"Replace it with the older version {CONFIG['older_version']}?", texts)
        self.assertEqual(setup.wait(timeout=TIMEOUT), 2, "the refused downgrade did not end with exit code 2")
        self.prefix.wait()
        self.assert_installed(CONFIG["program"], CONFIG["version"])


class Licence(InteractiveTest):
    def test_ThePageShowsTheLicence(self):
        self.start_setup(CONFIG["setup"])
        texts = self.window("Talvero - licence terms")
        licence = Path(CONFIG["licence"]).read_text().replace("\r\n", "\n")
        self.assertIn("THIRD-PARTY-NOTICES.txt", texts)
        self.assertIn(licence.splitlines()[-1], texts.replace("\r\n", "\n"))
        self.assertIn("I &Agree", texts)
        self.assertFalse(self.prefix.unix(self.install_dir).exists(), "the setup installed before the licence")


    def test_TheNoticesHoldEachLibrarysDebianCopyright(self):
        self.install(CONFIG["setup"])
        installed = self.prefix.unix(self.install_dir + r"\THIRD-PARTY-NOTICES.txt")
        self.assertEqual(sha256(installed), sha256(CONFIG["notices"]))
        text = installed.read_bytes().decode("utf-8-sig")
        self.assertNotIn("\n", text.replace("\r\n", ""), "a line end that Notepad does not show")
        rule = "=" * 78
        notices = {m["title"].split(": ", 1)[0]: (m["source"], m["body"]) for m in re.finditer(
            rf"{rule}\r\n(?P<title>[^\r\n]*)\r\nDebian source package (?P<source>\S+) \S+ [^\r\n]*\r\n{rule}\r\n"
            rf"(?P<body>.*?)(?=\r\n{rule}\r\n|\Z)", text, re.S)}
        # Each library with its source package, and a licence text only its copyright file has.
        expected = {
            "Qt 6 (Qt Base)": ("qt6-base", "GNU Lesser General Public License"),
            "OpenSSL": ("openssl", "Apache License"),
            "curl": ("curl", "Daniel Stenberg"),
            "libzip": ("libzip", "Dieter Baron"),
            "zlib": ("libz-mingw-w64", "Jean-loup Gailly"),
            "JSON for Modern C++ (nlohmann/json)": ("nlohmann-json3", "Niels Lohmann"),
            "mingw-w64": ("mingw-w64", "winpthreads"),
            "GCC runtime libraries": ("gcc-mingw-w64", "GCC RUNTIME LIBRARY EXCEPTION"),
        }
        self.assertEqual(sorted(notices), sorted(expected))
        for library, (source, licence) in expected.items():
            with self.subTest(library):
                self.assertEqual(notices[library][0], source)
                self.assertTrue(licence.lower() in notices[library][1].lower(), f"{library}: no {licence!r}")


class Shipped(InstallerTest):
    """What a user gets: the stripped program, no place of the build machine in it, and
    version resources of each file's own."""

    def test_TheStrippedProgramWithoutBuildPaths(self):
        self.install(CONFIG["setup"])
        folder = self.prefix.unix(self.install_dir)
        self.assertEqual(sha256(folder / "Talvero.exe"), sha256(CONFIG["program"]))
        names, symbols = pe_sections(folder / "Talvero.exe")
        self.assertEqual([n for n in names if n.startswith(".debug")], [])
        self.assertEqual(symbols, 0, "the shipped program keeps its symbol table")
        self.assertLess(os.path.getsize(folder / "Talvero.exe"), os.path.getsize(CONFIG["unstripped_program"]))
        needles = {}
        for path in CONFIG["build_paths"]:
            for form in {path, path.replace("/", "\\")}:
                needles[form.encode()] = path
                needles[form.encode("utf-16-le")] = path + " (UTF-16)"
        for shipped in [CONFIG["setup"], *sorted(folder.iterdir())]:
            data = Path(shipped).read_bytes()
            for needle, what in needles.items():
                self.assertFalse(needle in data, f"{Path(shipped).name} names {what}")

    def test_VersionResourcesOfTheirOwn(self):
        self.install(CONFIG["setup"])
        expected = {
            "Talvero.exe": {"FileDescription": "Talvero — work process automation", "OriginalFilename": "Talvero.exe"},
            "Uninstall.exe": {"FileDescription": "Talvero Uninstall", "OriginalFilename": "Uninstall.exe",
                              "InternalName": "Uninstall"},
        }
        files = {name: self.install_dir + "\\" + name for name in expected}
        files["TalveroSetup.exe"] = "Z:" + CONFIG["setup"].replace("/", "\\")
        expected["TalveroSetup.exe"] = {"FileDescription": "Talvero Setup", "OriginalFilename": "TalveroSetup.exe"}
        for name, strings in expected.items():
            strings.update(CompanyName="Talvero", ProductName="Talvero", LegalCopyright="Copyright © Talvero. All rights reserved.")
            for key, value in strings.items():
                with self.subTest(file=name, key=key):
                    self.assertEqual(self.prefix.probe("version", files[name], key), value)
        self.assertIn(CONFIG["version"], self.prefix.probe("version", files["Uninstall.exe"], "FileVersion"))

    def test_DistHoldsWhatTheSetupShips(self):
        dist = Path(CONFIG["dist_dir"])
        expected = ["Talvero.exe", "TalveroSetup.exe", "talvero_logo2.ico",
                    f"Talvero-{CONFIG['version']}-relink.zip"]
        self.assertEqual(sorted(p.name for p in dist.iterdir()), sorted(expected))
        self.assertEqual(sha256(dist / "Talvero.exe"), sha256(CONFIG["build_program"]))
        self.assertEqual(sha256(dist / "TalveroSetup.exe"), sha256(CONFIG["build_setup"]))
        names, symbols = pe_sections(dist / "Talvero.exe")
        self.assertEqual(([n for n in names if n.startswith(".debug")], symbols), ([], 0))

    def setUp(self):
        if self._testMethodName != "test_DistHoldsWhatTheSetupShips":
            super().setUp()

    def tearDown(self):
        if self._testMethodName != "test_DistHoldsWhatTheSetupShips":
            super().tearDown()


class Relink(unittest.TestCase):
    """The LGPL's relink archive: its recipe, run with the build's own Qt, links the shipped program."""

    def test_TheRecipeRelinksTheShippedProgram(self):
        work = Path(CONFIG["work_dir"]) / "relink"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        with zipfile.ZipFile(CONFIG["relink_zip"]) as archive:
            names = archive.namelist()
            archive.extractall(work)
            for name in names:
                data = archive.read(name)
                for path in CONFIG["build_paths"]:
                    self.assertFalse(path.encode() in data, f"{name} names {path}")
        recipe = work / f"Talvero-{CONFIG['version']}-relink" / "relink.sh"
        recipe.chmod(0o755)
        subprocess.run([str(recipe)], env=dict(os.environ, QT=CONFIG["qt_prefix"]), check=True, timeout=TIMEOUT)
        relinked = work / "relinked.exe"
        subprocess.run([CONFIG["strip"], "--strip-all", "-o", str(relinked), str(recipe.with_name("Talvero.exe"))],
                       check=True)
        shipped = work / "shipped.exe"
        shutil.copyfile(CONFIG["build_program"], shipped)
        if CONFIG["product_signed"]:
            subprocess.run([CONFIG["osslsigncode"], "remove-signature", "-in", str(CONFIG["build_program"]),
                            "-out", str(shipped)], check=True, capture_output=True)
        self.assertEqual(without_link_time(relinked), without_link_time(shipped),
                         "the relinked program differs from the shipped one")
        shutil.rmtree(work)


def without_link_time(path):
    """A PE file's bytes with its link times (file header, export directory) and checksum zeroed."""
    data = bytearray(Path(path).read_bytes())
    pe = int.from_bytes(data[0x3C:0x40], "little")
    data[pe + 8:pe + 12] = bytes(4)
    optional = pe + 24
    data[optional + 64:optional + 68] = bytes(4)
    export_rva = int.from_bytes(data[optional + 112:optional + 116], "little")  # PE32+ data directory 0
    count = int.from_bytes(data[pe + 6:pe + 8], "little")
    table = optional + int.from_bytes(data[pe + 20:pe + 22], "little")
    for i in range(count):
        entry = table + 40 * i
        size, rva, raw = (int.from_bytes(data[entry + o:entry + o + 4], "little") for o in (8, 12, 20))
        if export_rva and rva <= export_rva < rva + size:
            at = raw + export_rva - rva + 4
            data[at:at + 4] = bytes(4)
    return bytes(data)


def pe_sections(path):
    """The names of a PE file's sections (long names read from the string table) and its
    number of COFF symbols."""
    data = Path(path).read_bytes()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    assert data[pe:pe + 4] == b"PE\0\0", f"{path} is not a PE file"
    count = int.from_bytes(data[pe + 6:pe + 8], "little")
    symbols_at = int.from_bytes(data[pe + 12:pe + 16], "little")
    symbols = int.from_bytes(data[pe + 16:pe + 20], "little")
    optional = int.from_bytes(data[pe + 20:pe + 22], "little")
    table = pe + 24 + optional
    names = []
    for i in range(count):
        name = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode()
        if name.startswith("/"):
            at = symbols_at + 18 * symbols + int(name[1:])
            name = data[at:data.index(b"\0", at)].decode()
        names.append(name)
    return names, symbols


class Signatures(unittest.TestCase):
    """Every signed file: this build's (PKCS#12, time-stamped by the local authority) and the
    older one's (a PEM pair, by the opt-out without a time-stamp)."""

    SIGNED = ("program", "uninstaller", "setup", "older_program", "older_uninstaller", "older_setup")

    def verify(self, path):
        return subprocess.run([CONFIG["osslsigncode"], "verify", "-CAfile", CONFIG["ca"], "-TSA-CAfile", CONFIG["ca"],
                               "-in", str(path)], capture_output=True, text=True, timeout=TIMEOUT)

    def test_EveryFileVerifiesAndAChangedByteFails(self):
        work = Path(CONFIG["work_dir"]) / "signatures"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        for key in self.SIGNED:
            with self.subTest(key):
                done = self.verify(CONFIG[key])
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("Subject: /CN=Talvero Test Signer/O=Talvero", done.stdout)
                self.assertIn("Signature verification: ok", done.stdout)
                changed = bytearray(Path(CONFIG[key]).read_bytes())
                changed[len(changed) // 2] ^= 0x01
                copy = work / f"{key}.exe"
                copy.write_bytes(changed)
                self.assertNotEqual(self.verify(copy).returncode, 0, f"{key}: a changed byte still verifies")
        if not CONFIG["product_signed"]:
            done = self.verify(CONFIG["unsigned_setup"])
            self.assertNotEqual(done.returncode, 0, "the build without a certificate made a signed setup")
        shutil.rmtree(work)

    def test_TimeStampedUnlessOptedOut(self):
        for key in self.SIGNED:
            with self.subTest(key):
                done = self.verify(CONFIG[key])
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                if key.startswith("older_"):
                    self.assertNotIn("Timestamp time:", done.stdout)
                else:
                    self.assertIn("Subject: /CN=Talvero Test Time-Stamp Authority/O=Talvero", done.stdout)
                    self.assertIn("Timestamp Server Signature verification: ok", done.stdout)
                    self.assertRegex(done.stdout, r"Timestamp time: \w+ +\d+ [\d:]+ \d{4} GMT")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    CONFIG.update(json.loads(Path(sys.argv[1]).read_text()))
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[2].replace(".", ".test_", 1),
                                                         sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        sys.exit(77)  # CTest's SKIP_RETURN_CODE
    shutil.rmtree(Path(CONFIG["work_dir"]) / sys.argv[2], ignore_errors=True)


if __name__ == "__main__":
    main()
