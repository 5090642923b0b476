#!/usr/bin/env python3
"""The launcher through its window, timed from its start to the application's start,
on a private X server against the identity emulator and the local storage service
(the machinery of tests/e2e/window, in a network namespace of its own where the
compiled-in loopback ports are free).

    window_bench.py daily|first --runs N --talvero EXE [--other EXE] --publisher EXE
                    --storage-service EXE --emulator-url-file FILE --config-* VALUE ...

daily: a start with nothing to update. The first start signs in by typing (Remember
me) and installs a small channel; every timed start signs in by itself and finds the
installation current, so the figure holds the launcher's 500 ms pause before the
launch. Goal: median <= 0.62 s, no run over 0.8 s.

first: the cold first installation of 2,000 application files (~200 MB) and a
3,000-entry runtime (the sync bench's), the remembered account signing in by itself, the install folder
emptied but for prefs.json before each run; against, in turn, curl --parallel 8 of
the same files + sha256sum -c + curl of the archive + sha256sum + unzip + compileall
-j 0 of the runtime's Lib and of the application. Goal: ratio of medians <= 0.45.
Each side's parts are timed too: the launcher's steps from its log, the pipeline's
commands one by one, so the figures show what lies above the compile and the pause.

With --other the second build runs in turn with the first, A B A B …. KEEP_WORK=1
keeps the work folder (the install folder, the launcher log) for a look afterwards.
The application's start is seen through the published runtime's python.exe: a shell
script that, when the launcher starts the application, creates the file named in
BENCH_STARTED; compiler runs go to the machine's python3.
"""
import sys

sys.dont_write_bytecode = True

import argparse
import base64
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e", "window")
sys.path.insert(0, E2E)

import netns  # noqa: E402
import window_e2e as e2e  # noqa: E402

STANDIN = """#!/bin/sh
# The bench's runtime: compiler runs go to the machine's Python; the application's
# start only leaves its mark.
if [ "$1" = "-m" ]; then exec python3 "$@"; fi
: > "$BENCH_STARTED"
"""


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=("daily", "first"))
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--other")
    p.add_argument("--stage", default="outer")
    p.add_argument("--work")
    args, rest = p.parse_known_args(argv)
    return args, rest


def write_runtime(folder, entries, blob):
    os.makedirs(os.path.join(folder, "Lib"), exist_ok=True)
    for i in range(entries):
        path = os.path.join(folder, "Lib", f"pkg{i % 60}", f"m{i}.py")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(blob(i))
    exe = os.path.join(folder, "python.exe")
    with open(exe, "w") as f:
        f.write(STANDIN)
    os.chmod(exe, 0o755)


def small_channel(work):
    """The test application and a 50-entry runtime."""
    app = os.path.join(work, "src", "app")
    shutil.copytree(os.path.join(E2E, "app"), app)
    write_runtime(os.path.join(work, "src", "runtime"), 50, lambda i: b"x = 1\n" * 100)
    return app, os.path.join(work, "src", "runtime")


def large_channel(work):
    """The sync bench's channel: 2,000 application files of 100 KB and a 3,000-entry
    runtime of 104 KB each, half random bytes (which deflate cannot undo) and half
    text. Few of them are valid Python, so the compiler's share is what reading and
    refusing them costs, as in the runs this row was first measured with."""
    def blob(n):
        half = n // 2
        return os.urandom(half) + (b"def f(x):\n    return x * 2\n" * (half // 28 + 1))[: n - half]

    app = os.path.join(work, "src", "app")
    for i in range(2000):
        path = os.path.join(app, f"pkg{i % 40}", f"mod{i}.py")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(100_000))
    shutil.copy(os.path.join(E2E, "app", "main_user.py"), os.path.join(app, "main_user.py"))
    runtime = os.path.join(work, "src", "runtime")
    write_runtime(runtime, 3000, lambda i: blob(104_000))
    return app, runtime


def start_and_wait(world, program, limit):
    """Seconds from the launcher's start to the application's; the launcher is then
    waited for (its window closes a second later) and must exit 0."""
    marker = os.path.join(world.work, "started")
    if os.path.exists(marker):
        os.remove(marker)
    world.program = program
    t0 = time.monotonic()
    launcher = world.start_launcher({"BENCH_STARTED": marker})
    deadline = t0 + limit
    while not os.path.exists(marker):
        if time.monotonic() > deadline or launcher.proc.poll() is not None:
            raise e2e.Failed(f"the application did not start within {limit} s; "
                             f"the launcher's output:\n{launcher.log()[-3000:]}")
        time.sleep(0.001)
    took = time.monotonic() - t0
    status, _ = launcher.wait_exit(15)
    e2e.check(status == 0, f"the launcher ended with status {status}:\n{launcher.log()[-3000:]}")
    return took


def empty_install(world):
    """The install folder as before a first installation, the remembered account
    kept (prefs.json)."""
    for name in os.listdir(world.install_dir):
        if name == "prefs.json":
            continue
        path = os.path.join(world.install_dir, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def pipeline(world, work):
    """The same delivery by public tools, one after the other; seconds."""
    files = json.load(open(os.path.join(world.channel, "app_manifest.json")))["files"]
    runtime_sha = json.load(open(os.path.join(world.channel, "runtime_manifest.json")))["runtime_sha256"]
    base = f"{world.storage}/v0/b/{world.args.config_bucket}/o/"
    out = os.path.join(work, "curl")
    shutil.rmtree(out, ignore_errors=True)
    cfg, sums = os.path.join(work, "curl.cfg"), os.path.join(work, "sums.txt")
    with open(cfg, "w") as c, open(sums, "w") as s:
        for rel, digest in files.items():
            name = urllib.parse.quote(f"{e2e.CHANNEL}/app/{rel}", safe="")
            c.write(f'url = "{base}{name}?alt=media"\noutput = "{out}/app/{rel}"\n')
            s.write(f"{digest}  {rel}\n")
    token = bench_token(world.args.config_project)
    auth = ["-H", f"Authorization: Bearer {token}"]
    archive = urllib.parse.quote(f"{e2e.CHANNEL}/runtime/runtime.zip", safe="")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    stages = {}
    t0 = time.monotonic()

    def stage(name, *args, **kwargs):
        t = time.monotonic()
        subprocess.run(*args, **kwargs)
        stages[name] = stages.get(name, 0.0) + time.monotonic() - t

    stage("download, app files", ["curl", "-sf", "--create-dirs", "--parallel", "--parallel-max",
                                  "8", *auth, "-K", cfg], check=True, **quiet)
    stage("check, app files", ["sha256sum", "-c", "--quiet", sums], cwd=os.path.join(out, "app"),
          check=True)
    stage("download, runtime", ["curl", "-sf", *auth, "-o", os.path.join(out, "runtime.zip"),
                                f"{base}{archive}?alt=media"], check=True)
    stage("check, runtime", ["sha256sum", "-c", "--quiet"],
          input=f"{runtime_sha}  runtime.zip\n".encode(), cwd=out, check=True)
    stage("unzip", ["unzip", "-q", "runtime.zip", "-d", "runtime"], cwd=out, check=True)
    for target in (os.path.join(out, "runtime", "Lib"), os.path.join(out, "app")):
        stage("compile", ["python3", "-m", "compileall", "-q", "-j", "0", target], **quiet)
    return time.monotonic() - t0, stages


# The launcher log's lines that time the steps of an update run; the moves into place
# follow the end of the application step and are timed from it.
STEP_END = re.compile(r"^\[(?P<at>[^]]+)\] step (?P<step>runtime|app files|precompile|update run): "
                      r"end, (?P<ms>\d+) ms")
OLD_LOG = "launcher.log.1"  # where the launcher log's earlier lines go when it rotates
MOVED = re.compile(r"^\[(?P<at>[^]]+)\] moved \d+ application files into place")


def launcher_steps(world):
    """Seconds per step of the last update run in launcher.log: the runtime, the
    application files (download and check), their commit (flush and moves), the
    precompilation, and the pause from the run's end to the launch."""
    lines = []
    # The log rotates at 1 MiB, so a run's lines may begin in the earlier file.
    for name in (OLD_LOG, "launcher.log"):
        path = os.path.join(world.data_dir, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines += f.read().splitlines()
    start = max(i for i, line in enumerate(lines) if "step update run: start" in line)
    at = lambda text: datetime.datetime.fromisoformat(text)
    steps, app_end, run_end = {}, None, None
    for line in lines[start:]:
        if m := STEP_END.match(line):
            steps[m["step"]] = int(m["ms"]) / 1000
            if m["step"] == "app files":
                app_end = at(m["at"])
            if m["step"] == "update run":
                run_end = at(m["at"])
        elif (m := MOVED.match(line)) and app_end:
            steps["commit, app files"] = (at(m["at"]) - app_end).total_seconds()
        elif "] launch: " in line and run_end:
            steps["pause"] = (at(line[1:line.index("]")]) - run_end).total_seconds()
    return steps


def bench_token(project):
    """An unsigned token of the local identity service's form, valid for an hour."""
    def b(o):
        return base64.urlsafe_b64encode(json.dumps(o).encode()).rstrip(b"=").decode()
    now = int(time.time())
    return (b({"alg": "none", "typ": "JWT"}) + "." +
            b({"iss": f"https://securetoken.google.com/{project}", "aud": project, "sub": "bench",
               "iat": now, "exp": now + 3600}) + ".")


def spread(name, xs):
    print(f"{name:<22} min {min(xs):.3f}  median {statistics.median(xs):.3f}  max {max(xs):.3f} s"
          f"  ({len(xs)} runs)")


def run(bench, rest, work, identity_connect):
    args = e2e.parse_args(["remembered_account", *rest, "--artifacts", work])
    world = e2e.World(args, work, identity_connect)
    try:
        if not e2e.secret_service_reachable():
            raise e2e.Skip("no Secret Service: run under tests/support/with-session")
        world.use_session_bus = True
        world.publish(*(small_channel if bench.mode == "daily" else large_channel)(work))
        programs = [("this", args.talvero)] + ([("other", bench.other)] if bench.other else [])
        if bench.mode == "first":
            programs.append(("public tools", None))

        # The first start: typed, remembered, installed.
        account = world.create_account("bench")
        world.program = args.talvero
        launcher = world.start_launcher({"BENCH_STARTED": os.path.join(work, "started")})
        world.sign_in_by_typing(world.wait_window(launcher), account["email"])
        e2e.check(e2e.wait_until(lambda: os.path.exists(os.path.join(work, "started")), 300),
                  "the first installation did not start the application")
        e2e.check(launcher.wait_exit(15)[0] == 0, "the first start did not end with status 0")

        limit = 10 if bench.mode == "daily" else 300
        times = {name: [] for name, _ in programs}
        stages = {}  # first: each program's parts, timed
        for round_ in range(bench.runs + (2 if bench.mode == "daily" else 0)):
            for name, program in programs:
                if bench.mode == "first" and program:
                    empty_install(world)
                # What the previous run wrote is on the disk before the next one starts,
                # so that no run pays for another's write-back.
                os.sync()
                if program is None:
                    took, parts = pipeline(world, work)
                else:
                    took = start_and_wait(world, program, limit)
                    parts = launcher_steps(world) if bench.mode == "first" else {}
                if bench.mode == "first" or round_ >= 2:  # daily: two warm-up rounds
                    times[name].append(took)
                    for part, seconds in parts.items():
                        stages.setdefault(name, {}).setdefault(part, []).append(seconds)
        for name, _ in programs:
            spread(name, times[name])
            for part, xs in stages.get(name, {}).items():
                spread(f"  {part}", xs)
        if len(programs) > 1:
            last = programs[-1][0]
            print(f"ratio of medians this / {last}: "
                  f"{statistics.median(times['this']) / statistics.median(times[last]):.3f}")
            if bench.other and bench.mode == "first":
                print(f"ratio of medians other / {last}: "
                      f"{statistics.median(times['other']) / statistics.median(times[last]):.3f}")
        return 0
    finally:
        world.close()


def main(argv):
    bench, rest = parse_args(argv)
    try:
        if bench.stage == "inner":
            return run(bench, rest, bench.work,
                       netns.unix_connector(os.path.join(bench.work, "identity.sock")))
        e2e.preflight(e2e.parse_args(["remembered_account", *rest, "--artifacts", "."]))
        emulator_file = rest[rest.index("--emulator-url-file") + 1]
        with open(emulator_file) as f:
            emulator = urllib.parse.urlsplit(f.read().strip())
        work = tempfile.mkdtemp(prefix=f"talvero-window-bench-{bench.mode}-")
        try:
            if not netns.namespaces_available():
                return run(bench, rest, work, netns.tcp_connector(emulator.hostname, emulator.port))
            sock = os.path.join(work, "identity.sock")
            bridge = netns.Forwarder(netns.unix_listener(sock),
                                     netns.tcp_connector(emulator.hostname, emulator.port))
            try:
                return netns.run_in_namespace([sys.executable, os.path.abspath(__file__), *argv,
                                               "--stage", "inner", "--work", work])
            finally:
                bridge.close()
        finally:
            if os.environ.get("KEEP_WORK"):
                print(f"work folder kept: {work}")
            else:
                shutil.rmtree(work, ignore_errors=True)
    except e2e.Skip as e:
        print(f"skipped: {e}")
        return 77
    except e2e.Failed as e:
        print(f"FAILED: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
