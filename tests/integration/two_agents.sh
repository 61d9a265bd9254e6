#!/usr/bin/env bash
# Two agent hosts over one catalog and one pool, on the test cluster
# ($CLOUDOS_TEST_CEPH_CONF): scripts/lab with CLOUDOS_LAB_AGENTS=2, the
# catalog engine and the pool kind given (a folder, a Ceph pool on the
# test cluster, or a bucket of its S3 gateway), each host with its own
# configuration, key, platform entry and backupd. Both hosts' full backups run at the same
# time, then (after new data in every disk) both incrementals, then both
# restores. Then every set of both hosts is in the catalog exactly once and
# reads the same through either backupd, its chain is usable (cloudosctl
# sets show), every object it names is whole and belongs to it (cloudosctl
# pool verify), and every restored disk equals its content at the
# incremental backup.
#
#   tests/integration/two_agents.sh sqlite|postgresql [file|rados|s3]
#                  (exit 77: no test cluster, or no S3 gateway for s3)
set -euo pipefail

SRC=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
ENGINE=${1:-}
POOL=${2:-file}
[[ ($ENGINE == sqlite || $ENGINE == postgresql) && ($POOL == file || $POOL == rados || $POOL == s3) ]] \
  || { echo "usage: $0 sqlite|postgresql [file|rados|s3]" >&2; exit 2; }
[[ -n ${CLOUDOS_TEST_CEPH_CONF:-} && -r ${CLOUDOS_TEST_CEPH_CONF:-} ]] \
  || { echo "two agents: CLOUDOS_TEST_CEPH_CONF names no cluster; skipped"; exit 77; }
if [[ $POOL == s3 && ! -s $(dirname -- "$CLOUDOS_TEST_CEPH_CONF")/rgw.env ]]; then
  echo "two agents: the test cluster runs no S3 gateway (MICRO_CEPH_RGW=1); skipped"
  exit 77
fi

# Short: the PostgreSQL socket lives in it.
TMP=$(mktemp -d /tmp/two-agents.XXXXXX)
chmod 711 "$TMP"  # the PostgreSQL server runs as "nobody" under root
LAB=$TMP/lab
export CLOUDOS_LAB_CEPH_CONF=$CLOUDOS_TEST_CEPH_CONF
export CLOUDOS_LAB_NAME=two$$
export CLOUDOS_LAB_TIMEOUT=60
export CLOUDOS_LAB_DISK_MIB=8
export CLOUDOS_LAB_AGENTS=2
export CLOUDOS_LAB_CATALOG=$ENGINE
export CLOUDOS_LAB_POOL=$POOL
# The restore's power polls and pauses, shortened as in the demo.
export CLOUDOS_RESTORE_POWER_POLL_SECONDS=1 CLOUDOS_RESTORE_PIECE_PAUSE_MS=0

cleanup() {
  "$SRC/scripts/lab" down "$LAB" >/dev/null 2>&1 || true
  rm -rf -- "$TMP"
}
trap cleanup EXIT
fail() {
  echo "two agents: FAIL: $*" >&2
  for f in "$LAB"/log/*.log; do [[ -s $f ]] && { echo "--- tail of $f" >&2; tail -n 20 -- "$f" >&2; }; done
  exit 1
}

"$SRC/scripts/lab" up "$LAB" >"$TMP/up.log" 2>&1 || { cat "$TMP/up.log" >&2; fail "up failed"; }
lab() { python3 -c 'import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2].split("."):
    v = v[int(k)] if isinstance(v, list) else v[k]
print(v)' "$LAB/lab.json" "$1"; }
JOB=$(lab programs.cloudos_job)
SIM=$(lab sim.url)

# Both hosts' jobs of one kind at once. Every VM description waits a
# second at the simulator, so neither job can end before the other has
# started: both are seen running together.
both() {  # job-key name
  local pids=() n rc=0
  for n in 0 1; do
    "$JOB" --config "$(lab "agents.$n.config")" "$(lab "agents.$n.jobs.$1")" \
      >"$LAB/log/test-$2-$n.out" 2>"$LAB/log/test-$2-$n.log" &
    pids+=($!)
  done
  kill -0 "${pids[0]}" 2>/dev/null && kill -0 "${pids[1]}" 2>/dev/null \
    || fail "the two $2 jobs did not run at the same time"
  for n in 0 1; do
    wait "${pids[n]}" || { rc=$?; echo "--- $2 job of host $((n + 1)) exited $rc" >&2; cat "$LAB/log/test-$2-$n.log" >&2; }
  done
  ((rc == 0)) || fail "a $2 job failed"
}
curl -sS -f -o /dev/null -H 'Content-Type: application/json' \
  -d '{"method": "GET", "path": "/uca/compute/v3.0/domain/describe", "delay_ms": 1000, "times": -1}' \
  "$SIM/_sim/faults" || fail "could not slow the simulator down"

both backup_full full
CLOUDOS_LAB_CHANGE_MIB=2 CLOUDOS_LAB_CHANGE_SEED=3 "$SRC/scripts/lab" change "$LAB" >"$TMP/change.log" 2>&1 \
  || { cat "$TMP/change.log" >&2; fail "change failed"; }
both backup_incremental incremental

# The content each disk must get back: its incremental snapshot, before the
# disks are overwritten.
timeout 300 python3 - "$LAB/lab.json" >"$TMP/want.json" <<'PY' || fail "could not read the snapshots"
import hashlib, json, subprocess, sys, urllib.parse, urllib.request
info = json.load(open(sys.argv[1]))
key = json.load(open(info["agent"]["config"]))["access_key"]
want = {}
for vm in info["vms"]:
    q = urllib.parse.urlencode({"resource_uuid": info["source"]["id"], "host_id": vm["host_id"], "vm_id": vm["id"]})
    req = urllib.request.Request("http://127.0.0.1:%d/d2/r/catalog/cloudos/catalogs?%s" % (info["backupd"]["port"], q),
                                 headers={"X-Access-Key": key})
    snap = json.loads(urllib.request.urlopen(req, timeout=30).read(64 << 20))["rows"][0]["snapshot_id"]
    for disk in vm["disks"]:
        data = subprocess.run(["timeout", "120", "rbd", "-c", info["ceph"]["conf"], "export", "--no-progress",
                               disk["image"] + "@" + snap, "-"], capture_output=True, check=True).stdout
        want[disk["image"]] = hashlib.sha256(data).hexdigest()
json.dump(want, sys.stdout)
PY
CLOUDOS_LAB_CHANGE_MIB=4 CLOUDOS_LAB_CHANGE_SEED=4 "$SRC/scripts/lab" change "$LAB" >"$TMP/change2.log" 2>&1 \
  || { cat "$TMP/change2.log" >&2; fail "the second change failed"; }
"$SRC/scripts/lab" restore-def "$LAB" >"$TMP/restore-def.log" 2>&1 \
  || { cat "$TMP/restore-def.log" >&2; fail "restore-def failed"; }
both restore_latest restore

timeout 600 python3 - "$LAB/lab.json" "$TMP/want.json" "$ENGINE" "$POOL" <<'PY' || fail "the catalog, the pool or the disks are not as both hosts left them"
import hashlib, json, os, subprocess, sys, urllib.parse, urllib.request

info = json.load(open(sys.argv[1]))
want = json.load(open(sys.argv[2]))
agents = info["agents"]
ctl = info["programs"]["cloudosctl"]
problems = []
def check(ok, what):
    if not ok:
        problems.append(what)

check(len(agents) == 2 and agents[0]["host_uuid"] != agents[1]["host_uuid"]
      and agents[0]["backupd"]["port"] != agents[1]["backupd"]["port"], "two agent hosts, two backupds")
check(sorted(v for a in agents for v in a["vms"]) == sorted(vm["id"] for vm in info["vms"])
      and all(a["vms"] for a in agents), "the VMs split between the hosts")
check(info["catalog"]["engine"] == sys.argv[3], "the catalog engine asked for")
check(info["pool"]["kind"] == sys.argv[4] and info["pool"]["url"].startswith(sys.argv[4] + "://"), "the pool kind asked for")
pool_options = ["--pool-options", info["pool"]["options_file"]] if sys.argv[4] != "file" else []

def view(agent, vm):
    key = json.load(open(agent["config"]))["access_key"]
    q = urllib.parse.urlencode({"resource_uuid": info["source"]["id"], "host_id": vm["host_id"], "vm_id": vm["id"]})
    req = urllib.request.Request("http://127.0.0.1:%d/d2/r/catalog/cloudos/catalogs?%s" % (agent["backupd"]["port"], q),
                                 headers={"X-Access-Key": key})
    return json.loads(urllib.request.urlopen(req, timeout=30).read(64 << 20))["rows"]

def ctl_json(agent, *args):
    out = subprocess.run([ctl] + list(args), capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, CLOUDOS_AGENT_CONFIG=agent["config"]))
    return out.returncode, (json.loads(out.stdout) if out.stdout.strip().startswith(("{", "[")) else out.stdout + out.stderr)

seen = set()
for vm in info["vms"]:
    owner = next(a for a in agents if vm["id"] in a["vms"])
    rows = view(agents[0], vm)
    check(rows == view(agents[1], vm), vm["id"] + ": the two backupds answer alike")
    uuids = [r["set_uuid"] for r in rows]
    check(len(uuids) == len(set(uuids)) == 2, "%s: %d sets (%d distinct), want 2" % (vm["id"], len(uuids), len(set(uuids))))
    check(sorted(r["backup_type"] for r in rows) == ["FULL", "INCREMENTAL"], vm["id"] + ": one full and one incremental")
    check(not seen & set(uuids), vm["id"] + ": a set uuid of another VM")
    seen |= set(uuids)
    for row in rows:
        rc, shown = ctl_json(owner, "sets", "show", "--resource-uuid", info["source"]["id"], "--host-id",
                             vm["host_id"], "--vm-id", vm["id"], "--set-uuid", row["set_uuid"])
        check(rc == 0 and isinstance(shown, dict), "%s: sets show: %s" % (row["set_uuid"], shown))
        if rc == 0 and isinstance(shown, dict):
            check(shown.get("state") == "usable", "%s: state %s" % (row["set_uuid"], shown.get("state")))
            check(shown.get("chain", [None])[-1] == row["set_uuid"], row["set_uuid"] + ": chain")
        check(len(row["pieces"]) > 0, row["set_uuid"] + ": no pieces")
        for piece in row["pieces"]:
            name = row["uri"].rstrip("/") + "/" + piece["path"].lstrip("/") if row["uri"] else piece["path"]
            rc, out = ctl_json(owner, "pool", "verify", *pool_options, info["pool"]["url"], name)
            check(rc == 0 and isinstance(out, dict) and out.get("ok") is True, "%s: %s" % (name, out))
            if isinstance(out, dict) and "set_uuid" in out:
                check(out["set_uuid"] == row["set_uuid"], name + ": belongs to set " + str(out["set_uuid"]))
    for disk in vm["disks"]:
        data = subprocess.run(["timeout", "120", "rbd", "-c", info["ceph"]["conf"], "export", "--no-progress",
                               disk["image"], "-"], capture_output=True, check=True).stdout
        check(hashlib.sha256(data).hexdigest() == want[disk["image"]], disk["image"] + ": differs after the restore")
check(len(seen) == 2 * len(info["vms"]), "%d sets in all" % len(seen))
if problems:
    sys.exit("two agents: " + "; ".join(problems))
PY

"$SRC/scripts/lab" down "$LAB" >"$TMP/down.log" 2>&1 || { cat "$TMP/down.log" >&2; fail "down failed"; }
! pgrep -f -- "$LAB/" >/dev/null || fail "a process naming $LAB still runs after down: $(pgrep -af -- "$LAB/")"
# Nothing of the lab stays in a pool on the test cluster.
case $POOL in
  rados)
    left=$(timeout 60 rados -c "$CLOUDOS_TEST_CEPH_CONF" -p cloudos-backup -N "$CLOUDOS_LAB_NAME" ls) \
      || fail "could not list the lab's namespace"
    [[ -z $left ]] || fail "down left objects in the Ceph pool: $(head -n 3 <<<"$left")"
    ;;
  s3)
    # The keys reach curl on its standard input.
    gateway=$(dirname -- "$CLOUDOS_TEST_CEPH_CONF")/rgw.env
    endpoint=$(sed -n 's/^CLOUDOS_TEST_S3_ENDPOINT=//p' "$gateway")
    bucket=$(sed -n 's/^CLOUDOS_TEST_S3_BUCKET=//p' "$gateway")
    listing=$({ printf 'user = "%s:' "$(sed -n 's/^CLOUDOS_TEST_S3_ACCESS_KEY=//p' "$gateway")"
                tr -d '\n' <"$(sed -n 's/^CLOUDOS_TEST_S3_SECRET_KEY_FILE=//p' "$gateway")"; printf '"\n'; } |
      curl -sS -f -m 30 -K - --aws-sigv4 "aws:amz:us-east-1:s3" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
        "$endpoint/$bucket?list-type=2&prefix=$CLOUDOS_LAB_NAME%2F") || fail "could not list the lab's prefix"
    ! grep -q '<Key>' <<<"$listing" || fail "down left objects in the bucket: $(grep -o '<Key>[^<]*' <<<"$listing" | head -n 3)"
    ;;
esac
echo "two agents ($ENGINE, $POOL pool): OK"
