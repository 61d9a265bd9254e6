#!/usr/bin/env bash
# Runs a command (a backupd test binary) against a private PostgreSQL
# server made for it in a temporary directory, stopped and removed after.
set -uo pipefail
SCRIPTS=$(cd "$(dirname "$0")/../../scripts" && pwd)
DIR=$(mktemp -d /tmp/cloudos-pg.XXXXXX) || exit 1
cleanup() { "$SCRIPTS/micro-postgresql" stop "$DIR" >/dev/null 2>&1; rm -rf -- "$DIR"; }
trap cleanup EXIT
"$SCRIPTS/micro-postgresql" start "$DIR" || exit 1
set -a
# shellcheck disable=SC1091
source "$DIR/env"
set +a
export MICRO_POSTGRESQL=$SCRIPTS/micro-postgresql
"$@"
