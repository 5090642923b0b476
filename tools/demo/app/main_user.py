"""Talvero demo application: says whom the launcher started it for.

The launcher hands over the session in TALVERO_SESSION (and session.json in
TALVERO_DATA_DIR). This stand-in application records what it received in
TALVERO_DATA_DIR/demo_app_started.txt, prints it, and — when a display and tkinter
are at hand — shows it in a small window for a few seconds.
"""
import json
import os
import sys
from pathlib import Path

import demo_greeting


def main():
    raw = os.environ.get("TALVERO_SESSION", "")
    session = json.loads(raw) if raw else {}
    data_dir = Path(os.environ.get("TALVERO_DATA_DIR", "."))
    text = demo_greeting.greeting(session.get("email", ""), session.get("uid", ""))
    record = {
        "text": text,
        "argv": sys.argv,
        "session_file": (data_dir / "session.json").exists(),
        "has_refresh_token": bool(session.get("refresh_token")),
    }
    data_dir.mkdir(parents=True, exist_ok=True)
    (data_dir / "demo_app_started.txt").write_text(json.dumps(record) + "\n", encoding="utf-8")
    print(text, flush=True)

    if os.environ.get("DISPLAY") and not os.environ.get("TALVERO_DEMO_NO_WINDOW"):
        try:
            import tkinter
        except ImportError:
            return
        root = tkinter.Tk()
        root.title("Talvero demo")
        root.configure(bg="#0a0e16")
        tkinter.Label(root, text=text, fg="#f4f7fb", bg="#0a0e16", padx=24, pady=24).pack()
        root.after(8000, root.destroy)
        root.mainloop()


if __name__ == "__main__":
    main()
