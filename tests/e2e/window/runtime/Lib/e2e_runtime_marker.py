"""Marks the test runtime's library folder, so precompilation has something to compile."""
RUNTIME = "talvero-e2e"
