#!/usr/bin/env python3
"""The publisher's upload plan, run as the bash script it is, with a stand-in
gcloud on PATH that records each call; on channel folders made by the publisher.

    upload_plan_test.py PUBLISHER WORK_DIR Class.test
"""
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

PUBLISHER = ""
WORK = Path()
BUCKET = "talvero-prod.firebasestorage.app"
PREFIX = "talvero-user"
BASE = f"gs://{BUCKET}/{PREFIX}/"
NO_CACHE = "--cache-control=no-cache"
MANIFESTS = {"app_manifest.json", "runtime_manifest.json"}

STANDIN = """#!/usr/bin/env bash
# gcloud stand-in: one line per call, its arguments separated by tabs.
(IFS=$'\\t'; echo "$*") >> "$GCLOUD_LOG"
"""


class Plan(unittest.TestCase):
    def setUp(self):
        self.work = WORK / self.id().split(".", 1)[1]
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        self.key = self.work / "keys" / "private_key.pem"
        subprocess.run([PUBLISHER, "keygen", "--out", str(self.key.parent)], check=True, capture_output=True)
        bin_dir = self.work / "bin"
        bin_dir.mkdir()
        (bin_dir / "gcloud").write_text(STANDIN)
        (bin_dir / "gcloud").chmod(0o755)
        self.log = self.work / "gcloud.log"
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", GCLOUD_LOG=str(self.log))

    def release(self, name, app_files):
        """A channel folder published from an application of these files."""
        app, runtime = self.work / name / "app-src", self.work / name / "runtime-src"
        for rel, text in app_files.items():
            (app / rel).parent.mkdir(parents=True, exist_ok=True)
            (app / rel).write_text(text)
        runtime.mkdir(parents=True)
        (runtime / "python.exe").write_bytes(os.urandom(2000))
        out = self.work / name / "channel"
        subprocess.run([PUBLISHER, "publish", "--key", str(self.key), "--app", str(app), "--runtime", str(runtime),
                        "--out", str(out)], check=True, capture_output=True)
        return out

    def plan(self, channel, *extra, check=True):
        return subprocess.run([PUBLISHER, "plan", "--channel", str(channel), "--bucket", BUCKET, "--prefix", PREFIX,
                               *map(str, extra)], capture_output=True, text=True, check=check)

    def run_plan(self, channel, *extra):
        """The calls the plan makes, in order, as argument lists."""
        script = self.work / "plan.sh"
        script.write_text(self.plan(channel, *extra).stdout)
        self.log.unlink(missing_ok=True)
        subprocess.run(["bash", str(script)], env=self.env, check=True, cwd=self.work)
        return [line.split("\t") for line in self.log.read_text().splitlines()]

    @staticmethod
    def objects(channel):
        return {p.relative_to(channel).as_posix() for p in channel.rglob("*") if p.is_file()}

    def test_ContentThenManifestsThenVersionLast(self):
        plain = self.release("r1", {"main_user.py": "print(1)\n", "pkg/it's here.py": "x\n", "pkg/b.py": "y\n"})
        # A channel with a launcher release: its programs are content, its manifest a manifest.
        with_launcher = self.release("r2", {"main_user.py": "print(2)\n"})
        program = self.work / "Talvero.exe"
        program.write_bytes(os.urandom(3000))
        subprocess.run([PUBLISHER, "launcher", "--key", str(self.key), "--out", str(with_launcher),
                        "--version", "1.2", "--windows", str(program)], check=True, capture_output=True)
        for channel, manifests_of, expected in (
                (plain, MANIFESTS, ["app/pkg/it's here.py", "runtime/runtime.zip"]),
                (with_launcher, MANIFESTS | {"launcher_manifest.json"}, ["launcher/Talvero.exe"])):
            with self.subTest(channel=channel.parent.name):
                self.log.unlink(missing_ok=True)
                calls = self.run_plan(channel)
                uploads = {}
                for i, call in enumerate(calls):
                    self.assertEqual(call[:2], ["storage", "cp"], call)
                    local, remote = call[-2:]
                    self.assertTrue(remote.startswith(BASE), remote)
                    name = remote[len(BASE):]
                    self.assertNotIn(name, uploads, f"{name} uploaded twice")
                    self.assertEqual(Path(local).resolve(), (channel / name).resolve(), "uploaded from the wrong file")
                    cache = NO_CACHE in call
                    self.assertEqual(cache, name in manifests_of | {"version.json"}, f"{name}: Cache-Control")
                    uploads[name] = i
                self.assertEqual(set(uploads), self.objects(channel), "the plan does not upload the channel folder")
                content = [i for name, i in uploads.items() if name not in manifests_of | {"version.json"}]
                manifests = [uploads[name] for name in manifests_of]
                for name in expected:
                    self.assertIn(name, uploads)
                self.assertLess(max(content), min(manifests), "a manifest goes up before the content it signs")
                self.assertEqual(uploads["version.json"], len(calls) - 1, "version.json is not the last step")

    def test_StaleObjectsGoOnlyAfterALaterRelease(self):
        older = self.release("r1", {"main_user.py": "1\n", "gone_in_r2.py": "a\n", "kept.py": "k\n"})
        previous = self.release("r2", {"main_user.py": "2\n", "gone_in_r3.py": "b\n", "kept.py": "k\n"})
        current = self.release("r3", {"main_user.py": "3\n", "kept.py": "k\n"})
        # Published alone, nothing is removed: r2's objects may still be in use.
        self.assertEqual([c for c in self.run_plan(current) if c[1] != "cp"], [])
        calls = self.run_plan(current, "--previous", previous, "--older", older)
        version = next(i for i, c in enumerate(calls) if c[-1] == BASE + "version.json")
        removed = [c for c in calls if c[1] == "rm"]
        self.assertEqual(removed, [["storage", "rm", BASE + "app/gone_in_r2.py"]])
        self.assertTrue(all(calls.index(c) > version for c in removed), "an object is removed before version.json")

    def test_RefusesWhatIsNotAChannelFolder(self):
        channel = self.release("r1", {"main_user.py": "1\n"})
        (channel / "version.json").unlink()
        done = self.plan(channel, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not a channel folder: no version.json", done.stderr)
        self.assertEqual(done.stdout, "", "a plan was printed for a broken folder")
        for bucket in ("gs://x", "Talvero", "a b"):
            with self.subTest(bucket=bucket):
                done = subprocess.run([PUBLISHER, "plan", "--channel", str(channel), "--bucket", bucket,
                                       "--prefix", PREFIX], capture_output=True, text=True)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("is not a bucket name", done.stderr)
        done = subprocess.run([PUBLISHER, "plan", "--channel", str(channel), "--bucket", BUCKET, "--prefix", PREFIX,
                               "--previous", str(channel)], capture_output=True, text=True)
        self.assertEqual(done.returncode, 2, "--previous without --older was taken")


def main():
    global PUBLISHER, WORK
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    PUBLISHER, WORK = sys.argv[1], Path(sys.argv[2])
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[3].replace(".", ".test_", 1),
                                                         sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
