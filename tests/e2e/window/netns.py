"""A private loopback for one test, and byte pipes in and out of it.

The launcher under test talks only to its compiled-in addresses (fixed loopback
ports). Each test therefore runs in a network namespace of its own, where those
ports are free whatever else runs on the machine; the identity emulator, which is
shared by the whole run and lives outside, is reached through a Unix socket in the
file system (file systems are shared across network namespaces).

Entering: an unprivileged user namespace maps us to root so that the loopback can
be brought up, then a nested one maps us back to our own uid, so that the D-Bus
session's EXTERNAL authentication (uid against peer credentials) still matches.
"""
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def namespaces_available():
    try:
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return probe.returncode == 0


def run_in_namespace(argv):
    """Runs argv (a python3 command) with a private loopback; returns its exit status.

    The first stage, root in the new namespace, brings lo up and hands over to
    argv under our own uid (see bring_up_loopback_and_exec)."""
    uid, gid = os.getuid(), os.getgid()
    cmd = ["setpriv", "--pdeathsig", "KILL", "--"] if shutil.which("setpriv") else []
    cmd += ["unshare", "--user", "--map-root-user", "--net", "--",
           sys.executable, os.path.abspath(__file__), "--stage2", str(uid), str(gid), "--"] + argv
    return subprocess.call(cmd)


def bring_up_loopback():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Forwarder:
    """Accepts connections on a listening socket and joins each to a fresh
    connection made by connect(); runs on daemon threads until close()."""

    def __init__(self, listener, connect):
        self._listener = listener
        self._connect = connect
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = self._connect()
            except OSError:
                client.close()
                continue
            threading.Thread(target=_pump, args=(client, upstream), daemon=True).start()
            threading.Thread(target=_pump, args=(upstream, client), daemon=True).start()

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()


def tcp_listener(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((host, port))
    except OSError as e:
        s.close()
        raise RuntimeError(f"cannot listen on {host}:{port}: {e}") from e
    s.listen(64)
    return s


def unix_listener(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(64)
    return s


def tcp_connector(host, port):
    return lambda: socket.create_connection((host, port), timeout=10)


def unix_connector(path):
    def connect():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return s
    return connect


if __name__ == "__main__" and len(sys.argv) > 4 and sys.argv[1] == "--stage2":
    # Root in the fresh namespace: lo up, then back to our own uid and gid.
    uid, gid = sys.argv[2], sys.argv[3]
    rest = sys.argv[5:]
    bring_up_loopback()
    os.execvp("unshare", ["unshare", "--user", f"--map-user={uid}", f"--map-group={gid}", "--"] + rest)
