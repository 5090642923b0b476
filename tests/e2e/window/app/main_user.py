"""Test application: records how the launcher started it.

Writes one JSON object to the file named by E2E_RECORD (under a temporary name,
then renamed, so a reader never sees half of it): when the runtime was started
for it (E2E_EXE_STARTED from the runtime stand-in, else its own clock), argv, cwd,
TALVERO_SESSION (as text), TALVERO_DATA_DIR and DBUS_SESSION_BUS_ADDRESS.
"""
import json
import os
import sys
import time


def main():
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
