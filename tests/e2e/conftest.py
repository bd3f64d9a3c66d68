"""Gives every end-to-end test the shared fixtures of the support package, under a
sanitizer build the check for its reports, and the record of the replies seen (support.openapi)."""

pytest_plugins = ["support.fixtures", "support.sanitizer_reports", "support.openapi"]
