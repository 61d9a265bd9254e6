#!/usr/bin/python3
"""Browser tests of the console's one-disk restore, verify and retention.

Brings a lab up on the test cluster (CLOUDOS_TEST_CEPH_CONF), starts
cloudos-websvc on it, and in headless Chromium checks that:
  - the restore confirmation of a set of the lab's two-disk VM offers every
    disk or one, names the disk whose data is replaced, and a restore of the
    second disk alone puts it back while the first keeps its newer data;
  - Verify of a set runs to its result, shown with the set's last verify
    in the sets table; an object damaged in the pool makes the VM's verify
    find the set damaged: the table marks it and its Restore is disabled;
    a full verify once the object is whole again clears the mark;
  - the Retention panel: an admin stores a policy, previews what a prune
    keeps (and by which rule) and what goes, and prunes after a
    confirmation that names the sets that go;
  - an operator may verify but gets neither the policy form nor Preview
    and Prune; a viewer gets no Verify;
  - the browser reports no script or policy error.
Then brings everything down, also on failure.

  /usr/bin/python3 tests/console/stored_actions_test.py [--build-dir build]

Exit 77 (skipped) when CLOUDOS_TEST_CEPH_CONF is unset. With
CLOUDOS_CONSOLE_SCREENSHOTS=DIR it saves console-restore-disk.png,
console-verify.png and console-retention.png into DIR.
"""

import json
import os
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_test as ct  # noqa: E402
from console_test import Console, check, say  # noqa: E402

DAY = 86400
# Catalog-only sets of the small VM for retention: two chains, the older
# one past what "keep the last 1" keeps.
RETENTION_SETS = [
    ("ret-full-a", "FULL", "ret-full-a", 9),
    ("ret-inc-a1", "INCREMENTAL", "ret-full-a", 8),
    ("ret-full-b", "FULL", "ret-full-b", 5),
    ("ret-inc-b1", "INCREMENTAL", "ret-full-b", 4),
]


def add_retention_sets(env):
    """The RETENTION_SETS rows of the lab's smaller VM in backupd's catalog."""
    config_path = env.lab["agent"]["config"]
    with open(config_path) as f:
        config = json.load(f)
    with open(config["websvc"]["jobs"]["template"]) as f:
        template = json.load(f)
    resource, pool = template["source"]["id"], template["target"]["id"]
    small = min(env.lab["vms"], key=lambda vm: sum(disk["size"] for disk in vm["disks"]))
    url = "http://127.0.0.1:%d/d2/r/catalog/cloudos" % config["backupd"]["port"]
    now = int(time.time())
    for set_uuid, kind, incarnation, days in RETENTION_SETS:
        start = now - days * DAY
        doc = {"set_uuid": set_uuid, "name": "retention", "agent": config["agent_uuid"], "job_id": "retention",
               "job_uid": "", "definition_id": "retention", "resource_uuid": resource, "backup_type": kind,
               "incarnation": incarnation, "set_ids": [incarnation], "start_time": start, "end_time": start + 60,
               "source_size": 1 << 20, "set_size": 1 << 20, "host_id": small["host_id"], "vm_id": small["id"],
               "vm_name": small["name"], "vm_config": {}, "vm_disks": [], "snapshot_id": "", "pieces": [],
               "storages": [{"pool_uuid": pool, "size": 1 << 19, "extras": {}}], "pool_uuid": pool, "uri": "",
               "host_uuid": config["host_uuid"]}
        if kind == "INCREMENTAL":
            doc["base_set_uuid"] = incarnation
        req = urllib.request.Request(url, data=json.dumps(doc).encode(), method="POST",
                                     headers={"X-Access-Key": config["access_key"],
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=ct.UI_TIMEOUT) as reply:
            check(reply.status in (200, 201), "backupd refused set %s" % set_uuid)


def wait_job(env, job_id):
    """Polls the service until the job ends; its status."""
    deadline = time.monotonic() + ct.JOB_TIMEOUT
    while time.monotonic() < deadline:
        status = env.rpc("cloudos.jobs.status", {"job_id": job_id})
        if not status["running"] and status["outcome"]:
            return status
        time.sleep(1)
    raise ct.Failure("job %s did not end within %d s" % (job_id, ct.JOB_TIMEOUT))


def pool_objects(env, set_uuid):
    """The files of the pool that hold set `set_uuid`'s objects."""
    found = []
    for root, _, names in os.walk(os.path.join(env.lab_dir, "pool")):
        found += [os.path.join(root, n) for n in names if set_uuid in n]
    return sorted(found)


def run_checks(env, screenshots):
    c = Console(env, screenshots)
    d = env.driver
    lab = env.lab
    small = min(lab["vms"], key=lambda vm: sum(disk["size"] for disk in vm["disks"]))
    big = next(vm for vm in lab["vms"] if len(vm["disks"]) >= 2)
    passed = []

    def done(name):
        passed.append(name)
        say("ok - " + name)

    def open_vm(vm):
        c.find('#tree li.vm[data-vm-id="%s"] .vm-open' % vm["id"]).click()
        c.wait(lambda: c.attr("#sets", "data-vm-id") == vm["id"] and c.attr("#sets", "data-loading") is None,
               "the sets of %s" % vm["id"])

    def set_row(set_uuid):
        return '#sets tbody tr[data-set-uuid="%s"]' % set_uuid

    d.get(env.url)
    c.sign_in(env.token)
    c.wait(lambda: c.visible("#app"), "the console after signing in")
    c.wait_tree()

    # A full backup of the two-disk VM, started through the service.
    open_vm(big)
    started = env.rpc("cloudos.jobs.start", {"type": "backup_full",
                                             "vms": [{"vm_id": big["id"], "user_id": big["user_id"]}]})
    status = wait_job(env, started["job_id"])
    check(status["outcome"] == "succeeded", "the backup of %s: %s" % (big["id"], status))
    c.find("#vm-refresh").click()  # the page may not have seen the job run
    c.wait(lambda: c.attr("#sets", "data-count") == "1", "the new set under %s" % big["id"])
    set_uuid = c.attr('#sets tbody tr[data-backup-type="FULL"]', "data-set-uuid")

    # One disk of it: the confirmation offers every disk or one and names what is replaced.
    first, second = big["disks"][0], big["disks"][1]
    backup = {disk["image"]: ct.image_digest(env.ceph_conf, disk["image"]) for disk in big["disks"]}
    for disk in big["disks"]:
        ct.overwrite_image(env.ceph_conf, disk["image"])
    changed = {disk["image"]: ct.image_digest(env.ceph_conf, disk["image"]) for disk in big["disks"]}
    check(all(changed[i] != backup[i] for i in backup), "rbd bench changed nothing")
    c.find(set_row(set_uuid) + ' button[data-action="restore"]').click()
    c.wait(lambda: c.visible("#restore-confirm"), "the restore confirmation")
    choices = [e.get_attribute("value") for e in c.find_all('#restore-choices input[name="restore-disk"]')]
    check(choices == ["", first["id"], second["id"]] or choices == ["", second["id"], first["id"]],
          "the choices are %s" % choices)
    check(c.find('#restore-choices input[value=""]').is_selected(), "every disk is not the default")
    warning = c.text("#restore-disks")
    check(first["name"] in warning and second["name"] in warning, "all disks: " + warning)
    c.find('#restore-choices input[value="%s"]' % second["id"]).click()
    c.wait(lambda: c.attr("#restore-confirm", "data-disks") == second["id"], "the choice of one disk")
    warning = c.text("#restore-disks")
    check(warning.startswith("The current data of disk %s of " % second["name"]) and
          ("Disk %s stays as it is." % first["name"]) in warning, "one disk: " + warning)
    c.shot("console-restore-disk", "#restore-confirm")
    jobs_before = c.job_ids()
    c.find("#restore-start").click()
    job = c.wait_new_job(jobs_before, "restore")
    c.follow_job(job)
    check(c.job_attr(job, "data-outcome") == "succeeded", "the restore: " + c.job_failure_text(job))
    check(ct.image_digest(env.ceph_conf, second["image"]) == backup[second["image"]],
          "the restored disk differs from its backup")
    check(ct.image_digest(env.ceph_conf, first["image"]) == changed[first["image"]],
          "the disk left out of the restore was changed")
    done("a restore of one disk from the page puts that disk back and leaves the other as it was")

    # Verify of the set: its result, and the set's last verify in the table.
    c.find(set_row(set_uuid) + ' button[data-action="verify"]').click()
    c.wait(lambda: c.attr("#verify-status", "data-state") == "ended", "the verify of the set", timeout=ct.JOB_TIMEOUT)
    check(c.attr("#verify-status", "data-outcome") == "ok", "the verify: " + c.text("#verify-status") +
          c.text("#verify-error"))
    check(c.attr("#verify-progress", "value") == c.attr("#verify-progress", "max"), "the progress is not full")
    check(c.find_all('#verify-result li[data-set-uuid="%s"][data-outcome="ok"]' % set_uuid), "the set's result")
    c.wait(lambda: c.attr(set_row(set_uuid), "data-verify-outcome") == "ok", "the set's verify in the table")
    check(c.text(set_row(set_uuid) + ' td[data-field="verify"]').startswith("whole (full"),
          "the verified cell: " + c.text(set_row(set_uuid) + ' td[data-field="verify"]'))
    done("Verify of a set shows its result and the set's last verify")

    # A damaged object: the VM's verify marks the set; its Restore is disabled.
    objects = pool_objects(env, set_uuid)
    check(objects, "no object of set %s in the pool" % set_uuid)
    victim = max(objects, key=os.path.getsize)
    with open(victim, "rb") as f:
        saved = f.read()
    damaged = bytearray(saved)
    damaged[len(damaged) // 2] ^= 0x5A
    with open(victim, "wb") as f:
        f.write(damaged)
    try:
        c.find("#verify-vm").click()
        c.wait(lambda: c.attr("#verify-status", "data-state") == "running", "the VM's verify to start")
        c.wait(lambda: c.attr("#verify-status", "data-state") == "ended", "the VM's verify", timeout=ct.JOB_TIMEOUT)
        check(c.attr("#verify-status", "data-outcome") == "damaged", "the verify of a damaged object: " +
              c.text("#verify-status"))
        check(os.path.basename(victim) in c.text('#verify-result li[data-set-uuid="%s"]' % set_uuid),
              "the result does not name the bad object: " + c.text("#verify-result"))
        c.wait(lambda: c.attr(set_row(set_uuid), "data-damaged") == "true", "the damaged mark in the table")
        check(c.find_all(set_row(set_uuid) + ' [data-mark="damaged"]'), "no damaged badge")
        check(not c.find(set_row(set_uuid) + ' button[data-action="restore"]').is_enabled(),
              "a damaged set may be restored from the page")
        c.shot("console-verify", "#sets")
    finally:
        with open(victim, "wb") as f:
            f.write(saved)
    c.find(set_row(set_uuid) + ' button[data-action="verify"]').click()
    c.wait(lambda: c.attr("#verify-status", "data-outcome") == "ok", "a verify of the whole set again",
           timeout=ct.JOB_TIMEOUT)
    c.wait(lambda: c.attr(set_row(set_uuid), "data-damaged") == "false", "the damaged mark cleared")
    check(c.find(set_row(set_uuid) + ' button[data-action="restore"]').is_enabled(), "Restore stays disabled")
    done("a damaged object is found by the VM's verify and marked; a whole set again clears the mark")

    # Retention: store a policy, preview, prune after a confirmation.
    open_vm(small)
    check(c.attr("#sets", "data-count") == str(len(RETENTION_SETS)), "the small VM's sets")
    c.wait(lambda: c.attr("#retention-panel", "data-policy") == "none", "no policy yet")
    field = c.find("#policy-keep_last")
    field.clear()
    field.send_keys("1")
    c.find("#policy-save").click()
    c.wait(lambda: c.attr("#retention-panel", "data-policy") == "set", "the stored policy")
    check(c.text("#policy-text").startswith("Keeps the last 1 per VM"), "the policy: " + c.text("#policy-text"))
    check(env.rpc("cloudos.sets.policy")["policy"]["keep_last"] == 1, "the catalog's policy")
    c.find("#prune-preview").click()
    c.wait(lambda: c.attr("#retention-panel", "data-prune") in ("previewed", "failed"), "the preview",
           timeout=ct.JOB_TIMEOUT)
    check(c.attr("#retention-panel", "data-prune") == "previewed", "the preview: " + c.text("#prune-error"))
    table = '#prune-result table[data-vm-id="%s"]' % small["id"]

    def decision(uuid):
        return c.attr(table + ' tr[data-set-uuid="%s"]' % uuid, "data-decision")

    check([decision(u) for u, _, _, _ in RETENTION_SETS] == ["goes", "goes", "keep", "keep"],
          "the decisions: %s" % [decision(u) for u, _, _, _ in RETENTION_SETS])
    check("keep_last 1" in c.text(table + ' tr[data-set-uuid="ret-inc-b1"]'), "why the newest is kept")
    check("base of kept set ret-inc-b1" in c.text(table + ' tr[data-set-uuid="ret-full-b"]'), "why its base is kept")
    check(c.attr("#sets", "data-count") == str(len(RETENTION_SETS)), "the preview removed sets")
    c.find("#prune-start").click()
    c.wait(lambda: c.visible("#prune-confirm"), "the prune confirmation")
    named = sorted(e.get_attribute("data-set-uuid") for e in c.find_all("#prune-confirm-sets li"))
    check(named == ["ret-full-a", "ret-inc-a1"], "the confirmation names %s" % named)
    c.shot("console-retention", "#retention-panel")
    c.find("#prune-run").click()
    c.wait(lambda: c.attr("#retention-panel", "data-prune") in ("pruned", "failed"), "the prune",
           timeout=ct.JOB_TIMEOUT)
    check(c.attr("#retention-panel", "data-prune") == "pruned", "the prune: " + c.text("#prune-error"))
    check([decision(u) for u, _, _, _ in RETENTION_SETS] == ["removed", "removed", "keep", "keep"],
          "after the prune: %s" % [decision(u) for u, _, _, _ in RETENTION_SETS])
    c.wait(lambda: c.attr("#sets", "data-count") == "2" and c.attr("#sets", "data-loading") is None,
           "the sets after the prune")
    left = sorted(r["set_uuid"] for r in env.rpc("cloudos.sets.list", {"host_id": small["host_id"],
                                                                      "vm_id": small["id"]})["rows"])
    check(left == ["ret-full-b", "ret-inc-b1"], "the catalog keeps %s" % left)
    done("an admin stores a policy, previews the prune and prunes what the confirmation names")

    # Roles: an operator verifies but does not prune; a viewer does neither.
    tokens = {}
    for name, role in (("olga", "operator"), ("vic", "viewer")):
        env.rpc("cloudos.accounts.add_user", {"name": name, "role": role})
        tokens[role] = env.rpc("cloudos.accounts.add_token", {"name": name})["token"]
    for role in ("operator", "viewer"):
        c.find("#logout").click()
        c.sign_in(tokens[role])
        c.wait(lambda: c.visible("#app") and c.text("#whoami").endswith("(%s)" % role), "signed in as " + role)
        c.wait_tree()
        open_vm(big)
        verify = set_row(set_uuid) + ' button[data-action="verify"]'
        c.wait(lambda: c.find_all(verify), "the set's row")
        may_verify = role == "operator"
        check(c.visible(verify) == may_verify and c.visible("#verify-vm") == may_verify,
              "%s: Verify shown %s" % (role, c.visible(verify)))
        check(not c.visible("#prune-preview") and not c.visible("#prune-start") and not c.visible("#policy-form"),
              "%s: the prune or the policy form is offered" % role)
        check(c.visible("#prune-roles") and c.visible("#policy-text"), "%s: the policy is not shown" % role)
        answer = env.rpc_answer("cloudos.sets.prune", {"dry_run": True}, token=tokens[role])
        check(answer.get("error", {}).get("code") == -32003, "%s's prune: %s" % (role, answer))
    c.find("#logout").click()
    done("an operator may verify but not prune; a viewer may do neither")

    problems = [entry["message"] for entry in d.get_log("browser")
                if entry.get("level") == "SEVERE" and "status of 401" not in entry.get("message", "")]
    check(not problems, "the browser reports:\n" + "\n".join(problems))
    done("no script or security-policy error in the browser")
    return passed


def main():
    return ct.run_test(__doc__, add_retention_sets, run_checks)


if __name__ == "__main__":
    sys.exit(main())
