"""Marks the demo runtime's library folder, so precompilation has something to do."""
RUNTIME = "talvero-demo"
