"""Gives the container check the shared fixtures of the support package (pg_cluster)."""

pytest_plugins = ["support.fixtures"]
