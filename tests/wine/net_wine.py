#!/usr/bin/env python3
"""The launcher's HTTP client as a Windows program under Wine (talvero_fetch.exe),
against real servers on the Linux side: the local storage service over https with
a CA of its own (Schannel trusting the deployment's extra CA bundle), and tinyproxy
as the user's system proxy, set where Windows keeps it (the per-user connection
settings in the registry of a private Wine prefix): a manual proxy, an auto-config
script (PAC) served by a local server, and automatic detection (WPAD) on or off.

    net_wine.py --fetch EXE --storage-service EXE --wine-prefix TEMPLATE

Exit status 0 passed, 1 failed, 77 skipped (tinyproxy missing).
"""
import sys

sys.dont_write_bytecode = True

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

# What Wine's heap checks print: a free of freed memory, a write past a block's end.
HEAP_REPORT = re.compile(r"^[0-9a-f]+:(?:err|warn):heap:.*$", re.M)
SKIP = 77
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


class Failed(AssertionError):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Services:
    def __init__(self, args, work):
        self.args, self.work, self.procs = args, work, []
        root = os.path.join(work, "bucket")
        os.makedirs(root)
        with open(os.path.join(root, "o.txt"), "w") as f:
            f.write("x")
        self.trusted_ca = os.path.join(work, "trusted-ca.pem")
        self.https = self.storage(root, "https-trusted", ["--https", "--ca-out", self.trusted_ca,
                                                          "--cert-names", "localhost"])
        self.https_other = self.storage(root, "https-other", ["--https", "--ca-out",
                                                              os.path.join(work, "other-ca.pem"),
                                                              "--cert-names", "localhost"])
        self.http = self.storage(root, "http", [])
        self.proxy_log = os.path.join(work, "proxy", "tinyproxy.log")
        self.proxy_port = self.tinyproxy()

    def storage(self, root, name, extra):
        port = free_port()
        log_path = os.path.join(self.work, name + ".log")
        log = open(log_path, "wb")
        proc = subprocess.Popen([self.args.storage_service, "--root", root, "--port", str(port)] + extra,
                                stdout=log, stderr=subprocess.STDOUT)
        self.procs.append((proc, log))

        def listening():
            with open(log_path, "rb") as f:
                return b"listening" in f.read()
        if not wait_for(lambda: listening() or proc.poll() is not None, 15) or proc.poll() is not None:
            raise RuntimeError(f"the storage service {name} did not start")
        return port

    def tinyproxy(self):
        port = free_port()
        folder = os.path.dirname(self.proxy_log)
        os.makedirs(folder)
        # tinyproxy started as root writes its log as nobody.
        os.chmod(self.work, 0o711)
        os.chmod(folder, 0o777)
        conf = os.path.join(folder, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{self.proxy_log}\"\n"
                    "LogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n")
            if os.geteuid() == 0:
                f.write("User nobody\nGroup nogroup\n")
        log = open(os.path.join(self.work, "tinyproxy.out"), "wb")
        proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=log, stderr=subprocess.STDOUT)
        self.procs.append((proc, log))

        def accepting():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                return False
        if not wait_for(lambda: accepting() or proc.poll() is not None, 15) or proc.poll() is not None:
            raise RuntimeError("tinyproxy did not start")
        return port

    def proxied(self):
        """The requests tinyproxy has logged so far."""
        if not os.path.exists(self.proxy_log):
            return []
        with open(self.proxy_log, errors="replace") as f:
            return [line for line in f if "Request (file descriptor" in line]

    def close(self):
        for proc, log in self.procs:
            proc.kill()
            proc.wait()
            log.close()


class ScriptServer:
    """Auto-config scripts over http: /proxy.pac sends 127.0.0.1 through the proxy
    and localhost direct, /all.pac sends everything through it, /direct.pac nothing,
    and /trickle.pac never ends, one byte of comment every half second."""

    def __init__(self, proxy):
        scripts = {
            "/proxy.pac": 'function FindProxyForURL(url, host) {\n'
                          '  if (host == "127.0.0.1") return "PROXY %s";\n'
                          '  return "DIRECT";\n}\n' % proxy,
            "/all.pac": 'function FindProxyForURL(url, host) { return "PROXY %s"; }\n' % proxy,
            "/direct.pac": 'function FindProxyForURL(url, host) { return "DIRECT"; }\n',
        }
        self.asked = []
        self.closing = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.asked.append(self.path)
                if self.path == "/trickle.pac":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                    self.end_headers()
                    self.wfile.write(b"//")
                    try:
                        while not server.closing.wait(0.5):
                            self.wfile.write(b"x")
                            self.wfile.flush()
                    except OSError:
                        pass
                    return
                body = scripts.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ns-proxy-autoconfig")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.closing.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class Wine:
    def __init__(self, template, work):
        self.prefix = os.path.join(work, "wineprefix")
        shutil.copytree(template, self.prefix, symlinks=True)
        self.loader = shutil.which("wine64") or "/usr/lib/wine/wine64"
        # Quiet but for Wine's heap checks: what they report of this client fails the test.
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all,warn+heap",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINELOADER=self.loader)
        for name in list(self.env):
            if name.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
                del self.env[name]
        self.env.pop("DISPLAY", None)
        self.heap_reports = []  # what the heap checks said of each run of the client

    def run(self, *cmd, env=None, heap_checked=True):
        """Runs a program of the prefix; for the client (talvero_*.exe), what Wine's
        heap checks report is kept, unless heap_checked is False: Wine 8's own
        auto-config path misuses the heap (its script engine frees into the wrong
        heap, and WinHttpGetProxyForUrl hands out malloc'd texts where Windows gives
        GlobalAlloc'd ones, which the client frees as Windows says)."""
        out = subprocess.run([self.loader] + list(cmd), env=dict(self.env, **(env or {})),
                             capture_output=True, text=True, timeout=60)
        reports = HEAP_REPORT.findall(out.stderr)
        if reports and heap_checked and os.path.basename(cmd[0]).startswith("talvero_"):
            self.heap_reports.append(f"{' '.join(cmd[1:3])}: {reports[:2]}")
        return out

    def set_proxy(self, proxy=None, bypass="", script=None, detect=False):
        """The per-user connection settings as Windows stores them: flags (1 direct,
        2 manual proxy, 4 auto-config script, 8 automatic detection), then the proxy,
        bypass and script address texts, each after its length."""
        flags = 1 | (2 if proxy else 0) | (4 if script else 0) | (8 if detect else 0)
        p, b, s = (proxy or "").encode(), bypass.encode(), (script or "").encode()
        blob = (struct.pack("<III", 0x46, 1, flags) + struct.pack("<I", len(p)) + p +
                struct.pack("<I", len(b)) + b + struct.pack("<I", len(s)) + s + bytes(32))
        out = self.run("reg", "add", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/t",
                       "REG_BINARY", "/d", blob.hex(), "/f")
        if out.returncode != 0:
            raise RuntimeError(f"reg add failed: {out.stdout}{out.stderr}")

    def trust_root(self, pem_file):
        """Adds the PEM certificate to the current user's ROOT store as Windows keeps
        it: a registry key named by its SHA-1, whose Blob holds the certificate as
        property 32 (id, 1, length, DER bytes)."""
        with open(pem_file) as f:
            body = f.read().split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
        der = base64.b64decode("".join(body.split()))
        key = r"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates" + "\\" + \
            hashlib.sha1(der).hexdigest().upper()
        blob = struct.pack("<III", 32, 1, len(der)) + der
        out = self.run("reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f")
        if out.returncode != 0:
            raise RuntimeError(f"reg add failed: {out.stdout}{out.stderr}")

    def native(self, path):
        return "Z:" + path.replace("/", "\\")

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=30)


def id_token(project):
    """An ID token as the local identity service issues them: an unsigned JWT."""
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    now = int(time.time())
    return ".".join([part({"alg": "none", "typ": "JWT"}),
                     part({"iss": "https://securetoken.google.com/" + project, "aud": project,
                           "sub": "wine-net-user", "iat": now, "exp": now + 3600}), ""])


def long_path_download(args, wine, services, work):
    """An application file whose destination passes 300 characters (Windows' limit
    is 260) is downloaded through the storage client: the folders are made, the
    .part file written and renamed into place."""
    wine.set_proxy(None)
    deep = os.path.join(work, "install", "app.staging", *(["pachet_" + "d" * 40] * 5))
    dest = os.path.join(deep, "modul_cu_un_nume_lung_" + "f" * 20 + ".py")
    native = wine.native(dest)
    if len(native) < 300:
        return [f"the long path case made a path of only {len(native)} characters"]
    url = (f"http://127.0.0.1:{services.http}/v0/b/demo-talvero.firebasestorage.app/o/o.txt"
           "?alt=media")
    out = wine.run(args.fetch, "--download", url, native, hashlib.sha256(b"x").hexdigest(),
                   id_token("demo-talvero"))
    text = out.stdout.strip()
    problems = []
    if out.returncode != 0 or not text.startswith("saved"):
        problems.append(f"download into a path of {len(native)} characters: got {text!r} "
                        f"{out.stderr.strip()!r} (exit {out.returncode})")
    elif not os.path.isfile(dest) or open(dest, "rb").read() != b"x":
        problems.append(f"download into a path of {len(native)} characters: the file is not there")
    elif os.listdir(deep) != [os.path.basename(dest)]:
        problems.append(f"download into a long path left {sorted(os.listdir(deep))}")
    else:
        print(f"  ok: a file delivered into a path of {len(native)} characters")
    return problems


def threads_coming_and_going(args, wine, services, ca):
    """Requests from threads that end while others are mid-request, over http and
    https: every one answered, and the process alive at the end."""
    problems = []
    wine.set_proxy(None)
    for scheme, port in (("http", services.http), ("https", services.https)):
        url = f"{scheme}://{'127.0.0.1' if scheme == 'http' else 'localhost'}:{port}/_control/log"
        try:
            out = wine.run(args.fetch, "--threads", url, *([ca] if scheme == "https" else []))
        except subprocess.TimeoutExpired:
            problems.append(f"requests from threads that come and go over {scheme}: no end within 60 s")
            continue
        text = out.stdout.strip()
        if out.returncode != 0 or not text.startswith("answered"):
            problems.append(f"requests from threads that come and go over {scheme}: exit "
                            f"{out.returncode}, {text!r} {out.stderr.strip()[-400:]!r}")
        else:
            print(f"  ok: requests from threads that come and go over {scheme}: {text}")
    return problems


def main(argv):
    p = argparse.ArgumentParser()
    for name in ("fetch", "storage-service", "wine-prefix"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args(argv)
    if shutil.which("tinyproxy") is None:
        print("skipped: tinyproxy is not installed (scripts/setup installs it)")
        return SKIP
    work = tempfile.mkdtemp(prefix="talvero-net-wine-")
    services = wine = scripts = None
    problems = []
    try:
        services = Services(args, work)
        wine = Wine(args.wine_prefix, work)
        proxy = f"127.0.0.1:{services.proxy_port}"
        dead = f"127.0.0.1:{free_port()}"
        ca = wine.native(services.trusted_ca)
        control = "/_control/log"
        scripts = ScriptServer(proxy)
        dead_script = f"http://127.0.0.1:{free_port()}/proxy.pac"
        plain = f"http://127.0.0.1:{services.http}{control}"
        secure = f"https://localhost:{services.https}{control}"

        # (what, proxy setting (None: direct), bypass, extra environment, URL, CA bundle,
        #  expected output start, whether tinyproxy carries the request[, the
        #  settings' auto-config script, automatic detection])
        cases = [
            ("https, the server's CA in the deployment's bundle", None, "", {},
             f"https://localhost:{services.https}{control}", ca, "status 200", False),
            ("https, a CA outside the bundle and the system store", None, "", {},
             f"https://localhost:{services.https_other}{control}", ca, "transport connect", False),
            ("no system proxy: direct", None, "", {},
             f"http://127.0.0.1:{services.http}{control}", "", "status 200", False),
            ("the user's system proxy carries the request", proxy, "", {},
             f"http://127.0.0.1:{services.http}{control}", "", "status 200", True),
            ("a host on the bypass list goes direct", proxy, "*.example;127.0.0.1;<local>", {},
             f"http://127.0.0.1:{services.http}{control}", "", "status 200", False),
            ("a proxy variable comes before the system setting", dead, "", {"http_proxy": "http://" + proxy},
             f"http://127.0.0.1:{services.http}{control}", "", "status 200", True),
            # The automatic settings come before the manual proxy; when they give no
            # answer, the manual proxy (or else a direct connection) is used.
            ("an auto-config script sends the request through the proxy", None, "", {},
             plain, "", "status 200", True, scripts.url("proxy.pac"), False),
            ("the script's DIRECT goes direct, over a manual proxy", dead, "", {},
             plain, "", "status 200", False, scripts.url("direct.pac"), False),
            ("the script chooses by host: localhost over https goes direct", dead, "", {},
             secure, ca, "status 200", False, scripts.url("proxy.pac"), False),
            ("https through the script's proxy", None, "", {},
             secure, ca, "status 200", True, scripts.url("all.pac"), False),
            ("a script that cannot be fetched: the manual proxy", proxy, "", {},
             plain, "", "status 200", True, dead_script, False),
            ("a script that cannot be fetched, no manual proxy: direct", None, "", {},
             plain, "", "status 200", False, dead_script, False),
            ("a script that never finishes arriving: the manual proxy, after a bounded wait",
             proxy, "", {}, plain, "", "status 200", True, scripts.url("trickle.pac"), False),
            ("detection on, nothing detected: the manual proxy", proxy, "", {},
             plain, "", "status 200", True, None, True),
            ("detection on, nothing detected, no manual proxy: direct", None, "", {},
             plain, "", "status 200", False, None, True),
            ("detection on and a script: the script", dead, "", {},
             plain, "", "status 200", True, scripts.url("proxy.pac"), True),
            ("detection off, no script: the manual proxy", proxy, "", {},
             plain, "", "status 200", True, None, False),
            ("a proxy variable comes before the script", None, "", {"http_proxy": "http://" + dead},
             plain, "", "transport connect", False, scripts.url("all.pac"), False),
        ]
        # Last, the other server's CA becomes a root of the system: trusted with a
        # bundle set too, since the bundle joins the system store rather than replacing it.
        last = len(cases)
        cases += [
            ("https, a CA of the system store while a bundle is set", None, "", {},
             f"https://localhost:{services.https_other}{control}", ca, "status 200", False),
            ("https, a CA of the system store, no bundle", None, "", {},
             f"https://localhost:{services.https_other}{control}", "", "status 200", False),
        ]
        for i, case in enumerate(cases):
            what, setting, bypass, env, url, bundle, want, through_proxy = case[:8]
            script, detect = case[8:] if len(case) > 8 else (None, False)
            if i == last:
                wine.trust_root(os.path.join(work, "other-ca.pem"))
            wine.set_proxy(setting, bypass, script, detect)
            before = len(services.proxied())
            asked_before = len(scripts.asked)
            try:
                out = wine.run(args.fetch, url, *([bundle] if bundle else []), env=env,
                               heap_checked=not (script or detect))
            except subprocess.TimeoutExpired:
                problems.append(f"{what}: the request did not end within 60 s")
                continue
            text = out.stdout.strip()
            carried = wait_for(lambda: len(services.proxied()) > before, 2) if through_proxy else \
                len(services.proxied()) > before
            if not text.startswith(want):
                # What Wine or the program said on its error stream tells a failed start
                # from a failed request.
                said = out.stderr.strip()[-600:]
                problems.append(f"{what}: got {text!r} (exit {out.returncode}), expected {want!r}..."
                                + (f"; its error output: {said!r}" if said else ""))
            elif carried != through_proxy:
                problems.append(f"{what}: the request {'did not go' if through_proxy else 'went'} "
                                "through the proxy")
            elif script and script.startswith(scripts.url("")) and \
                    len(scripts.asked) == asked_before and "http_proxy" not in env:
                problems.append(f"{what}: the auto-config script was never fetched")
            else:
                print(f"  ok: {what}: {text.splitlines()[0]}")
        problems += long_path_download(args, wine, services, work)
        problems += threads_coming_and_going(args, wine, services, ca)
        problems += [f"Wine found the heap misused by the client ({r})" for r in wine.heap_reports]
    except Failed as e:
        problems.append(str(e))
    finally:
        if wine:
            wine.stop()
        if scripts:
            scripts.close()
        if services:
            services.close()
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
