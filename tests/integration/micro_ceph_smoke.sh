#!/usr/bin/env bash
# Smoke check of a running micro Ceph cluster (scripts/micro-ceph start DIR):
# an empty image reads back as zeros, writes to it read back, an imported file
# reads back byte for byte, and removed images are gone.
#
#   tests/integration/micro_ceph_smoke.sh DIR
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 DIR" >&2; exit 2; }
CONF=$(cd -- "$1" && pwd -P)/ceph.conf
[[ -r $CONF ]] || { echo "smoke: no $CONF; is the cluster started?" >&2; exit 1; }

POOL=rbd
EMPTY=smoke-empty-$$
DATA=smoke-data-$$
TMP=$(mktemp -d)

rbdc() { timeout 60 rbd -c "$CONF" --client_mount_timeout 30 --rados_mon_op_timeout 30 --rados_osd_op_timeout 30 "$@"; }
cleanup() {
  rbdc rm --no-progress "$POOL/$EMPTY" >/dev/null 2>&1 || true
  rbdc rm --no-progress "$POOL/$DATA" >/dev/null 2>&1 || true
  rm -rf -- "$TMP"
}
trap cleanup EXIT
fail() { echo "smoke: FAIL: $*" >&2; exit 1; }
sha() { sha256sum | cut -d' ' -f1; }

# A fresh image reads back as zeros over its whole size.
rbdc create --size 4M "$POOL/$EMPTY"
got=$(rbdc export --no-progress "$POOL/$EMPTY" - | sha)
want=$(head -c 4M /dev/zero | sha)
[[ $got == "$want" ]] || fail "new image $EMPTY does not read back as zeros"

# Writing over it changes its content but not its size.
rbdc bench --io-type write --io-size 64K --io-total 4M --io-pattern seq "$POOL/$EMPTY" >/dev/null
rbdc export --no-progress "$POOL/$EMPTY" "$TMP/written"
[[ $(stat -c %s "$TMP/written") -eq $((4 << 20)) ]] || fail "written image $EMPTY changed size"
[[ $(sha <"$TMP/written") != "$want" ]] || fail "bench writes to $EMPTY read back as zeros"

# Random data, not a multiple of the object size, with a zero hole in it.
{ head -c 5M /dev/urandom; head -c 1M /dev/zero; head -c 12345 /dev/urandom; } >"$TMP/in"
rbdc import --no-progress "$TMP/in" "$POOL/$DATA"
got=$(rbdc export --no-progress "$POOL/$DATA" - | sha)
want=$(sha <"$TMP/in")
[[ $got == "$want" ]] || fail "exported $DATA differs from the imported file"

# The listing shows both images, and neither once removed.
listed=$(rbdc ls "$POOL")
{ grep -qx "$EMPTY" <<<"$listed" && grep -qx "$DATA" <<<"$listed"; } || fail "rbd ls misses an image: $listed"
rbdc rm --no-progress "$POOL/$EMPTY" >/dev/null
rbdc rm --no-progress "$POOL/$DATA" >/dev/null
listed=$(rbdc ls "$POOL")
! grep -qx -e "$EMPTY" -e "$DATA" <<<"$listed" || fail "removed image still listed: $listed"

echo "smoke: OK"
