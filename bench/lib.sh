# Sourced by every bench/*/run: builds the release binary through scripts/build unless
# LIFTPASS_BIN names one, and lets the measuring scripts import bench_service and the
# test support package (tests/support) through PYTHONPATH.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -z ${LIFTPASS_BIN:-} ]]; then
  "$repo/scripts/build" release >/dev/null
  LIFTPASS_BIN=$repo/build/release/liftpass
fi
LIFTPASS_BIN=$(realpath "$LIFTPASS_BIN")
export PYTHONPATH="$repo/tests:$repo/bench${PYTHONPATH:+:$PYTHONPATH}"
