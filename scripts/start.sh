#!/usr/bin/env bash
# Installs what the system needs, builds it into build/bin, starts the system host
# (drvhost) in the background and makes a RAM disk with the console tool.
# Usage: start.sh [STATE_DIR] (default /var/lib/quorvantine).
# The host serves programs on $RUN_DIR/host.sock (default /run/quorvantine) and shows each
# disk as a file under $RUN_DIR/devices; stop it with: kill $(cat $RUN_DIR/drvhost.pid)
# The disk: QV_DISK_LETTER (default R), QV_DISK_SIZE (default 256M), QV_DISK_FS (fat, fat32,
# exfat, ntfs or ntfsc; default ntfs); it is mounted at $RUN_DIR/drives/<letter>, open for
# every user to write, and goes when the host stops. QV_DISK_SIZE=0 makes no disk.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
STATE_DIR="${1:-/var/lib/quorvantine}"
RUN_DIR="${QUORVANTINE_RUN:-/run/quorvantine}"
DISK_LETTER="${QV_DISK_LETTER:-R}"
DISK_SIZE="${QV_DISK_SIZE:-256M}"
DISK_FS="${QV_DISK_FS:-ntfs}"
export QUORVANTINE_RUN="$RUN_DIR"

install_packages
build "$BUILD"

if [ -f "$RUN_DIR/drvhost.pid" ] && kill -0 "$(cat "$RUN_DIR/drvhost.pid")" 2>/dev/null; then
  echo "The host is already running (pid $(cat "$RUN_DIR/drvhost.pid"))."
else
  mkdir -p "$RUN_DIR"
  # Started directly (not through a shell function, which would run in a subshell of its
  # own) so that the recorded pid is the host's, or sudo's, which passes signals on.
  if [ "$(id -u)" -eq 0 ]; then
    nohup "$BUILD/bin/drvhost" --state "$STATE_DIR" --run "$RUN_DIR" >"$RUN_DIR/drvhost.log" 2>&1 &
  else
    sudo nohup "$BUILD/bin/drvhost" --state "$STATE_DIR" --run "$RUN_DIR" >"$RUN_DIR/drvhost.log" 2>&1 &
  fi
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
fi

[ "$DISK_SIZE" = "0" ] && exit 0
DRIVE="$RUN_DIR/drives/${DISK_LETTER^^}"
if mountpoint -q "$DRIVE" 2>/dev/null; then
  echo "Drive ${DISK_LETTER^^}: is already there."
else
  if ! "$BUILD/bin/memdrivec" "/add:$DISK_LETTER" "/size:$DISK_SIZE" "/fs:$DISK_FS" "/label:RAMDISK"; then
    echo "No RAM disk was made (the host keeps running)." >&2
    exit 1
  fi
  # The host mounts the new drive's file system as soon as the letter exists.
  for _ in $(seq 100); do
    mountpoint -q "$DRIVE" && break
    sleep 0.1
  done
  if ! mountpoint -q "$DRIVE"; then
    echo "Drive ${DISK_LETTER^^}: was made but its file system is not mounted; see $RUN_DIR/drvhost.log" >&2
    exit 1
  fi
fi
echo "RAM disk ${DISK_LETTER^^}: is mounted at $DRIVE:"
df -h --output=source,fstype,size,used,avail,target "$DRIVE"
