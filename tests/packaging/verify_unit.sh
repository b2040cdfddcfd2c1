#!/bin/sh
# Checks the shipped unit with systemd-analyze, its program folder pointed at
# the built programs (verify wants ExecStart to exist).
# verify_unit.sh UNIT BIN_DIR WORK_DIR
set -eu
unit=$1 bin=$2 work=$3
mkdir -p "$work"
sed "s|/usr/local/lib/qum|$bin|g" "$unit" > "$work/qum-server.service"
out=$(systemd-analyze verify "$work/qum-server.service" 2>&1) || { echo "$out"; exit 1; }
# Warnings about the unit itself are failures too; lines about other units are not ours.
if echo "$out" | grep -q "qum-server.service"; then
  echo "$out"
  exit 1
fi
