#!/usr/bin/env python3
"""Files of the lab (scripts/lab): the disk contents, the simulator state,
the agent configuration, the backupd seed, the job definitions, lab.json and
env.sh. Everything is derived from the samples in docs/, so the samples and
the lab cannot drift apart; only ports, paths, keys and images are filled in.

Called by scripts/lab only; inputs come from LAB_* environment variables,
never a secret on a command line.

    lab_files.py plan                    the lab's VMs and disks, one disk a line
    lab_files.py images                  the images lab.json names, one a line
    lab_files.py fill FILE MIB SEED      deterministic disk content, prints sha256
    lab_files.py make-images             every missing image of plan, in one process
    lab_files.py state                   DIR/sim-state.json
    lab_files.py agents                  one line per agent host: index and folder
    lab_files.py config                  per agent: agent.json, seed, jobs; lab.json, env.sh
    lab_files.py restore-def             per agent: jobs/restore-latest.json
    lab_files.py change                  new data in every disk (rbd import-diff)
    lab_files.py s3-purge                the objects of the lab's prefix in its S3 pool
"""

import copy
import hashlib
import json
import os
import random
import re
import secrets
import socket
import sys
import uuid
import urllib.error
import urllib.parse
import urllib.request

MIB = 1 << 20
FORMAT = 1
# Default sizes (MiB) of the lab's disks, in the order of plan().
DEFAULT_MIB = {"disk-1": 40, "disk-2": 48, "disk-3": 32}


def env(name, default=None):
    value = os.environ.get(name, default)
    if value is None:
        sys.exit("lab: internal error: %s is not set" % name)
    return value


def src(path):
    return os.path.join(env("LAB_SRC"), path)


def lab_dir(*parts):
    return os.path.join(env("LAB_DIR"), *parts)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write(path, value, mode=0o644):
    """Writes JSON to a temporary name with `mode`, then renames it into place."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        if isinstance(value, str):
            f.write(value)
        else:
            json.dump(value, f, indent=2, ensure_ascii=False)
            f.write("\n")
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def sample_state():
    return load(src("docs/sim-state.sample.json"))


def lab_uca():
    """The UCA section of the lab's platform. By default the sample's first
    host and its VMs. With LAB_VMS=N: N VMs spread over hosts (one per 25
    VMs, at least two) and clusters (one per four hosts, at least two), each
    VM of the sample's first VM's form with one disk, every third with two."""
    uca = sample_state()["uca"]
    count = os.environ.get("LAB_VMS", "")
    if not count:
        host = uca["hosts"][0]["HostId"]
        uca["hosts"] = [h for h in uca["hosts"] if h["HostId"] == host]
        uca["vms"] = [vm for vm in uca["vms"] if vm.get("HostId") == host]
        return uca
    n = int(count)
    n_hosts = min(n, max(2, -(-n // 25)))
    n_clusters = min(n_hosts, max(2, -(-n_hosts // 4)))
    zone = uca["zones"][0]["ZoneId"]
    cluster_t, host_t, vm_t = uca["clusters"][0], uca["hosts"][0], uca["vms"][0]
    uca["clusters"] = [dict(cluster_t, ClusterId="cluster-%d" % c, ClusterName="Cluster %d" % c, ZoneId=zone)
                       for c in range(1, n_clusters + 1)]
    uca["hosts"] = [dict(host_t, HostId="host-%d" % h, HostName="cvk-%02d" % h, HostDesc="lab host %d" % h,
                         ClusterId="cluster-%d" % ((h - 1) % n_clusters + 1))
                    for h in range(1, n_hosts + 1)]
    disk_t = vm_t["Disks"][0]
    vms = []
    for i in range(1, n + 1):
        name = "node-%04d" % i
        disks = [dict(disk_t, DiskId="disk-%d-%d" % (i, j + 1), DiskName="%s-%s" % (name, ("sys", "data")[j]),
                      DiskTarget="vd" + "ab"[j])
                 for j in range(2 if i % 3 == 0 else 1)]
        vms.append(dict(vm_t, InstanceId="vm-%d" % i, DomainName=name, DomainDesc="lab VM %d" % i,
                        HostId="host-%d" % ((i - 1) % n_hosts + 1), Disks=disks))
    uca["vms"] = vms
    return uca


def plan():
    """The lab's VMs (lab_uca()), each disk an image "<lab>-<vm name>-<target>":
    by default web-01 with one disk and db-01 with two (40, 48 and 32 MiB);
    with LAB_VMS each disk 1 to 4 MiB, chosen by its id."""
    uca = lab_uca()
    size_override = os.environ.get("LAB_DISK_MIB", "")
    generated = bool(os.environ.get("LAB_VMS", ""))
    lab = env("LAB_NAME")
    vms = []
    for vm in uca["vms"]:
        disks = []
        for i, disk in enumerate(vm["Disks"]):
            target = disk.get("DiskTarget", "vd" + chr(ord("a") + i))
            if size_override:
                mib = int(size_override)
            elif generated:
                mib = random.Random(disk["DiskId"]).randrange(1, 5)
            else:
                mib = DEFAULT_MIB.get(disk["DiskId"], 32)
            disks.append({"id": disk["DiskId"], "name": disk.get("DiskName", disk["DiskId"]),
                          "target": target, "pool": "rbd",
                          "image_name": "%s-%s-%s" % (lab, vm.get("DomainName", vm["InstanceId"]), target),
                          "mib": mib})
        vms.append({"id": vm["InstanceId"], "name": vm.get("DomainName", vm["InstanceId"]),
                    "user_id": vm.get("UserId", "user-1"), "host_id": vm["HostId"], "disks": disks})
    return vms


def cmd_images():
    """The images lab.json describes: "pool/image vm-name disk-id" a line."""
    for vm in load(lab_dir("lab.json"))["vms"]:
        for disk in vm["disks"]:
            print(disk["image"], vm["name"], disk["id"])


def cmd_plan():
    for index, vm in enumerate(plan()):
        for disk in vm["disks"]:
            print(vm["id"], disk["id"], disk["pool"] + "/" + disk["image_name"], disk["mib"], index)


TEXT = (b"2026-01-01T00:00:00Z cvk-01 backup agent: VM web-01 disk vda block %08d "
        b"checked, state normal, nothing to report.\n")


OBJECT_MIB = 4  # RBD's default object size: a hole of one whole object stays unallocated


def fill_blocks(mib, seed):
    """The content of a disk of MIB MiB, deterministically from SEED, one
    MiB at a time (None for a MiB of zeros): about one RBD object (4 MiB)
    in five is zeros (always the middle one, never the first), the others
    hold per MiB random data, compressible text or zeros (about 45/35/20 %)."""
    mib, rng = int(mib), random.Random(int(seed))
    objects = (mib + OBJECT_MIB - 1) // OBJECT_MIB
    zero_objects = {o for o in range(1, objects) if rng.random() < 0.2}
    if objects > 1:
        zero_objects.add(objects // 2)
    for block in range(mib):
        pick = rng.random()
        if block // OBJECT_MIB in zero_objects:
            yield None
        elif block == 0 or pick < 0.45:
            yield rng.randbytes(MIB)
        elif pick < 0.80:
            line = TEXT % block
            data = (line * (MIB // len(line) + 1))[:MIB]
            # A random 4 KiB inside keeps the text from being all alike.
            at = rng.randrange(0, MIB // 4096) * 4096
            yield data[:at] + rng.randbytes(4096) + data[at + 4096:]
        else:
            yield None


def cmd_fill(path, mib, seed):
    """Writes MIB MiB to FILE (fill_blocks) and prints its sha256. Zeros are
    holes in FILE, and `rbd import` leaves them unallocated (whole objects
    are never created)."""
    digest = hashlib.sha256()
    zeros = bytes(MIB)
    with open(path, "wb") as f:
        for data in fill_blocks(mib, seed):
            if data is None:
                f.seek(MIB, os.SEEK_CUR)
                digest.update(zeros)
            else:
                f.write(data)
                digest.update(data)
        f.truncate(int(mib) * MIB)
    print(digest.hexdigest())


def cmd_make_images():
    """Creates every image of plan() that is missing, in one process over
    one cluster connection (librbd through Debian's python3-rbd), with the
    content `fill` gives the same disk: what one `rbd import` per image
    does, for platforms of many VMs. Seeds, records and refusals are those
    of scripts/lab's per-image loop: LAB_FILL_SEED * 100 + the disk's
    position; DIR/images/<pool>_<image>.sha256 and DIR/images/made; an
    image that exists with another size, or without the lab's record, is
    refused. Every cluster operation is bounded (LAB_TIMEOUT)."""
    import rados
    import rbd
    timeout = str(int(env("LAB_TIMEOUT", "60")))
    fill_seed = int(env("LAB_FILL_SEED", "1"))
    made_path = lab_dir("images", "made")
    os.makedirs(lab_dir("images"), exist_ok=True)
    try:
        with open(made_path, encoding="utf-8") as f:
            made = {line.strip() for line in f}
    except OSError:
        made = set()
    cluster = rados.Rados(conffile=env("LAB_CEPH_CONF"), rados_id="admin")
    for key in ("client_mount_timeout", "rados_mon_op_timeout", "rados_osd_op_timeout"):
        cluster.conf_set(key, timeout)
    cluster.connect(timeout=int(timeout))
    ioctxs, created, kept = {}, 0, 0
    try:
        disks = [(vm, d) for vm in plan() for d in vm["disks"]]
        for n, (vm, disk) in enumerate(disks, start=1):
            pool, name = disk["pool"], disk["image_name"]
            image, want = pool + "/" + name, disk["mib"] * MIB
            if pool not in ioctxs:
                ioctxs[pool] = cluster.open_ioctx(pool)
                existing = set(rbd.RBD().list(ioctxs[pool]))
            ioctx = ioctxs[pool]
            record = lab_dir("images", image.replace("/", "_") + ".sha256")
            if name in existing:
                with rbd.Image(ioctx, name, read_only=True) as img:
                    size = img.size()
                if size != want:
                    sys.exit("lab: image %s exists with %d bytes, the lab wants %d; run 'scripts/lab down %s' "
                             "(or remove the image) first" % (image, size, want, env("LAB_DIR")))
                if not fill_hash(image):
                    sys.exit("lab: image %s exists but was not made by this lab; remove it or choose another "
                             "CLOUDOS_LAB_NAME" % image)
                kept += 1
                continue
            rbd.RBD().create(ioctx, name, want, old_format=False)
            # Recorded as made at once: down removes it even if filling fails.
            if image not in made:
                with open(made_path, "a", encoding="utf-8") as f:
                    f.write(image + "\n")
                made.add(image)
            digest = hashlib.sha256()
            zeros = bytes(MIB)
            with rbd.Image(ioctx, name) as img:
                for block, data in enumerate(fill_blocks(disk["mib"], fill_seed * 100 + n)):
                    # A fresh image reads zeros: like rbd import, no zero is written.
                    if data is None:
                        digest.update(zeros)
                    else:
                        img.write(data, block * MIB)
                        digest.update(data)
            write(record, digest.hexdigest() + "\n")
            created += 1
            if created % 100 == 0:
                print("lab: %d images created" % created, flush=True)
    except (rados.Error, rbd.Error) as e:
        sys.exit("lab: could not make the images: %s" % e)
    finally:
        for ioctx in ioctxs.values():
            ioctx.close()
        cluster.shutdown()
    print("lab: %d images created, %d kept (%d VMs)" % (created, kept, len({vm["id"] for vm, _ in disks})))


def ceph_conf_values(path):
    """mon host, fsid and keyring path of the [global] section of a ceph.conf."""
    values, section = {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = re.split(r"\s[#;]", raw.strip(), maxsplit=1)[0].strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]").strip()
                continue
            if section not in ("global", "client", "client.admin") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            values[re.sub(r"[ -]+", "_", key.strip())] = value.strip()
    if "mon_host" not in values:
        sys.exit("lab: %s names no 'mon host'" % path)
    return values


def admin_key(conf_path, conf):
    """The client.admin key of the cluster's keyring (never printed)."""
    keyring = keyring_path(conf_path, conf)
    section = None
    try:
        with open(keyring, encoding="utf-8") as f:
            for raw in f:
                line = raw.strip()
                if line.startswith("["):
                    section = line.strip("[]").strip()
                elif section == "client.admin" and line.split("=", 1)[0].strip() == "key":
                    key = line.split("=", 1)[1].strip()
                    if re.fullmatch(r"[\w=/+]+", key):
                        return key
    except OSError as e:
        sys.exit("lab: cannot read the keyring %s: %s" % (keyring, e.strerror))
    sys.exit("lab: no client.admin key in %s" % keyring)


def cmd_state():
    """The sample state cut to the lab: its zone, the lab's clusters, hosts
    and VMs (lab_uca()) with their images, the storage server, and a OneStor
    section that describes the lab's cluster."""
    state = sample_state()
    uca = state["uca"] = lab_uca()
    vms = {vm["id"]: vm for vm in plan()}
    uca["snapshots"] = []
    uca["settings"]["processing_polls"] = 1
    for vm in uca["vms"]:
        lab_disks = {d["id"]: d for d in vms[vm["InstanceId"]]["disks"]}
        for disk in vm["Disks"]:
            d = lab_disks[disk["DiskId"]]
            disk["DiskPath"] = d["pool"] + "/" + d["image_name"]
            disk["DiskTarget"] = d["target"]
            disk["StoragePool"] = d["pool"]
            disk["Size"] = d["mib"]
            disk["SizeUnit"] = "MiB"
    server = uca["storage_servers"][0]
    server["ManageIp"], server["ManagePort"], server["ManageProtocol"] = "127.0.0.1", "self", "http"
    server["Gateways"] = []
    conf_path = env("LAB_CEPH_CONF")
    conf = ceph_conf_values(conf_path)
    onestor = state["onestor"]
    cluster = onestor["clusters"][0]
    if cluster["id"] != server["ServerId"]:
        sys.exit("lab: docs/sim-state.sample.json: the OneStor cluster id must be the storage server id")
    text = "[global]\n"
    if "fsid" in conf:
        text += "fsid = %s\n" % conf["fsid"]
    text += "mon host = %s\n" % conf["mon_host"]
    cluster["conf"] = text
    # Exactly what the module's keyring match takes: the section line and
    # the key line, nothing after it.
    cluster["keyring"] = "[client.admin]\n\tkey = %s" % admin_key(conf_path, conf)
    write(lab_dir("sim-state.json"), state, 0o600)


def storage_password(state):
    """The plain password behind the storage server's PwdHash (the sample's
    decrypt table), which must be a OneStor user's password."""
    uca = state["uca"]
    server = uca["storage_servers"][0]
    password = uca.get("passwords", {}).get(server.get("PwdHash", ""))
    user = next((u for u in state["onestor"]["users"] if u["username"] == server.get("Username", "admin")), None)
    if password is None or user is None or user["password"] != password:
        sys.exit("lab: docs/sim-state.sample.json: the storage server's PwdHash must decrypt to its OneStor user's password")
    return server.get("Username", "admin"), password


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def programs():
    return {k: os.environ.get("LAB_BIN_" + k.upper(), "") for k in
            ("cloudos_job", "cloudos_servant", "cloudos_sim", "backupd", "cloudosctl", "module")}


def agent_count():
    """CLOUDOS_LAB_AGENTS as scripts/lab checked it (1 when unset)."""
    return int(os.environ.get("LAB_AGENTS", "") or "1")


def agent_dir(index, *parts):
    """The folder of agent host `index`: DIR itself for the first (the
    one-agent lab's layout), DIR/agent-N for the others."""
    return lab_dir(*parts) if index == 1 else lab_dir("agent-%d" % index, *parts)


def agent_ids(index, host_uuid, agent_uuid, entry_uuid, channel_uuid):
    """Host, agent, platform entry and channel uuids of agent host `index`:
    the samples' for the first, derived from them (stable across `up`s)
    for the others."""
    if index == 1:
        return host_uuid, agent_uuid, entry_uuid, channel_uuid
    base = uuid.UUID(host_uuid)
    return tuple(str(uuid.uuid5(base, "lab agent %d %s" % (index, what)))
                 for what in ("host", "agent", "entry", "channel"))


def agent_vms(vms, index, count):
    """The VMs agent host `index` of `count` backs up: those of every
    count-th compute host when there are hosts enough, else every count-th
    VM; starting at its own position, so the agent hosts get equal shares."""
    hosts = sorted({vm["host_id"] for vm in vms}, key=lambda h: [vm["host_id"] for vm in vms].index(h))
    if len(hosts) >= count:
        mine = set(hosts[index - 1::count])
        return [vm for vm in vms if vm["host_id"] in mine]
    return [vm for i, vm in enumerate(vms) if i % count == index - 1]


def cmd_agents():
    for index in range(1, agent_count() + 1):
        print(index, agent_dir(index))


def agent_config(index, ids, backupd_port):
    """DIR[/agent-N]/agent.json. Keys are made once and kept across `up`s
    (the daemon's stored passwords are encrypted for this key pair)."""
    host_uuid, agent_uuid = ids[0], ids[1]
    path = agent_dir(index, "agent.json")
    try:
        old = load(path)
        access_key, node_key = old["access_key"], old["node_access_key"]
    except (OSError, ValueError, KeyError):
        old, access_key, node_key = {}, secrets.token_hex(24), secrets.token_hex(24)
    # The web service (cloudos-websvc, not started by the lab): loopback, a
    # port free now, a random token; both kept across `up`s.
    websvc = old.get("websvc") if isinstance(old.get("websvc"), dict) else {}
    websvc = {"host": "127.0.0.1", "port": websvc.get("port") or free_port(),
              "token": websvc.get("token") or secrets.token_hex(32),
              # The console's jobs are made from the agent's full backup.
              "jobs": {"template": agent_dir(index, "jobs", "backup-full.json")}}
    agent = {
        "host_uuid": host_uuid, "agent_uuid": agent_uuid,
        "access_key": access_key, "node_access_key": node_key, "on_backupd": False,
        "private_key_file": "agent.key", "public_key_file": "agent.pub",
        "backupd": {"host": "127.0.0.1", "port": backupd_port, "ssl": False},
        "root_dir": agent_dir(index, "root"),
        "websvc": websvc,
    }
    write(path, agent, 0o600)
    return path, agent


def agent_seed(index, ids, sim_port, state, sample_seed, pool):
    """DIR[/agent-N]/backupd-seed.json: the agent host's platform entry (at
    the simulator, plain HTTP), its storage row (the simulator's OneStor
    API) and the shared pool."""
    host_uuid, _, entry_uuid, channel_uuid = ids
    seed = copy.deepcopy(sample_seed)
    username, password = storage_password(state)
    server = state["uca"]["storage_servers"][0]
    cluster = state["onestor"]["clusters"][0]
    entry = seed["uca_entries"][0]
    entry.update(host_uuid=host_uuid, uuid=entry_uuid, agent_channel_uuid=channel_uuid, uca_host="127.0.0.1",
                 uca_port=sim_port)
    if index > 1:
        entry["name"] = "%s (agent host %d)" % (entry.get("name", "lab platform"), index)
    row = seed["storages"][0]
    row.update(host_uuid=host_uuid, entry_uuid=entry_uuid, server_id=server["ServerId"],
               server_type=server.get("ServerType", "onestor"), manage_ip="127.0.0.1",
               manage_port=sim_port, manage_protocol="http", username=username,
               password=password, version=cluster["version"])
    row["extended_attrs"] = {"manage_ip": "127.0.0.1", "manage_port": sim_port, "manage_protocol": "http"}
    seed["pools"] = [pool]
    path = agent_dir(index, "backupd-seed.json")
    write(path, seed, 0o600)
    return path, entry


def agent_jobs(index, ids, vms, all_vms, backup, pool):
    """The sample's backup job, backing up the agent host's VMs into the
    pool, full and incremental. The first agent's ids are the one-agent
    lab's ("<lab>-backup-full"); the others' carry the agent's number."""
    lab = env("LAB_NAME")
    prefix = lab if index == 1 else "%s-agent-%d" % (lab, index)
    jobs = {}
    for subtype in ("FULL", "INCREMENTAL"):
        job = copy.deepcopy(backup)
        job.pop("uid", None)
        job.pop("max_rate_limits", None)
        job["id"] = "%s-backup-%s" % (prefix, subtype.lower())
        job["name"] = "%s %s backup" % (prefix, subtype.lower())
        job["subtype"] = subtype
        job["host"], job["agents"] = ids[0], [ids[1]]
        job["target"] = {"id": pool["uuid"], "device_id": job.get("target", {}).get("device_id", "dev-1"),
                         "name": pool.get("name", "lab pool")}
        job["source"]["entries"] = [{"type": "VirtualMachine", "instance_id": vm["id"], "user_id": vm["user_id"]}
                                    for vm in vms]
        job["options"]["reserve_snapshot"] = True
        job["options"]["compression"] = "ZSTD"
        path = agent_dir(index, "jobs", "backup-%s.json" % subtype.lower())
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(path, job)
        jobs["backup_" + subtype.lower()] = path
        # The same VMs chosen by their compute hosts, when the agent host
        # backs up every VM of those hosts.
        owned = [h for h in dict.fromkeys(vm["host_id"] for vm in vms)
                 if all(vm["host_id"] != h or vm in vms for vm in all_vms)]
        if owned and len(owned) == len(dict.fromkeys(vm["host_id"] for vm in vms)):
            by_host = copy.deepcopy(job)
            by_host["id"] += "-by-host"
            by_host["name"] += " by host"
            users = {vm["host_id"]: vm["user_id"] for vm in vms}
            by_host["source"]["entries"] = [{"type": "HostSystem", "instance_id": h, "user_id": users[h]}
                                            for h in owned]
            path = agent_dir(index, "jobs", "backup-%s-by-host.json" % subtype.lower())
            write(path, by_host)
            jobs["backup_%s_by_host" % subtype.lower()] = path
    jobs["restore_latest"] = agent_dir(index, "jobs", "restore-latest.json")
    return jobs


def keyring_path(conf_path, conf):
    keyring = conf.get("keyring") or os.path.join(os.path.dirname(conf_path), "keyring")
    if not os.path.isabs(keyring):
        keyring = os.path.join(os.path.dirname(conf_path), keyring)
    return keyring


def lab_pool(sample_seed):
    """The pool every agent host writes to, and its folder ("" when it is
    not one): DIR/pool, or the lab's namespace of a Ceph pool on the lab's
    cluster (client.admin, through the cluster's conf and keyring; the
    options also go to DIR/pool-options.json for cloudosctl)."""
    pool = copy.deepcopy(sample_seed["pools"][0])
    options = pool.setdefault("options", {})
    options["compression"] = "zstd"
    kind = env("LAB_POOL_KIND", "file")
    if kind == "file":
        pool["url"] = "file://" + lab_dir("pool")
        return pool, lab_dir("pool")
    if kind == "s3":
        gateway = s3_gateway(env("LAB_S3_ENV"))
        pool["url"] = "s3://%s/%s" % (gateway["bucket"], env("LAB_NAME"))
        pool["name"] = "lab S3 bucket"
        options.update(endpoint=gateway["endpoint"], access_key=gateway["access_key"],
                       secret_key_file=gateway["secret_key_file"])
        write(lab_dir("pool-options.json"), options, 0o600)
        return pool, ""
    if kind != "rados":
        sys.exit("lab: internal error: no pool of kind %s" % kind)
    conf_path = env("LAB_CEPH_CONF")
    conf = ceph_conf_values(conf_path)
    pool["url"] = "rados://%s/%s" % (env("LAB_RADOS_POOL"), env("LAB_NAME"))
    pool["name"] = "lab Ceph pool"
    options.update(ceph_conf=conf_path, user="admin", keyring=keyring_path(conf_path, conf))
    write(lab_dir("pool-options.json"), options, 0o600)
    return pool, ""


S3_ENV_KEYS = {"CLOUDOS_TEST_S3_ENDPOINT": "endpoint", "CLOUDOS_TEST_S3_ACCESS_KEY": "access_key",
               "CLOUDOS_TEST_S3_SECRET_KEY_FILE": "secret_key_file", "CLOUDOS_TEST_S3_BUCKET": "bucket"}


def s3_gateway(path):
    """The S3 gateway of a micro-ceph cluster, from the rgw.env it wrote:
    endpoint, access key, secret key file (the key itself is never read
    here) and its plain bucket."""
    found = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key in S3_ENV_KEYS:
                    found[S3_ENV_KEYS[key]] = value.strip().strip("'\"")
    except OSError as e:
        sys.exit("lab: cannot read the S3 gateway's %s: %s" % (path, e.strerror))
    missing = sorted(set(S3_ENV_KEYS.values()) - set(found))
    if missing:
        sys.exit("lab: %s names no %s" % (path, ", ".join(missing)))
    return found


def cmd_s3_purge():
    """Removes every object of the lab's prefix in its S3 pool (down, on a
    gateway the lab did not start). curl signs the requests (AWS Signature
    V4) with the keys given on its standard input, never its command line."""
    import subprocess
    import xml.etree.ElementTree as ET
    info = load(lab_dir("lab.json"))
    options = load(info["pool"]["options_file"])
    with open(options["secret_key_file"], encoding="utf-8") as f:
        secret = f.readline().strip()
    config = 'user = "%s:%s"\naws-sigv4 = "aws:amz:us-east-1:s3"\n' % (options["access_key"], secret)
    endpoint = options["endpoint"].rstrip("/")
    bucket, prefix = info["pool"]["bucket"], info["pool"]["prefix"] + "/"

    def curl(method, url):
        # The header is signed too: without it the gateway computes another signature.
        result = subprocess.run(["curl", "-sS", "-f", "-m", "30", "-K", "-", "-H",
                                 "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-X", method, url],
                                input=config.encode(), capture_output=True, timeout=60)
        if result.returncode != 0:
            sys.exit("lab: S3 %s %s failed: %s" % (method, url.split("?")[0], result.stderr.decode(errors="replace").strip()))
        return result.stdout

    removed, token = 0, None
    for _ in range(100000):  # pages of at most 1000 keys
        query = {"list-type": "2", "prefix": prefix}
        if token:
            query["continuation-token"] = token
        page = ET.fromstring(curl("GET", "%s/%s?%s" % (endpoint, bucket, urllib.parse.urlencode(query))))
        ns = page.tag[:page.tag.index("}") + 1] if page.tag.startswith("{") else ""
        for item in page.iter(ns + "Contents"):
            key = item.find(ns + "Key").text
            curl("DELETE", "%s/%s/%s" % (endpoint, bucket, urllib.parse.quote(key, safe="/")))
            removed += 1
        token = page.findtext(ns + "NextContinuationToken")
        if page.findtext(ns + "IsTruncated") != "true" or not token:
            break
    print("lab: %d objects under s3://%s/%s removed" % (removed, bucket, prefix))


def catalog_info():
    """Where the agent hosts' backupd processes keep their one catalog."""
    engine = env("LAB_CATALOG", "sqlite")
    if engine == "postgresql":
        return {"engine": engine, "db": env("LAB_CATALOG_DB"), "server_dir": env("LAB_PG_DIR"),
                "password_file": env("LAB_CATALOG_PASSWORD_FILE")}
    return {"engine": "sqlite", "db": lab_dir("backupd.db")}


def cmd_config():
    sim_port = int(env("LAB_SIM_PORT"))
    backupd_ports = [int(p) for p in env("LAB_BACKUPD_PORTS").split()]
    count = agent_count()
    if len(backupd_ports) != count:
        sys.exit("lab: internal error: %d backupd ports for %d agent hosts" % (len(backupd_ports), count))
    state = sample_state()
    sample_seed = load(src("docs/backupd-seed.sample.json"))
    backup = load(src("docs/samples/backup-job.json"))
    pool, pool_dir = lab_pool(sample_seed)
    catalog = catalog_info()
    vms = plan()
    hosts = {h["HostId"]: h for h in lab_uca()["hosts"]}

    def vm_info(vm):
        return {"id": vm["id"], "name": vm["name"], "user_id": vm["user_id"], "host_id": vm["host_id"],
                "host_name": hosts[vm["host_id"]].get("HostName", vm["host_id"]),
                "disks": [{"id": d["id"], "name": d["name"], "target": d["target"],
                           "image": d["pool"] + "/" + d["image_name"], "size": d["mib"] * MIB,
                           "fill_sha256": fill_hash(d["pool"] + "/" + d["image_name"])}
                          for d in vm["disks"]]}

    agents = []
    sample_entry = sample_seed["uca_entries"][0]
    for index in range(1, count + 1):
        ids = agent_ids(index, backup["host"], backup["agents"][0], sample_entry["uuid"],
                        sample_entry.get("agent_channel_uuid", ""))
        port = backupd_ports[index - 1]
        config_path, agent = agent_config(index, ids, port)
        seed_path, entry = agent_seed(index, ids, sim_port, state, sample_seed, pool)
        mine = agent_vms(vms, index, count)
        agents.append({
            "index": index, "dir": agent_dir(index), "config": config_path, "host_uuid": ids[0],
            "agent_uuid": ids[1], "root_dir": agent["root_dir"],
            "private_key_file": agent_dir(index, "agent.key"), "public_key_file": agent_dir(index, "agent.pub"),
            "entry_uuid": entry["uuid"],
            "backupd": {"host": "127.0.0.1", "port": port, "db": catalog["db"], "seed": seed_path},
            "websvc": {"host": agent["websvc"]["host"], "port": agent["websvc"]["port"],
                       "url": "http://%s:%d/rpc" % (agent["websvc"]["host"], agent["websvc"]["port"])},
            "jobs": agent_jobs(index, ids, mine, vms, backup, pool),
            "vms": [vm["id"] for vm in mine]})

    first = agents[0]
    server = state["uca"]["storage_servers"][0]
    cluster = state["onestor"]["clusters"][0]
    username, _ = storage_password(state)
    ceph_conf = env("LAB_CEPH_CONF")
    info = {
        "format": FORMAT,
        "name": env("LAB_NAME"),
        "dir": env("LAB_DIR"),
        "source_dir": env("LAB_SRC"),
        "programs": programs(),
        # The first agent host, as in a one-agent lab; "agents" lists them all.
        "agent": {k: first[k] for k in ("config", "host_uuid", "agent_uuid", "root_dir", "private_key_file",
                                        "public_key_file")},
        "agents": agents,
        "catalog": catalog,
        "ceph": {"conf": ceph_conf, "started_by_lab": env("LAB_CEPH_OWNED") == "1",
                 # The monitor port of the lab's own cluster (null on a cluster it did not start).
                 "port": int(env("LAB_CEPH_PORT")) if env("LAB_CEPH_OWNED") == "1" else None,
                 "mon_host": ceph_conf_values(ceph_conf)["mon_host"], "client_id": "admin", "pool": "rbd"},
        "sim": {"state": lab_dir("sim-state.json"), "host": "127.0.0.1", "port": sim_port,
                "url": "http://127.0.0.1:%d" % sim_port},
        "backupd": first["backupd"],
        "websvc": first["websvc"],
        "platform": {"entry_uuid": first["entry_uuid"], "zone_id": state["uca"]["zones"][0]["ZoneId"],
                     "cluster_id": state["uca"]["clusters"][0]["ClusterId"]},
        "storage": {"server_id": server["ServerId"], "server_type": server.get("ServerType", "onestor"),
                    "version": cluster["version"], "username": username, "manage_protocol": "http"},
        "pool": dict({"uuid": pool["uuid"], "name": pool.get("name", ""), "url": pool["url"], "dir": pool_dir,
                      "compression": "zstd", "kind": env("LAB_POOL_KIND", "file")},
                     **({"ceph_pool": env("LAB_RADOS_POOL"), "namespace": env("LAB_NAME"),
                         "options_file": lab_dir("pool-options.json")}
                        if env("LAB_POOL_KIND", "file") == "rados" else
                        {"bucket": pool["url"][len("s3://"):].split("/")[0], "prefix": env("LAB_NAME"),
                         "options_file": lab_dir("pool-options.json")}
                        if env("LAB_POOL_KIND", "file") == "s3" else {})),
        "source": {"id": backup["source"]["id"], "name": backup["source"]["name"]},
        "jobs": first["jobs"],
        "vms": [dict(vm_info(vm), agent=next(a["index"] for a in agents if vm["id"] in a["vms"])) for vm in vms],
    }
    write(lab_dir("lab.json"), info)

    path_dirs = []
    for key in ("cloudos_job", "cloudos_sim", "backupd", "cloudosctl"):
        d = os.path.dirname(info["programs"][key])
        if d and d not in path_dirs:
            path_dirs.append(d)
    for a in agents:
        sh = "# Source this file: the agent host's configuration and the build's programs.\n"
        sh += "export CLOUDOS_AGENT_CONFIG=%s\n" % shq(a["config"])
        sh += "export CLOUDOS_LAB_DIR=%s\n" % shq(env("LAB_DIR"))
        if info["programs"]["module"]:
            sh += "export CLOUDOS_MODULE=%s\n" % shq(info["programs"]["module"])
        if path_dirs:
            sh += "export PATH=%s:\"$PATH\"\n" % ":".join(shq(d) for d in path_dirs)
        write(agent_dir(a["index"], "env.sh"), sh)


def shq(text):
    return "'" + text.replace("'", "'\\''") + "'"


def fill_hash(image):
    path = lab_dir("images", image.replace("/", "_") + ".sha256")
    try:
        with open(path, encoding="ascii") as f:
            return f.read().strip()
    except OSError:
        return ""


def backupd_get(port, agent, path):
    url = "http://127.0.0.1:%d%s" % (port, path)
    request = urllib.request.Request(url, headers={"X-Access-Key": agent["access_key"]})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            body = reply.read(16 * MIB + 1)
    except urllib.error.HTTPError as e:
        sys.exit("lab: backupd answered %d to %s" % (e.code, path.split("?")[0]))
    except (urllib.error.URLError, OSError) as e:
        sys.exit("lab: backupd on port %d does not answer (%s); is the lab up?" % (port, e))
    if len(body) > 16 * MIB:
        sys.exit("lab: backupd's reply to %s is too large" % path.split("?")[0])
    return json.loads(body)


def cmd_restore_def():
    """Per agent host, a restore of each of its VMs from the VM's newest set
    in the catalog: DIR[/agent-N]/jobs/restore-latest.json."""
    info = load(lab_dir("lab.json"))
    sample = load(src("docs/samples/restore-job.json"))
    # A lab brought up before it had several agent hosts lists one.
    agents = info.get("agents") or [dict(info["agent"], index=1, backupd=info["backupd"], jobs=info["jobs"],
                                         vms=[vm["id"] for vm in info["vms"]])]
    written = 0
    for a in agents:
        agent = load(a["config"])
        entries = []
        for vm in (vm for vm in info["vms"] if vm["id"] in a["vms"]):
            query = urllib.parse.urlencode({"resource_uuid": info["source"]["id"], "host_id": vm["host_id"],
                                            "vm_id": vm["id"]})
            rows = backupd_get(a["backupd"]["port"], agent, "/d2/r/catalog/cloudos/catalogs?" + query).get("rows", [])
            if not rows:
                print("lab: %s (%s) has no backup set yet; left out" % (vm["name"], vm["id"]), file=sys.stderr)
                continue
            entries.append({"source_host_id": vm["host_id"], "source_host_name": vm["host_name"],
                            "source_vm_id": vm["id"], "source_vm_name": vm["name"],
                            "source_user_id": vm["user_id"], "catalog_uuid": rows[0]["set_uuid"]})
            print("lab: %s from set %s (%s)" % (vm["name"], rows[0]["set_uuid"], rows[0].get("backup_type", "?")))
        if not entries:
            continue
        job = copy.deepcopy(sample)
        prefix = info["name"] if a["index"] == 1 else "%s-agent-%d" % (info["name"], a["index"])
        job["id"] = "%s-restore-latest" % prefix
        job["name"] = "%s restore of the latest sets" % prefix
        job["host"], job["agents"] = a["host_uuid"], [a["agent_uuid"]]
        job["source"].update(id=info["source"]["id"], name=info["source"]["name"], pool_uuid=info["pool"]["uuid"],
                             entries=entries)
        job["options"]["original_restore"] = True
        job["options"]["overwrite_vm"] = True
        write(a["jobs"]["restore_latest"], job)
        print(a["jobs"]["restore_latest"])
        written += 1
    if not written:
        sys.exit("lab: no backup set in the catalog yet: run a backup first (%s)" % info["jobs"]["backup_full"])


def diff_stream(ranges):
    """An RBD diff (format v1, what `rbd import-diff` reads) that writes each
    (offset, data) of `ranges` and names no snapshot."""
    import struct
    yield b"rbd diff v1\n"
    for offset, data in ranges:
        yield b"w" + struct.pack("<QQ", offset, len(data)) + data
    yield b"e"


def change_ranges(size, mib, rng):
    """`mib` distinct 1 MiB-aligned ranges of a disk of `size` bytes, each
    random bytes or text (alternating), as a day of writes would leave."""
    slots = max(1, size // MIB)
    picked = sorted(rng.sample(range(slots), min(mib, slots)))
    for n, slot in enumerate(picked):
        length = min(MIB, size - slot * MIB)
        if n % 2 == 0:
            data = rng.randbytes(length)
        else:
            line = b"%08d changed by scripts/lab change: backup restore snapshot volume\n" % rng.randrange(10 ** 8)
            data = (line * (length // len(line) + 1))[:length]
        yield slot * MIB, data


def cmd_change():
    """New data over LAB_CHANGE_MIB MiB of every disk of lab.json, through
    `rbd import-diff` with the lab's cluster configuration."""
    import subprocess
    info = load(lab_dir("lab.json"))
    mib = int(env("LAB_CHANGE_MIB", "4"))
    seed = env("LAB_CHANGE_SEED", "") or str(secrets.randbelow(10 ** 9))
    timeout = int(env("LAB_TIMEOUT", "60"))
    ceph = info["ceph"]
    for index, disk in enumerate(d for vm in info["vms"] for d in vm["disks"]):
        rng = random.Random("%s/%d" % (seed, index))
        argv = ["timeout", str(timeout), "rbd", "-c", ceph["conf"], "--id", ceph["client_id"],
                "--client_mount_timeout", "10", "--rados_mon_op_timeout", "10", "--rados_osd_op_timeout", "10",
                "import-diff", "--no-progress", "-", disk["image"]]
        with open(lab_dir("log", "rbd-import-diff.log"), "w") as log:
            child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=log, stderr=log)
            try:
                for part in diff_stream(change_ranges(disk["size"], mib, rng)):
                    child.stdin.write(part)
                child.stdin.close()
            except BrokenPipeError:
                pass
            rc = child.wait()
        if rc != 0:
            sys.exit("lab: could not write into %s (see %s)" % (disk["image"], lab_dir("log", "rbd-import-diff.log")))
        print("lab: %s: %d MiB of new data (seed %s)" % (disk["image"], min(mib, max(1, disk["size"] // MIB)), seed))


def main(argv):
    commands = {"plan": (cmd_plan, 0), "images": (cmd_images, 0), "agents": (cmd_agents, 0), "s3-purge": (cmd_s3_purge, 0),
                "fill": (cmd_fill, 3), "make-images": (cmd_make_images, 0), "state": (cmd_state, 0),
                "config": (cmd_config, 0), "restore-def": (cmd_restore_def, 0), "change": (cmd_change, 0)}
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != commands[argv[1]][1]:
        sys.exit("usage: lab_files.py plan|images|agents|fill FILE MIB SEED|make-images|state|config|restore-def|change|s3-purge")
    commands[argv[1]][0](*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
