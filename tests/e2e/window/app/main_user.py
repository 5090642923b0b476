"""Test application: records how the launcher started it.

Writes one JSON object to the file named by E2E_RECORD (under a temporary name,
then renamed, so a reader never sees half of it): when the runtime was started
for it (E2E_EXE_STARTED from the runtime stand-in, else its own clock), argv, cwd,
TALVERO_SESSION (as text), TALVERO_DATA_DIR and DBUS_SESSION_BUS_ADDRESS.

With E2E_HOLD set to a file name it is the application left running instead:
it writes that name + ".holding", runs until the file exists (at most 180 s)
and records nothing.
"""
import json
import os
import sys
import time


def hold(release):
    with open(release + ".holding", "w"):
        pass
    deadline = time.monotonic() + 180
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.05)


def main():
    if os.environ.get("E2E_HOLD"):
        hold(os.environ["E2E_HOLD"])
        return
    started = float(os.environ.get("E2E_EXE_STARTED") or time.time())
    target = os.environ.get("E2E_RECORD")
    if not target:
        return
    record = {
        "started": started,
        "argv": sys.argv,
        "cwd": os.getcwd(),
        "session": os.environ.get("TALVERO_SESSION"),
        "data_dir": os.environ.get("TALVERO_DATA_DIR"),
        "dbus": os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
    }
    tmp = target + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.replace(tmp, target)


if __name__ == "__main__":
    main()
