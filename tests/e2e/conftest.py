"""Gives every end-to-end test the shared fixtures of the support package."""

pytest_plugins = ["support.fixtures"]
