"""Test support for liftpass: a throwaway PostgreSQL cluster, the `liftpass start` process,
an HTTP client for it, the one configuration writer, shared constants, and the pytest
fixtures built from them (support.fixtures)."""
