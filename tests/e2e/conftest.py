"""Gives every end-to-end test the shared fixtures of the support package, under a
sanitizer build the check for its reports."""

pytest_plugins = ["support.fixtures", "support.sanitizer_reports"]
