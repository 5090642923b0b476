#!/usr/bin/env python3
"""The README's release steps, tried as written: its configure command of the
release preset, with real-looking values, succeeds; with each development, test
or demo value in place of one of them it fails, naming the value.

    release_test.py CONFIG.json Class.test

Each configure runs in a fresh build folder of its own under the work folder.
"""
import json
import os
import re
import secrets
import shutil
import string
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

CONFIG = {}
# A guard against a hang of CMake, not a speed goal.
TIMEOUT = 300


def readme_release_steps():
    """The README's "For a release" block, continuation lines joined: one command a line."""
    text = (Path(CONFIG["source_dir"]) / "README.md").read_text()
    section = text.split("### For a release", 1)[1]
    block = []
    for line in section.splitlines()[1:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            break
    return re.sub(r" *\\\n\s*", " ", "\n".join(block)).splitlines()


def real_looking_values():
    """Values a real deployment could have: a fresh key, a random API key, https hosts."""
    key = subprocess.run("openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER",
                         shell=True, capture_output=True, check=True).stdout[-32:].hex()
    alphabet = string.ascii_letters + string.digits + "-_"
    certs = Path(CONFIG["cert_dir"])
    return {
        "TALVERO_PROJECT_ID": "talvero-prod-" + secrets.token_hex(3),
        "TALVERO_FIREBASE_WEB_API_KEY": "AIzaSy" + "".join(secrets.choice(alphabet) for _ in range(33)),
        "TALVERO_WEBSITE_URL": "https://talvero.ro",
        "TALVERO_PUBLIC_KEY_HEX": key,
        "TALVERO_SIGN_PKCS12": str(certs / "signer.p12"),
        "TALVERO_SIGN_PASSWORD_FILE": str(certs / "password"),
        "TALVERO_SIGN_TIMESTAMP_URL": "http://timestamp.digicert.com",
    }


class Release(unittest.TestCase):
    def setUp(self):
        self.work = Path(CONFIG["work_dir"]) / "release"
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        commands = readme_release_steps()
        self.assertIn("cmake --build --preset release", commands)
        self.assertIn("osslsigncode verify -in build/release/dist/TalveroSetup.exe", commands)
        configure = [c for c in commands if c.startswith("cmake --preset release ")]
        self.assertEqual(len(configure), 1, commands)
        # Each -DNAME=<value>: the placeholders are what a publisher fills in.
        self.settings = re.findall(r"(?:^| )-D([A-Z0-9_]+)=", configure[0])
        self.assertEqual(re.sub(r" -D[A-Z0-9_]+=(<[^>]*>|\S+)", "", configure[0]), "cmake --preset release",
                         "the README's configure step holds more than the preset and its values")
        self.values = real_looking_values()
        self.env = dict(os.environ, TALVERO_WINDOWS_DEPS=CONFIG["windows_deps"])

    def configure(self, name, changes):
        """Runs the README's configure with the real-looking values, changed by <changes>
        (a value of None leaves the setting out). Returns (exit status, output)."""
        values = {**{s: self.values[s] for s in self.settings}, **changes}
        args = [f"-D{s}={v}" for s, v in values.items() if v is not None]
        done = subprocess.run(["cmake", "--preset", "release", "-B", str(self.work / name), *args],
                              cwd=CONFIG["source_dir"], env=self.env, capture_output=True, text=True,
                              timeout=TIMEOUT)
        return done.returncode, done.stdout + done.stderr

    def test_TheReadmeStepsWithRealValuesConfigure(self):
        self.assertEqual(sorted(self.settings), sorted(self.values),
                         "the README's release step does not give every value a release needs")
        status, output = self.configure("real", {})
        self.assertEqual(status, 0, output)
        self.assertIn("talvero_setup: Talvero.exe, Uninstall.exe and TalveroSetup.exe are signed", output)
        header = (self.work / "real" / "talvero_config" / "include" / "talvero_config" / "talvero_config.h").read_text()
        self.assertIn(self.values["TALVERO_PUBLIC_KEY_HEX"], header)
        self.assertIn('R"tv(https://identitytoolkit.googleapis.com)tv"', header)

    def test_EachForbiddenValueFailsNamingIt(self):
        rfc8032 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
        cases = [
            ("TALVERO_PUBLIC_KEY_HEX", rfc8032, rfc8032),
            ("TALVERO_PUBLIC_KEY_HEX", rfc8032.upper(), rfc8032.upper()),
            # RFC 8032's test 3, and a key of the tests' vectors.
            ("TALVERO_PUBLIC_KEY_HEX", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "fc51cd8e"),
            ("TALVERO_PUBLIC_KEY_HEX", CONFIG["test_key"], "tests/"),
            ("TALVERO_FIREBASE_WEB_API_KEY", "AIzaSyTalveroLocalDevKey-00000000000000", "of the project's tests or demo"),
            ("TALVERO_PROJECT_ID", "demo-talvero", "'demo-talvero' is a demo project"),
            ("TALVERO_IDENTITY_TOOLKIT_URL", "http://127.0.0.1:9099/identitytoolkit.googleapis.com", "127.0.0.1:9099"),
            ("TALVERO_SECURE_TOKEN_URL", "https://localhost:9099/securetoken.googleapis.com", "is a loopback address"),
            ("TALVERO_STORAGE_URL", "https://127.0.0.2:9199", "is a loopback address"),
            ("TALVERO_STORAGE_URL", "http://storage.talvero.ro", "plain http"),
            ("TALVERO_WEBSITE_URL", "https://talvero.example", "'https://talvero.example' is a name reserved"),
            ("TALVERO_WEBSITE_URL", "http://talvero.ro", "plain http"),
            ("TALVERO_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", "system's certificate store only"),
            ("TALVERO_SIGN_PKCS12", None, "a release is signed"),
            ("TALVERO_SIGN_TIMESTAMP_URL", None, "is required when signing"),
        ]
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda c: self.configure(f"case{c[0]}", {c[1][0]: c[1][1]}), enumerate(cases)))
        for (setting, value, named), (status, output) in zip(cases, results):
            with self.subTest(setting=setting, value=value):
                self.assertNotEqual(status, 0, f"configure took {setting}={value}")
                self.assertIn(f"{setting}:", output)
                self.assertIn(named, output)
                if value is not None and setting != "TALVERO_SIGN_PKCS12":
                    self.assertIn(value, output)

    def test_TheTimeStampOptOutIsExplicit(self):
        status, output = self.configure("opt-out", {"TALVERO_SIGN_TIMESTAMP_URL": None,
                                                    "TALVERO_SIGN_WITHOUT_TIMESTAMP": "ON"})
        self.assertEqual(status, 0, output)
        status, output = self.configure("both", {"TALVERO_SIGN_WITHOUT_TIMESTAMP": "ON"})
        self.assertNotEqual(status, 0)
        self.assertIn("TALVERO_SIGN_WITHOUT_TIMESTAMP: is ON while TALVERO_SIGN_TIMESTAMP_URL", output)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    CONFIG.update(json.loads(Path(sys.argv[1]).read_text()))
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[2].replace(".", ".test_", 1),
                                                         sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    shutil.rmtree(Path(CONFIG["work_dir"]) / "release", ignore_errors=True)


if __name__ == "__main__":
    main()
