"""The demo application's one module beside its entry script."""


def greeting(email, uid):
    who = email or "an unnamed user"
    return f"Talvero demo app started for {who} (uid {uid or 'unknown'})"
