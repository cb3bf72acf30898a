#!/usr/bin/env bash
# Installs what the system needs, builds it into build/bin and starts the system host
# (drvhost) in the background. Usage: start.sh [STATE_DIR] (default /var/lib/quorvantine).
# The host serves programs on $RUN_DIR/host.sock (default /run/quorvantine) and shows each
# disk as a file under $RUN_DIR/devices; stop it with: kill $(cat $RUN_DIR/drvhost.pid)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
STATE_DIR="${1:-/var/lib/quorvantine}"
RUN_DIR="${QUORVANTINE_RUN:-/run/quorvantine}"

install_packages
build "$BUILD"

if [ -f "$RUN_DIR/drvhost.pid" ] && kill -0 "$(cat "$RUN_DIR/drvhost.pid")" 2>/dev/null; then
  echo "The host is already running (pid $(cat "$RUN_DIR/drvhost.pid"))."
  exit 0
fi
mkdir -p "$RUN_DIR"
as_root nohup "$BUILD/bin/drvhost" --state "$STATE_DIR" --run "$RUN_DIR" >"$RUN_DIR/drvhost.log" 2>&1 &
echo $! >"$RUN_DIR/drvhost.pid"
for _ in $(seq 100); do
  [ -S "$RUN_DIR/host.sock" ] && break
  sleep 0.1
done
if [ ! -S "$RUN_DIR/host.sock" ]; then
  echo "The host did not start; see $RUN_DIR/drvhost.log" >&2
  exit 1
fi
cat "$RUN_DIR/drvhost.log"
echo "The host runs with state in $STATE_DIR; programs reach it through $RUN_DIR/host.sock."
