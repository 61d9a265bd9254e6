#!/usr/bin/env bash
# scripts/lab with CLOUDOS_LAB_VMS on the test cluster ($CLOUDOS_TEST_CEPH_CONF):
# N VMs spread over several hosts and clusters of the simulated platform,
# each with one or two disks of 1 to 4 MiB holding the content lab.json
# records; the job definitions select every VM, by list and by host; a
# full backup by host records one set per VM. Another N on the same DIR is
# refused until down.
#
#   tests/integration/lab_vms.sh      (exit 77: no test cluster, skipped)
set -euo pipefail

SRC=$(cd -- "$(dirname -- "$0")/../.." && pwd -P)
[[ -n ${CLOUDOS_TEST_CEPH_CONF:-} && -r ${CLOUDOS_TEST_CEPH_CONF:-} ]] \
  || { echo "lab vms: CLOUDOS_TEST_CEPH_CONF names no cluster; skipped"; exit 77; }

TMP=$(mktemp -d /tmp/lab-vms.XXXXXX)
LAB=$TMP/lab
N=7
export CLOUDOS_LAB_CEPH_CONF=$CLOUDOS_TEST_CEPH_CONF
export CLOUDOS_LAB_NAME=vms$$
export CLOUDOS_LAB_TIMEOUT=60
export CLOUDOS_LAB_VMS=$N

cleanup() {
  "$SRC/scripts/lab" down "$LAB" >/dev/null 2>&1 || true
  rm -rf -- "$TMP"
}
trap cleanup EXIT
fail() { echo "lab vms: FAIL: $*" >&2; exit 1; }

"$SRC/scripts/lab" up "$LAB" >"$TMP/up.log" 2>&1 || { cat "$TMP/up.log" >&2; fail "up failed"; }
if CLOUDOS_LAB_VMS=$((N + 1)) "$SRC/scripts/lab" up "$LAB" >"$TMP/up2.log" 2>&1; then fail "up with another N succeeded"; fi
grep -q "run 'scripts/lab down" "$TMP/up2.log" || fail "another N: $(cat "$TMP/up2.log")"

timeout 300 python3 - "$LAB/lab.json" "$N" <<'PY' || fail "the VMs, disks or job definitions are not as asked"
import hashlib, json, subprocess, sys
info = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
state = json.load(open(info["sim"]["state"]))["uca"]
problems = []
def check(ok, what):
    if not ok:
        problems.append(what)

vms = info["vms"]
check(len(vms) == n and len({vm["id"] for vm in vms}) == n, "%d VMs" % len(vms))
hosts = {vm["host_id"] for vm in vms}
clusters = {h["ClusterId"] for h in state["hosts"] if h["HostId"] in hosts}
check(len(hosts) >= 2 and len(clusters) >= 2, "hosts %s over clusters %s" % (sorted(hosts), sorted(clusters)))
check(sorted(len(vm["disks"]) for vm in vms) == sorted(2 if i % 3 == 0 else 1 for i in range(1, n + 1)),
      "one or two disks a VM")
sim_vms = {vm["InstanceId"]: vm for vm in state["vms"]}
conf = info["ceph"]["conf"]
for vm in vms:
    check(sim_vms.get(vm["id"], {}).get("HostId") == vm["host_id"], vm["id"] + ": host in the simulator")
    for disk in vm["disks"]:
        check(1 << 20 <= disk["size"] <= 4 << 20, disk["image"] + ": 1 to 4 MiB")
        data = subprocess.run(["timeout", "60", "rbd", "-c", conf, "export", "--no-progress", disk["image"], "-"],
                              capture_output=True, check=True).stdout
        check(len(data) == disk["size"] and hashlib.sha256(data).hexdigest() == disk["fill_sha256"],
              disk["image"] + ": content")
ids = sorted(vm["id"] for vm in vms)
jobs = info["jobs"]
for key in ("backup_full", "backup_incremental"):
    listed = json.load(open(jobs[key]))["source"]["entries"]
    check(sorted(e["instance_id"] for e in listed if e["type"] == "VirtualMachine") == ids, key + ": every VM")
    by_host = json.load(open(jobs[key + "_by_host"]))["source"]["entries"]
    check(all(e["type"] == "HostSystem" for e in by_host) and {e["instance_id"] for e in by_host} == hosts,
          key + "_by_host: every host")
if problems:
    sys.exit("lab vms: " + "; ".join(problems))
PY

# A full backup of every VM, chosen by host.
JOB=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["programs"]["cloudos_job"])' "$LAB/lab.json")
DEF=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["jobs"]["backup_full_by_host"])' "$LAB/lab.json")
timeout 900 "$JOB" --config "$LAB/agent.json" "$DEF" >"$TMP/job.out" 2>"$TMP/job.log" \
  || { tail -n 30 "$TMP/job.log" >&2; fail "the full backup by host failed"; }
"$SRC/scripts/lab" restore-def "$LAB" >"$TMP/rd.log" 2>&1 || { cat "$TMP/rd.log" >&2; fail "restore-def failed"; }
python3 - "$LAB/lab.json" <<'PY' || fail "the restore definition does not hold one full set per VM"
import json, sys
info = json.load(open(sys.argv[1]))
entries = json.load(open(info["jobs"]["restore_latest"]))["source"]["entries"]
if sorted(e["source_vm_id"] for e in entries) != sorted(vm["id"] for vm in info["vms"]):
    sys.exit("lab vms: restore entries %s" % [e["source_vm_id"] for e in entries])
PY
grep -c "(FULL)" "$TMP/rd.log" | grep -qx "$N" || fail "not one full set per VM: $(cat "$TMP/rd.log")"

"$SRC/scripts/lab" down "$LAB" >"$TMP/down.log" 2>&1 || { cat "$TMP/down.log" >&2; fail "down failed"; }
echo "lab vms: OK"
