#!/usr/bin/env bash
# scripts/lab on the test cluster ($CLOUDOS_TEST_CEPH_CONF, exported by
# scripts/test): `up` makes the images, the simulator state, the seeded
# backupd and lab.json, and every service answers from those files; a second
# `up` reuses what runs; `down` leaves no process and no image behind, and
# the cluster it did not start keeps running. `status` and `down` go by the
# lab's records, not the environment: another lab's images survive a `down`
# run with that lab's name set. Commands on a mistyped DIR create nothing;
# a taken port names the variable to set.
#
#   tests/integration/lab_smoke.sh      (exit 77: no test cluster, skipped)
set -euo pipefail

SRC=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
[[ -n ${CLOUDOS_TEST_CEPH_CONF:-} && -r ${CLOUDOS_TEST_CEPH_CONF:-} ]] \
  || { echo "lab smoke: CLOUDOS_TEST_CEPH_CONF names no cluster; skipped"; exit 77; }

TMP=$(mktemp -d)
LAB=$TMP/lab
export CLOUDOS_LAB_CEPH_CONF=$CLOUDOS_TEST_CEPH_CONF
export CLOUDOS_LAB_NAME=smoke$$
export CLOUDOS_LAB_TIMEOUT=60
export CLOUDOS_LAB_DISK_MIB=8

cleanup() {
  "$SRC/scripts/lab" down "$LAB" >/dev/null 2>&1 || true
  for image in "${OTHER:-none}-web-01-vda" "${OTHER:-none}-db-01-vda"; do
    rbdc rm --no-progress "rbd/$image" >/dev/null 2>&1 || true
  done
  rm -rf -- "$TMP"
}
trap cleanup EXIT
fail() { echo "lab smoke: FAIL: $*" >&2; exit 1; }
rbdc() {
  timeout 60 rbd -c "$CLOUDOS_TEST_CEPH_CONF" --client_mount_timeout 30 \
    --rados_mon_op_timeout 30 --rados_osd_op_timeout 30 "$@"
}

"$SRC/scripts/lab" up "$LAB" >"$TMP/up1.log" 2>&1 || { cat "$TMP/up1.log" >&2; fail "first up failed"; }
grep -q "backup-full.json" "$TMP/up1.log" || fail "up does not print the backup commands"
cp "$LAB/lab.json" "$TMP/lab1.json"
pids1=$(cat "$LAB/run/sim.pid" "$LAB/run/backupd.pid")

# lab.json against the services: the simulator's VMs are the images, the
# OneStor section gives the cluster's key in the module's keyring form and
# the storage password, backupd serves the seeded rows with the access key.
timeout 120 python3 - "$LAB/lab.json" "$CLOUDOS_TEST_CEPH_CONF" <<'PY' || fail "lab.json does not agree with the services"
import hashlib, http.cookiejar, json, re, subprocess, sys, urllib.parse, urllib.request

info = json.load(open(sys.argv[1]))
conf = sys.argv[2]
problems = []
def check(ok, what):
    if not ok:
        problems.append(what)

def get(url, headers=None, opener=None, data=None):
    req = urllib.request.Request(url, headers=headers or {}, data=data)
    with (opener.open if opener else urllib.request.urlopen)(req, timeout=10) as r:
        return json.loads(r.read(1 << 20))

check(info["format"] == 1, "format")
check(info["ceph"]["conf"] == conf and info["ceph"]["started_by_lab"] is False, "ceph section")
for key in ("cloudos_job", "cloudos_servant", "cloudos_sim", "backupd", "module"):
    check(info["programs"][key].startswith("/"), "program " + key)
sim = info["sim"]["url"]
state = json.load(open(info["sim"]["state"]))
check(len(info["vms"]) == 2 and sorted(len(v["disks"]) for v in info["vms"]) == [1, 2], "two VMs, 1 and 2 disks")
for vm in info["vms"]:
    d = get(sim + "/uca/compute/v3.0/domain/describe?instanceId=%s&userId=%s" % (vm["id"], vm["user_id"]))["Detail"]
    check(d["Instance"]["HostId"] == vm["host_id"], vm["id"] + " host")
    disks = {x["DiskId"]: x for x in d["Disks"]}
    for disk in vm["disks"]:
        u = disks.get(disk["id"], {})
        check(u.get("DiskPath") == disk["image"], disk["id"] + " DiskPath")
        u = get(sim + "/uca/storage/v2.0/disk/describe?DiskId=" + disk["id"],
                {"X-Request-Id": "smoke-" + disk["id"], "X-User-Id": vm["user_id"]})["Detail"]
        check(u.get("SizeUnit") == "MiB" and u.get("Size", 0) << 20 == disk["size"] == 8 << 20, disk["id"] + " size")
        info_img = json.loads(subprocess.run(["timeout", "60", "rbd", "-c", conf, "info", "--format", "json",
                                              disk["image"]], capture_output=True, check=True).stdout)
        check(info_img["size"] == disk["size"], disk["image"] + " image size")
        data = subprocess.run(["timeout", "60", "rbd", "-c", conf, "export", "--no-progress", disk["image"], "-"],
                              capture_output=True, check=True).stdout
        check(hashlib.sha256(data).hexdigest() == disk["fill_sha256"], disk["image"] + " content")
        check(b"\0" * (1 << 20) in data and len(set(data[:4096])) > 200, disk["image"] + " mix of data")
        extents = json.loads(subprocess.run(["timeout", "60", "rbd", "-c", conf, "diff", "--format", "json",
                                             disk["image"]], capture_output=True, check=True).stdout)
        check(sum(e["length"] for e in extents) < disk["size"], disk["image"] + " zero ranges unallocated")

server = info["storage"]["server_id"]
desc = get(sim + "/uca/storage/v2.0/storage/server/%s/describe" % server)["Detail"]["Server"]
check(desc["ManagePort"] == info["sim"]["port"] and desc["ManageProtocol"] == "http", "storage server address")
password = get(sim + "/uca/storage/v2.0/system/decrypt?Password=" + urllib.parse.quote(desc["PwdHash"]))["Detail"]
jar = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
get(sim + "/api/v1/auth/login", {"Content-Type": "application/json"}, jar,
    json.dumps({"username": desc["Username"], "password": password}).encode())
cc = get(sim + "/api/v3/onestor/%s/plat/clusterconfig" % server, opener=jar)["data"]
check(re.fullmatch(r"\s*\[client\.(\w+)\]\n\s*key\s*=\s*([\w=/+]+)", cc["keyring"]) is not None, "keyring form")
check(info["ceph"]["mon_host"] in cc["conf"], "cluster conf names the monitor")
version = get(sim + "/api/v3/onestor/%s/plat/version" % server, opener=jar)["data"]["version"]
check(version == info["storage"]["version"], "OneStor version")

agent = json.load(open(info["agent"]["config"]))
b = "http://127.0.0.1:%d" % info["backupd"]["port"]
key = {"X-Access-Key": agent["access_key"]}
rows = get(b + "/d2/r/cloudos/host?uuid=" + info["agent"]["host_uuid"], key)["rows"]
check(len(rows) == 1 and rows[0]["uca_port"] == info["sim"]["port"], "platform entry")
rows = get(b + "/d2/r/cloudos/storage?host_uuid=" + info["agent"]["host_uuid"], key)["rows"]
check(len(rows) == 1 and rows[0]["server_id"] == server and rows[0]["version"] == version
      and rows[0]["manage_port"] == info["sim"]["port"] and rows[0]["manage_protocol"] == "http", "storage row")
rows = get(b + "/d2/r/pool?uuid=" + info["pool"]["uuid"], key)["rows"]
check(len(rows) == 1, "one pool row")
pool = rows[0] if rows else {"url": "", "options": {"compression": ""}}
check(pool["url"] == "file://" + info["pool"]["dir"] and pool["options"]["compression"] == "zstd", "pool")
for name in ("backup_full", "backup_incremental"):
    job = json.load(open(info["jobs"][name]))
    check(job["target"]["id"] == info["pool"]["uuid"] and job["host"] == info["agent"]["host_uuid"]
          and job["source"]["id"] == info["source"]["id"] and job["options"]["reserve_snapshot"] is True, name)
    check(sorted(e["instance_id"] for e in job["source"]["entries"]) == sorted(v["id"] for v in info["vms"]), name)
if problems:
    sys.exit("lab smoke: " + ", ".join(problems))
PY

# No backup yet: restore-def says so and writes nothing.
if "$SRC/scripts/lab" restore-def "$LAB" >"$TMP/rd.log" 2>&1; then fail "restore-def succeeded without a backup set"; fi
grep -q "no backup set" "$TMP/rd.log" || fail "restore-def: $(cat "$TMP/rd.log")"
[[ ! -e $LAB/jobs/restore-latest.json ]] || fail "restore-def wrote a definition without a set"

# Secrets stay private.
for f in agent.json agent.key backupd-seed.json sim-state.json; do
  [[ $(stat -c %a "$LAB/$f") == 600 ]] || fail "$f is not mode 0600"
done

# A second up reuses the running daemons, ports and files.
"$SRC/scripts/lab" up "$LAB" >"$TMP/up2.log" 2>&1 || { cat "$TMP/up2.log" >&2; fail "second up failed"; }
[[ $(cat "$LAB/run/sim.pid" "$LAB/run/backupd.pid") == "$pids1" ]] || fail "second up restarted a daemon"
cmp -s "$TMP/lab1.json" "$LAB/lab.json" || fail "second up changed lab.json"
"$SRC/scripts/lab" status "$LAB" >"$TMP/status.log" 2>&1 || { cat "$TMP/status.log" >&2; fail "status failed"; }

# change: new data in every disk, same sizes, through a documented tool.
CLOUDOS_LAB_CHANGE_MIB=2 CLOUDOS_LAB_CHANGE_SEED=5 "$SRC/scripts/lab" change "$LAB" >"$TMP/change.log" 2>&1 \
  || { cat "$TMP/change.log" >&2; fail "change failed"; }
timeout 120 python3 - "$LAB/lab.json" "$CLOUDOS_TEST_CEPH_CONF" <<'PY' || fail "change did not change every disk"
import hashlib, json, subprocess, sys
info = json.load(open(sys.argv[1]))
for vm in info["vms"]:
    for disk in vm["disks"]:
        data = subprocess.run(["timeout", "60", "rbd", "-c", sys.argv[2], "export", "--no-progress", disk["image"], "-"],
                              capture_output=True, check=True).stdout
        if len(data) != disk["size"] or hashlib.sha256(data).hexdigest() == disk["fill_sha256"]:
            sys.exit("%s: size %d, content unchanged or resized" % (disk["image"], len(data)))
PY

# Another lab's images on the same cluster, named as that lab would name
# them; status and down of this DIR with that name in the environment still
# work on this lab alone.
OTHER=other$$
for image in "$OTHER-web-01-vda" "$OTHER-db-01-vda"; do
  rbdc create --size 4M "rbd/$image" || fail "could not create rbd/$image"
done
CLOUDOS_LAB_NAME=$OTHER "$SRC/scripts/lab" status "$LAB" >"$TMP/status2.log" 2>&1 \
  || { cat "$TMP/status2.log" >&2; fail "status with another name set failed"; }
grep -q "image: rbd/$CLOUDOS_LAB_NAME-web-01-vda" "$TMP/status2.log" || fail "status took the name from the environment"
! grep -q "$OTHER" "$TMP/status2.log" || fail "status shows another lab's images"

# Mistyped DIRs: every command but up refuses them and creates nothing.
for cmd in status down restore-def change; do
  if "$SRC/scripts/lab" "$cmd" "$TMP/typo" >"$TMP/typo.log" 2>&1; then fail "$cmd accepted a DIR that is no lab"; fi
  [[ ! -e $TMP/typo ]] || fail "$cmd on a mistyped DIR created it"
  mkdir "$TMP/typo-empty"
  if "$SRC/scripts/lab" "$cmd" "$TMP/typo-empty" >"$TMP/typo.log" 2>&1; then fail "$cmd accepted an empty DIR"; fi
  [[ -z $(ls -A "$TMP/typo-empty") ]] || fail "$cmd wrote into an empty DIR: $(ls -A "$TMP/typo-empty")"
  rmdir "$TMP/typo-empty"
done
help=$("$SRC/scripts/lab" --help) || fail "scripts/lab --help failed"
grep -q CLOUDOS_LAB_CEPH_PORT <<<"$help" || fail "scripts/lab --help does not list its variables"

# A taken monitor port: the message names the lab's variable, and any log
# folder named exists.
port=$(sed -n 's/^mon host = .*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$CLOUDOS_TEST_CEPH_CONF")
if [[ -n $port ]]; then
  if CLOUDOS_LAB_CEPH_CONF= CLOUDOS_LAB_CEPH_PORT=$port "$SRC/scripts/lab" up "$TMP/port" >"$TMP/port.log" 2>&1; then
    fail "up on a taken port succeeded"
  fi
  grep -q "set CLOUDOS_LAB_CEPH_PORT" "$TMP/port.log" || fail "port message: $(cat "$TMP/port.log")"
  ! grep -q "MICRO_CEPH_PORT" "$TMP/port.log" || fail "port message names micro-ceph's variable"
  for named in $(grep -o "logs: [^)]*" "$TMP/port.log" | cut -d' ' -f2); do
    [[ -d $named ]] || fail "the message names a log folder that does not exist: $named"
  done
  "$SRC/scripts/lab" down "$TMP/port" >/dev/null 2>&1 || fail "down after a failed up failed"
fi

# down: no process of the lab, no image of it, the cluster still answers.
CLOUDOS_LAB_NAME=$OTHER "$SRC/scripts/lab" down "$LAB" >"$TMP/down.log" 2>&1 || { cat "$TMP/down.log" >&2; fail "down failed"; }
for pid in $pids1; do
  ! kill -0 "$pid" 2>/dev/null || fail "pid $pid still runs after down"
done
! pgrep -f -- "$LAB/" >/dev/null || fail "a process naming $LAB still runs: $(pgrep -af -- "$LAB/")"
listed=$(rbdc ls rbd) || fail "the test cluster stopped answering"
! grep -q "^$CLOUDOS_LAB_NAME-" <<<"$listed" || fail "down left images: $listed"
[[ $(grep -c "^$OTHER-" <<<"$listed") == 2 ]] || fail "down removed another lab's images: $listed"
for image in "$OTHER-web-01-vda" "$OTHER-db-01-vda"; do rbdc rm --no-progress "rbd/$image" >/dev/null 2>&1 || true; done
[[ ! -e $LAB/lab.json ]] || fail "down left lab.json"
"$SRC/scripts/lab" down "$LAB" >/dev/null 2>&1 || fail "a second down failed"

echo "lab smoke: OK"
