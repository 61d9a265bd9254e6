#!/usr/bin/python3
"""Browser tests of the web console, in Debian's headless Chromium.

Brings a lab up in a temporary directory on the test cluster
(CLOUDOS_TEST_CEPH_CONF), starts cloudos-websvc on it, and in one browser
session checks that:
  - a wrong token is refused and the login is shown (again, also when the
    token of a signed-in tab stops being accepted);
  - the tree lists the lab's zone, cluster, host, VMs and storage server,
    and its filter narrows hosts and VMs;
  - a bad job request is shown beside the job form;
  - a full backup of the lab's smaller VM started from the page completes,
    with its progress shown while it runs;
  - the new set appears under the open VM by itself when the backup ends;
  - a restore of that set started from the page completes and puts back the
    disk as it was backed up (the disk is overwritten in between);
  - a backup that fails (an image of the other VM removed) shows its alerts
    and the last lines of its log;
  - the page loads without a script or security-policy error.
A fixture fills the catalog with a few hundred sets of the lab's larger VM
and the history with a few hundred jobs before the service starts, so the
overview, the paging, the filters and the sorting have something to show;
further checks cover the overview and the tree's marks, the job history
(pages, filters, sorted columns, a whole log read and downloaded), the
stored size of a real set against the pool's files, accounts with roles
(a viewer sees no job controls and is refused a start), the audit log,
/metrics, schedules (one made, listed and run), and a 420 px wide window.
Then brings everything down, also on failure.

  /usr/bin/python3 tests/console/console_test.py [--build-dir build]

Exit 77 (skipped) when CLOUDOS_TEST_CEPH_CONF is unset. With
CLOUDOS_CONSOLE_SCREENSHOTS=DIR (relative to the source tree) it saves a PNG
of each main view into DIR, from the test's own browser at 1280x900.
"""

import argparse
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

SKIPPED = 77
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
TOKEN_KEY = "cloudos.console.token"

UI_TIMEOUT = 60      # a page reaction, a platform listing
JOB_TIMEOUT = 420    # one backup or restore of the small VM
LAB_TIMEOUT = 600    # scripts/lab up / down
STOP_TIMEOUT = 30    # cloudos-websvc ending after SIGTERM
FIXTURE_SETS = 240
FIXTURE_JOBS = 260
FIXTURE_LOG_LINES = 3000


def say(text):
    print("console test: %s" % text, flush=True)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


# ---- the lab and the service ---------------------------------------------


class Environment:
    """The lab, cloudos-websvc and the browser; down() undoes whatever up() did."""

    def __init__(self, build_dir, ceph_conf):
        self.build_dir = build_dir
        self.ceph_conf = ceph_conf
        self.tmp = tempfile.mkdtemp(prefix="cloudos-console-")
        self.lab_dir = os.path.join(self.tmp, "lab")
        self.lab_env = dict(os.environ, CLOUDOS_LAB_CEPH_CONF=ceph_conf,
                            CLOUDOS_LAB_NAME="con%d" % os.getpid(), CLOUDOS_LAB_TIMEOUT="60")
        self.lab_started = False
        self.websvc = None
        self.websvc_log = os.path.join(self.tmp, "websvc.log")
        self.driver = None
        self.lab = None
        self.token = None
        self.url = None
        self.fixture = None
        self.downloads = os.path.join(self.tmp, "downloads")

    # -- lab

    def lab_up(self):
        self.lab_started = True
        result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "lab"), "up", self.lab_dir],
                                env=self.lab_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=LAB_TIMEOUT, text=True)
        if result.returncode != 0:
            raise Failure("scripts/lab up failed (%d):\n%s" % (result.returncode, result.stdout[-4000:]))
        with open(os.path.join(self.lab_dir, "lab.json")) as f:
            self.lab = json.load(f)
        with open(self.lab["agent"]["config"]) as f:
            self.token = json.load(f)["websvc"]["token"]

    def fill_history(self, big, small_id):
        """A few hundred sets of VM `big` in the catalog and a few hundred
        ended jobs in the console's history (none of VM `small_id`)."""
        config_path = self.lab["agent"]["config"]
        with open(config_path) as f:
            config = json.load(f)
        with open(config["websvc"]["jobs"]["template"]) as f:
            template = json.load(f)
        resource, pool = template["source"]["id"], template["target"]["id"]
        now = int(time.time())
        url = "http://127.0.0.1:%d/d2/r/catalog/cloudos" % config["backupd"]["port"]
        incarnation = None
        size = sum(d["size"] for d in big["disks"])
        newest = None
        for i in range(FIXTURE_SETS):
            set_uuid = "fixture-set-%04d" % i
            full = i % 10 == 0
            if full:
                incarnation = set_uuid
            start = now - (FIXTURE_SETS - i) * 3000 - 600
            read = size // (1 if full else 8)
            doc = {"set_uuid": set_uuid, "name": "fixture", "agent": config["agent_uuid"], "job_id": "fixture",
                   "job_uid": "", "definition_id": "fixture", "resource_uuid": resource,
                   "backup_type": "FULL" if full else "INCREMENTAL", "incarnation": incarnation,
                   "set_ids": [incarnation], "start_time": start, "end_time": start + 90 + i % 7,
                   "source_size": size, "set_size": read, "host_id": big["host_id"], "vm_id": big["id"],
                   "vm_name": big["name"], "vm_config": {}, "vm_disks": [], "snapshot_id": "",
                   "pieces": [], "storages": [{"pool_uuid": pool, "size": read // 3, "extras": {}}],
                   "pool_uuid": pool, "uri": "", "host_uuid": config["host_uuid"]}
            req = urllib.request.Request(url, data=json.dumps(doc).encode(), method="POST",
                                         headers={"X-Access-Key": config["access_key"],
                                                  "Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=UI_TIMEOUT) as reply:
                check(reply.status in (200, 201), "backupd refused fixture set %s" % set_uuid)
            newest = start + 90 + i % 7
        jobs_dir = os.path.join(config["root_dir"], "var/opt/lumetra/quorvel3/cloudos/websvc/jobs")
        os.makedirs(jobs_dir, exist_ok=True)
        counts = {"failed": 0, "failed_24h": 0, "succeeded": 0, "canceled": 0}
        for i in range(FIXTURE_JOBS):
            job_id = "console-20000101-000000-%d" % (i + 1)
            kind = ["backup_incremental", "backup_incremental", "backup_full", "restore"][i % 4]
            recent_failure = i >= FIXTURE_JOBS - 3  # three failures in the last day, older than the newest set
            started = now - 3600 * (3 + (FIXTURE_JOBS - i) // 2) - 1800 if not recent_failure else now - 3600 * (FIXTURE_JOBS - i + 1)
            code = 1 if (i % 9 == 4 or recent_failure) else 3 if i % 23 == 7 else 0
            outcome = {0: "succeeded", 1: "failed", 3: "canceled"}[code]
            counts[outcome] += 1
            if code == 1 and started + 60 + i * 7 % 500 >= now - 86400:
                counts["failed_24h"] += 1
            vm = {"vm_id": big["id"], "vm_name": big["name"], "set_size": 1 << 20, "storage_size": 1 << 19}
            if code == 1:
                vm["error"] = "fixture failure %d" % i
            os.makedirs(os.path.join(jobs_dir, job_id))
            with open(os.path.join(jobs_dir, job_id, "job.json"), "w") as f:
                json.dump({"job_id": job_id, "name": "Fixture %s of %s #%d" % (kind, big["name"], i), "type": kind,
                           "started": started, "vms": {big["id"]: big["name"]}, "by": "fixture"}, f)
            with open(os.path.join(jobs_dir, job_id, "result.json"), "w") as f:
                json.dump({"exit_code": code, "ended": started + 60 + i * 7 % 500,
                           "end_event": {"event": "end", "cloudos": [vm], "alerts": []},
                           "vm_names": {big["id"]: big["name"]}, "log_tail": ["fixture line"]}, f)
            with open(os.path.join(jobs_dir, job_id, "job.log"), "w") as f:
                lines = FIXTURE_LOG_LINES if i == 0 else 3
                f.write("".join("fixture job %d log line %d\n" % (i, n) for n in range(lines)))
        config["websvc"]["jobs"]["keep"] = 1000
        with open(config_path, "w") as f:
            json.dump(config, f, indent=2)
        self.fixture = {"counts": counts, "newest_set": newest, "first_job": "console-20000101-000000-1"}

    def lab_down(self):
        if not self.lab_started:
            return
        try:
            result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "lab"), "down", self.lab_dir],
                                    env=self.lab_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=LAB_TIMEOUT, text=True)
            if result.returncode != 0:
                say("scripts/lab down failed (%d):\n%s" % (result.returncode, result.stdout[-2000:]))
        except subprocess.TimeoutExpired:
            say("scripts/lab down did not end within %d s" % LAB_TIMEOUT)

    # -- cloudos-websvc

    def websvc_start(self):
        program = os.path.join(self.build_dir, "bin", "cloudos-websvc")
        check(os.access(program, os.X_OK), "%s is not built" % program)
        # A restore polls the VM's power state; 2 s instead of 15 s keeps the
        # run short (the jobs inherit the service's environment).
        env = dict(os.environ, CLOUDOS_RESTORE_POWER_POLL_SECONDS="2")
        log = open(self.websvc_log, "a")  # shared with the stdout pump below
        # Its own process group, so that the jobs it starts can be found and
        # ended with it.
        self.websvc = subprocess.Popen(
            [program, "--config", self.lab["agent"]["config"], "--port", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, env=env,
            start_new_session=True, text=True)
        log.close()
        lines = queue.Queue()

        def pump():  # keeps the pipe drained for the service's whole life
            for line in self.websvc.stdout:
                lines.put(line)
                with open(self.websvc_log, "a") as out:
                    out.write("[stdout] " + line)
            lines.put(None)

        threading.Thread(target=pump, daemon=True).start()
        deadline = time.monotonic() + UI_TIMEOUT
        prefix = "cloudos-websvc listening on "
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("cloudos-websvc did not report its address within %d s" % UI_TIMEOUT)
            try:
                line = lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise Failure("cloudos-websvc ended before listening (exit %s)" % self.websvc.wait(timeout=5))
            if line.startswith(prefix):
                self.url = line[len(prefix):].strip()
                check(self.url.startswith("http://127.0.0.1:"), "cloudos-websvc listens on " + self.url)
                self.url = self.url.rstrip("/") + "/"
                return

    def websvc_stop(self):
        p = self.websvc
        if p is None:
            return
        self.websvc = None
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                say("cloudos-websvc did not end within %d s of SIGTERM; killed" % STOP_TIMEOUT)
        # Whatever of its process group is left (itself, jobs it started).
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                break
            time.sleep(1)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            say("cloudos-websvc (pid %d) survives SIGKILL" % p.pid)

    def rpc_answer(self, method, params=None, token=None):
        """One JSON-RPC call to the service; the whole answer."""
        request = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            request["params"] = params
        req = urllib.request.Request(self.url + "rpc", data=json.dumps(request).encode(),
                                     headers={"Authorization": "Bearer " + (token or self.token),
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=UI_TIMEOUT) as reply:
            return json.loads(reply.read(16 << 20))

    def rpc(self, method, params=None, token=None):
        """One JSON-RPC call to the service with the token; its result."""
        answer = self.rpc_answer(method, params, token)
        check("result" in answer, "%s answered %s" % (method, answer))
        return answer["result"]

    def get(self, path, token=None):
        """(status, body) of GET path."""
        headers = {"Authorization": "Bearer " + token} if token else {}
        try:
            with urllib.request.urlopen(urllib.request.Request(self.url + path, headers=headers),
                                        timeout=UI_TIMEOUT) as reply:
                return reply.status, reply.read(16 << 20).decode()
        except urllib.error.HTTPError as e:
            return e.code, ""

    def websvc_tail(self, lines=40):
        try:
            with open(self.websvc_log) as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    # -- the browser

    def browser_start(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,900", "--no-first-run", "--no-default-browser-check",
                    "--disable-extensions", "--disable-background-networking", "--disable-sync",
                    "--disable-component-update", "--disable-default-apps", "--lang=en-US",
                    "--user-data-dir=" + os.path.join(self.tmp, "chromium")):
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        os.makedirs(self.downloads, exist_ok=True)
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        service = Service(CHROMEDRIVER, log_path=os.path.join(self.tmp, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(UI_TIMEOUT)
        self.driver.set_script_timeout(UI_TIMEOUT)
        self.driver.set_window_size(1280, 900)

    def browser_stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception as e:  # the browser may already be gone
                say("closing the browser: %s" % e)
            self.driver = None

    # -- the whole

    def down(self):
        self.browser_stop()
        self.websvc_stop()
        self.lab_down()
        left = processes_naming(self.tmp)
        for pid, cmdline in left:
            say("left running after the test, ended: %d %s" % (pid, cmdline))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)
        return left


def processes_naming(path):
    """(pid, command line) of every process whose command line names `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if path in cmdline:
            found.append((int(entry), cmdline.strip()))
    return found


def format_size(n):
    """The page's formatSize."""
    units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"]
    unit = 0
    n = float(n)
    while n >= 1024 and unit < len(units) - 1:
        n /= 1024
        unit += 1
    if unit == 0:
        return "%d B" % n
    text = "%.0f" % n if n >= 100 else "%.1f" % n if n >= 10 else "%.2f" % n
    return text + " " + units[unit]


def image_digest(ceph_conf, image):
    h = hashlib.sha256()
    p = subprocess.Popen(["timeout", "120", "rbd", "-c", ceph_conf, "export", "--no-progress", image, "-"],
                         stdout=subprocess.PIPE)
    for block in iter(lambda: p.stdout.read(4 << 20), b""):
        h.update(block)
    check(p.wait(timeout=130) == 0, "rbd export %s failed" % image)
    return h.hexdigest()


def overwrite_image(ceph_conf, image):
    """Writes 4 MiB of other data at the start of the image."""
    result = subprocess.run(["timeout", "120", "rbd", "-c", ceph_conf, "bench", "--io-type", "write",
                             "--io-size", "1M", "--io-threads", "1", "--io-total", "4M",
                             "--io-pattern", "seq", image],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=130)
    check(result.returncode == 0, "rbd bench on %s failed:\n%s" % (image, result.stdout[-2000:]))


def remove_image(ceph_conf, image):
    result = subprocess.run(["timeout", "120", "rbd", "-c", ceph_conf, "rm", "--no-progress", image],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=130)
    check(result.returncode == 0, "rbd rm %s failed:\n%s" % (image, result.stdout[-2000:]))


# ---- the page --------------------------------------------------------------


class Console:
    """The console page in the test's browser."""

    def __init__(self, env, screenshots):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        self.env = env
        self.d = env.driver
        self.By = By
        self.Wait = WebDriverWait
        self.screenshots = screenshots

    def wait(self, condition, what, timeout=UI_TIMEOUT, poll=0.2):
        from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
        try:
            return self.Wait(self.d, timeout, poll_frequency=poll,
                             ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: condition())
        except TimeoutException:
            raise Failure("waited %d s for %s" % (timeout, what))

    def find(self, css):
        return self.d.find_element(self.By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.d.find_elements(self.By.CSS_SELECTOR, css)

    def visible(self, css):
        found = self.find_all(css)
        return bool(found) and found[0].is_displayed()

    def text(self, css):
        found = self.find_all(css)
        return found[0].text.strip() if found else ""

    def attr(self, css, name):
        found = self.find_all(css)
        return found[0].get_attribute(name) if found else None

    def stored_token(self):
        return self.d.execute_script("return window.sessionStorage.getItem(arguments[0]);", TOKEN_KEY)

    def local_storage_size(self):
        return self.d.execute_script("return window.localStorage.length;")

    def shot(self, name, show=None):
        """Saves the window as DIR/name.png, scrolled to the element `show` (CSS), else to the top."""
        if not self.screenshots:
            return
        os.makedirs(self.screenshots, exist_ok=True)
        path = os.path.join(self.screenshots, name + ".png")
        if show:
            self.d.execute_script("arguments[0].scrollIntoView({block: 'start'});", self.find(show))
        else:
            self.d.execute_script("window.scrollTo(0, 0);")
        check(self.d.save_screenshot(path), "could not save " + path)
        say("screenshot %s" % path)

    def sign_in(self, token):
        self.wait(lambda: self.visible("#login-token"), "the login form")
        field = self.find("#login-token")
        field.clear()
        field.send_keys(token)
        self.find("#login-submit").click()

    def wait_tree(self):
        self.wait(lambda: self.attr("#tree", "data-loaded") is not None and
                  self.attr("#tree", "data-loading") is None, "the tree to load")

    def tree_vm_ids(self):
        # In one script: the tree may be redrawn between two element reads.
        return sorted(self.d.execute_script(
            "return Array.from(document.querySelectorAll('#tree li.vm'), e => e.getAttribute('data-vm-id'));"))

    def job_ids(self):
        return [e.get_attribute("data-job-id") for e in self.find_all("#jobs article.job")]

    def job_attr(self, job_id, name):
        return self.attr('#jobs article.job[data-job-id="%s"]' % job_id, name)

    def wait_new_job(self, before, job_type):
        def new_job():
            for e in self.find_all("#jobs article.job"):
                if e.get_attribute("data-job-id") not in before and e.get_attribute("data-type") == job_type:
                    return e.get_attribute("data-job-id")
            return None
        return self.wait(new_job, "a new %s job in the jobs panel" % job_type)

    def follow_job(self, job_id, shot_running=None):
        """Watches the job to its end; whether progress was seen while it ran."""
        seen = {"running": False, "partial": False, "shot": None}
        row_css = '#jobs article.job[data-job-id="%s"] tr[data-vm-id]' % job_id

        def ended():
            running = self.job_attr(job_id, "data-running")
            outcome = self.job_attr(job_id, "data-outcome")
            rows = self.find_all(row_css)
            vm_running = any(row.get_attribute("data-state") == "RUNNING" for row in rows)
            seen["running"] = seen["running"] or running == "true" or vm_running
            for row in rows:
                done, total = int(row.get_attribute("data-processed")), int(row.get_attribute("data-total"))
                if 0 < done < total:
                    seen["partial"] = True
            # The picture of a running job: the first sight of it running,
            # taken again when a VM shows as running.
            if shot_running and running == "true" and rows and seen["shot"] != "vm" and (vm_running or not seen["shot"]):
                seen["shot"] = "vm" if vm_running else "job"
                self.shot(shot_running, "#jobs-panel")
            return running == "false" and bool(outcome)

        self.wait(ended, "job %s to end" % job_id, timeout=JOB_TIMEOUT, poll=0.1)
        return seen

    def job_failure_text(self, job_id):
        css = '#jobs article.job[data-job-id="%s"]' % job_id
        return "state %s, outcome %s\n%s" % (self.job_attr(job_id, "data-state"),
                                            self.job_attr(job_id, "data-outcome"), self.text(css))


# ---- the checks --------------------------------------------------------------


def run_checks(env, screenshots):
    from selenium.webdriver.common.keys import Keys

    c = Console(env, screenshots)
    d = env.driver
    lab = env.lab
    vms = {vm["id"]: vm for vm in lab["vms"]}
    small = min(lab["vms"], key=lambda vm: sum(disk["size"] for disk in vm["disks"]))
    small_id = small["id"]
    passed = []

    def done(name):
        passed.append(name)
        say("ok - " + name)

    # A wrong token: the service refuses it and the login stays, with the reason.
    d.get(env.url)
    c.sign_in("not-the-token")
    c.wait(lambda: c.text("#login-message") == "The token was refused.", "the refusal on the login form")
    check(c.visible("#login") and not c.visible("#app"), "the login is not the only thing shown")
    check(c.stored_token() is None, "a refused token stays in sessionStorage")
    done("a wrong token is refused and the login is shown")

    # The right token: the tree lists the lab's platform.
    c.sign_in(env.token)
    c.wait(lambda: c.visible("#app"), "the console after signing in")
    c.wait_tree()
    check(not c.visible("#tree-error"), "the tree shows an error: " + c.text("#tree-error"))
    check(c.tree_vm_ids() == sorted(vms), "the tree lists %s, the lab has %s" % (c.tree_vm_ids(), sorted(vms)))
    for vm in lab["vms"]:
        item = '#tree li.vm[data-vm-id="%s"]' % vm["id"]
        check(c.text(item + " .vm-open") == vm["name"], "VM %s is not shown as %s" % (vm["id"], vm["name"]))
        check(c.attr(item, "data-host-id") == vm["host_id"], "VM %s is not under %s" % (vm["id"], vm["host_id"]))
        host = '#tree li.host[data-host-id="%s"]' % vm["host_id"]
        check(vm["host_name"] in c.text(host + " > details > summary"), "host %s is not named" % vm["host_id"])
    zone, cluster = lab["platform"]["zone_id"], lab["platform"]["cluster_id"]
    check(c.find_all('#tree li.zone[data-zone-id="%s"] li.cluster[data-cluster-id="%s"] li.host' % (zone, cluster)),
          "the hosts are not under zone %s, cluster %s" % (zone, cluster))
    server = '#storage tr[data-server-id="%s"]' % lab["storage"]["server_id"]
    c.wait(lambda: c.find_all(server), "storage server %s" % lab["storage"]["server_id"])
    check(c.text(server + " td.version") == lab["storage"]["version"], "storage server version")
    check(c.text(server + " td.storage-version") not in ("", "—"), "the storage server's own version is not shown")
    check(env.token not in d.current_url, "the token is in the URL")
    check(c.local_storage_size() == 0, "the page keeps something in localStorage")
    check(c.stored_token() == env.token, "the token is not kept in sessionStorage")
    c.shot("console-tree")
    done("the tree lists the lab's zone, cluster, host, VMs and storage server")

    # The overview: the fixture's VM is protected, the small one never backed up; the day's failures.
    big = next(vm for vm in lab["vms"] if vm["id"] != small_id)
    fixture = env.fixture
    c.find('#nav button[data-view="overview"]').click()
    c.wait(lambda: c.attr("#overview-view", "data-loaded") is not None and
           c.attr("#overview-view", "data-loading") is None, "the overview")
    check(not c.visible("#overview-error"), "the overview shows an error: " + c.text("#overview-error"))
    check(c.attr("#overview-table", "data-total") == str(len(vms)), "the overview lists %s VMs" %
          c.attr("#overview-table", "data-total"))
    big_row = '#overview-table tr[data-vm-id="%s"]' % big["id"]
    check(c.attr(big_row, "data-state") == "protected", "the fixture's VM is " + str(c.attr(big_row, "data-state")))
    check(c.text(big_row + ' td[data-field="sets"]') == str(FIXTURE_SETS), "its sets: " + c.text(big_row))
    check(c.attr('#overview-table tr[data-vm-id="%s"]' % small_id, "data-state") == "never",
          "the small VM is not 'never backed up'")
    failed = c.find_all("#failed-jobs li")
    check(len(failed) == fixture["counts"]["failed_24h"], "%d failed jobs of the last 24 h shown, the fixture has %d"
          % (len(failed), fixture["counts"]["failed_24h"]))
    check("fixture failure" in c.text("#failed-jobs"), "the failed jobs do not say why")
    check(c.attr('#tree li.vm[data-vm-id="%s"]' % big["id"], "data-backup-state") == "protected" and
          c.attr('#tree li.vm[data-vm-id="%s"]' % small_id, "data-backup-state") == "never",
          "the tree does not mark the VMs' backup states")
    c.shot("console-overview")
    done("the overview shows what is protected and what is not, and the day's %d failed jobs" % len(failed))

    # The job history: pages, filters, sorted columns, a whole log.
    c.find('#nav button[data-view="history"]').click()
    c.wait(lambda: c.attr("#history-table", "data-total") == str(FIXTURE_JOBS) and
           c.attr("#history-table", "data-loading") is None, "the history of %d jobs" % FIXTURE_JOBS)
    check(c.text('#history-pager [data-field="range"]').startswith("Rows 1–25 of %d" % FIXTURE_JOBS),
          "the pager says " + c.text("#history-pager"))
    first_page = [e.get_attribute("data-job-id") for e in c.find_all("#history-table tbody tr")]
    c.find('#history-pager button[data-action="next"]').click()
    c.wait(lambda: c.attr("#history-table", "data-offset") == "25" and c.attr("#history-table", "data-loading") is None,
           "the second page")
    second_page = [e.get_attribute("data-job-id") for e in c.find_all("#history-table tbody tr")]
    check(len(second_page) == 25 and not set(first_page) & set(second_page), "the pages overlap")
    c.find('#history-state option[value="failed"]').click()
    c.find("#history-apply").click()
    want = fixture["counts"]["failed"]
    c.wait(lambda: c.attr("#history-table", "data-total") == str(want) and
           c.attr("#history-table", "data-loading") is None, "%d failed jobs" % want)
    states = {e.get_attribute("data-state") for e in c.find_all("#history-table tbody tr")}
    check(states == {"FAILED"}, "the failed filter shows " + str(states))
    c.find('#history-state option[value=""]').click()
    for box, value in (("#history-vm", small_id),):
        c.find(box).send_keys(value)
    c.find("#history-apply").click()
    c.wait(lambda: c.attr("#history-table", "data-total") == "0" and c.attr("#history-table", "data-loading") is None,
           "no job of the small VM")
    c.find("#history-vm").clear()
    c.find("#history-apply").click()
    c.wait(lambda: c.attr("#history-table", "data-total") == str(FIXTURE_JOBS), "the whole history again")
    c.find('#history-table th[data-key="duration"] button').click()
    c.wait(lambda: c.attr('#history-table th[data-key="duration"]', "aria-sort") == "descending" and
           c.attr("#history-table", "data-loading") is None, "the history sorted by duration")
    durations = env.rpc("cloudos.jobs.list", {"sort": "duration", "order": "desc", "limit": 25})["jobs"]
    shown = [e.get_attribute("data-job-id") for e in c.find_all("#history-table tbody tr")]
    check(shown == [j["job_id"] for j in durations], "the page sorted by duration is not the longest jobs first")
    check(durations[0]["duration"] >= durations[-1]["duration"], "the service's duration order")
    # The first fixture job has a long log: opened whole, then downloaded.
    c.find("#history-vm").send_keys(big["id"])
    c.find('#history-table th[data-key="started"] button').click()  # newest first, then oldest first
    c.wait(lambda: c.attr('#history-table th[data-key="started"]', "aria-sort") == "descending" and
           c.attr("#history-table", "data-loading") is None, "the newest job first")
    c.find('#history-table th[data-key="started"] button').click()
    c.wait(lambda: c.attr('#history-table th[data-key="started"]', "aria-sort") == "ascending" and
           c.attr("#history-table", "data-loading") is None, "the oldest job first")
    c.find('#history-table tr[data-job-id="%s"] button[data-action="open"]' % fixture["first_job"]).click()
    c.wait(lambda: c.find_all('#history-detail article.job[data-job-id="%s"] button[data-action="log"]'
                              % fixture["first_job"]), "the job's details")
    c.find('#history-detail button[data-action="log"]').click()
    c.wait(lambda: c.attr("#log-view", "data-loaded") is not None, "the whole log")
    text = d.execute_script("return document.getElementById('log-text').textContent;")
    check(text.count("\n") == FIXTURE_LOG_LINES and text.endswith("log line %d\n" % (FIXTURE_LOG_LINES - 1)),
          "the whole log has %d lines" % text.count("\n"))
    c.find("#log-download").click()
    path = os.path.join(env.downloads, fixture["first_job"] + ".log")
    c.wait(lambda: os.path.exists(path) and os.path.getsize(path) == len(text.encode()), "the log's download")
    c.shot("console-history", "#history-pager")
    done("the job history pages, filters and sorts %d jobs; a whole log is read and downloaded" % FIXTURE_JOBS)
    c.find('#nav button[data-view="console"]').click()

    # The filter: a VM's name keeps that VM only; its host's name keeps the host with all its VMs.
    table = [(small["name"], [small_id]), (small["host_name"], sorted(vms)), ("no-such-thing", []), ("", sorted(vms))]
    for query, expected in table:
        box = c.find("#filter")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        box.send_keys(query + Keys.ENTER)
        c.wait(lambda: c.tree_vm_ids() == expected and c.attr("#tree", "data-loading") is None,
               "the filter %r to show %s (shows %s)" % (query, expected, c.tree_vm_ids()))
    done("the filter narrows hosts and VMs")

    # The VM view of the small VM: its disks, no set yet.
    c.find('#tree li.vm[data-vm-id="%s"] .vm-open' % small_id).click()
    for disk in small["disks"]:
        row = '#vm-disks tr[data-disk-id="%s"]' % disk["id"]
        c.wait(lambda: c.find_all(row), "disk %s in the VM view" % disk["id"])
        check(disk["name"] in c.text(row), "disk %s is not named %s" % (disk["id"], disk["name"]))
        check("%.1f MiB" % (disk["size"] / 1048576.0) in c.text(row), "disk %s size: %s" % (disk["id"], c.text(row)))
    c.wait(lambda: c.attr("#sets", "data-vm-id") == small_id and c.attr("#sets", "data-loading") is None,
           "the sets of %s" % small_id)
    check(not c.visible("#sets-error"), "the sets show an error: " + c.text("#sets-error"))
    check(c.attr("#sets", "data-count") == "0" and c.visible("#sets-empty"), "the lab VM already has sets")
    done("the VM view shows the disks and no set yet")

    # Bad job requests are shown by the form and start nothing.
    jobs_before = c.job_ids()
    c.find("#job-start").click()
    c.wait(lambda: c.visible("#job-error"), "the form to ask for a VM")
    c.find('#tree li.vm[data-vm-id="%s"] input.vm-select' % small_id).click()
    check(small["name"] in c.text("#job-selection"), "the selection does not name " + small["name"])
    c.find("#job-parallel-vms").send_keys("17")
    previous = c.text("#job-error")
    c.find("#job-start").click()
    c.wait(lambda: c.visible("#job-error") and c.text("#job-error") != previous,
           "the service's refusal of parallel_vms 17 beside the form")
    refusal = c.text("#job-error")
    # A start answers once its job runs: after the refusal the service lists no job.
    check(env.rpc("cloudos.jobs.list")["total"] == FIXTURE_JOBS, "a refused request started a job")
    check(c.job_ids() == jobs_before, "the page shows a job after a refused request")
    done("a bad job request is shown by the form (%s)" % refusal)

    # A full backup of the small VM, followed live.
    field = c.find("#job-parallel-vms")
    field.clear()
    field.send_keys("1")
    field = c.find("#job-workers")
    field.clear()
    field.send_keys("2")
    c.find('#job-type option[value="backup_full"]').click()
    c.find("#job-start").click()
    job = c.wait_new_job(jobs_before, "backup_full")
    seen = c.follow_job(job, shot_running="console-job-running")
    check(not c.visible("#job-error"), "the form shows an error: " + c.text("#job-error"))
    check(c.job_attr(job, "data-outcome") == "succeeded", "the backup did not succeed: " + c.job_failure_text(job))
    check(seen["running"] or seen["partial"], "no progress was seen while the backup ran")
    row = '#jobs article.job[data-job-id="%s"] tr[data-vm-id="%s"]' % (job, small_id)
    check(c.attr(row, "data-state") == "COMPLETED", "the VM row is not COMPLETED")
    total = int(c.attr(row, "data-total"))
    check(total > 0 and int(c.attr(row, "data-processed")) == total, "the VM row's bytes: " + c.text(row))
    check(c.text(row + ' td[data-field="disks"]') == "%d / %d" % (len(small["disks"]), len(small["disks"])),
          "the VM row's disks: " + c.text(row))
    done("a full backup started from the page completes (seen running: %s, partial progress: %s)"
         % (seen["running"], seen["partial"]))

    # Its set appears under the open VM without asking.
    full_row = '#sets tr[data-backup-type="FULL"]'
    c.wait(lambda: c.find_all(full_row), "the new set under %s" % small_id)
    check(c.attr("#sets", "data-count") == "1", "the VM has %s sets" % c.attr("#sets", "data-count"))
    cells = [e.text.strip() for e in c.find_all(full_row + " td")]
    check(cells[1] == "Full" and cells[4] == "full", "the set's type and chain: %s" % cells)
    size = re.compile(r"^[0-9]+(\.[0-9]+)? (B|KiB|MiB|GiB|TiB)$")
    check(size.match(cells[2]) and size.match(cells[3]), "the set's sizes: %s" % cells)
    check(all(disk["name"] in cells[5] for disk in small["disks"]), "the set's disks: %s" % cells)
    set_uuid = c.attr(full_row, "data-set-uuid")
    c.wait(lambda: c.attr('#tree li.vm[data-vm-id="%s"]' % small_id, "data-backup-state") == "protected",
           "the tree to mark the small VM as backed up")
    # Its stored size is what the pool holds for it: the bytes of its objects, compressed.
    listed = env.rpc("cloudos.sets.list", {"host_id": small["host_id"], "vm_id": small_id})
    stored = listed["rows"][0]["stored_size"]
    pool_bytes = sum(os.path.getsize(os.path.join(root, name))
                     for root, _, names in os.walk(os.path.join(env.lab_dir, "pool")) for name in names)
    check(stored == pool_bytes, "the set's stored size %d is not the %d bytes of its objects" % (stored, pool_bytes))
    check(cells[3] == format_size(stored), "the stored size shown is %s, not %s" % (cells[3], format_size(stored)))
    check(listed["totals"]["stored_bytes"] == stored and c.visible("#vm-totals") and "compression ratio" in
          c.text("#vm-totals"), "the VM's totals: " + c.text("#vm-totals"))
    c.shot("console-vm")
    done("the new set appears under the VM (%s)" % set_uuid)

    # A restore of that set puts back the disk as it was backed up.
    want = {disk["image"]: image_digest(env.ceph_conf, disk["image"]) for disk in small["disks"]}
    for disk in small["disks"]:
        overwrite_image(env.ceph_conf, disk["image"])
        check(image_digest(env.ceph_conf, disk["image"]) != want[disk["image"]], "rbd bench changed nothing")
    jobs_before = c.job_ids()
    c.find('#sets tr[data-set-uuid="%s"] button[data-action="restore"]' % set_uuid).click()
    c.wait(lambda: c.visible("#restore-confirm"), "the restore confirmation")
    check(c.attr("#restore-confirm", "data-set-uuid") == set_uuid, "the confirmation names another set")
    warning = c.text("#restore-disks")
    check("replaced" in warning and all(disk["name"] in warning for disk in small["disks"]),
          "the confirmation does not name the disks whose data is replaced: " + warning)
    c.find("#restore-start").click()
    job = c.wait_new_job(jobs_before, "restore")
    c.follow_job(job)
    check(not c.visible("#restore-error"), "the restore shows an error: " + c.text("#restore-error"))
    check(c.job_attr(job, "data-outcome") == "succeeded", "the restore did not succeed: " + c.job_failure_text(job))
    for image, digest in want.items():
        check(image_digest(env.ceph_conf, image) == digest, "%s differs from its backup after the restore" % image)
    c.shot("console-job-finished", "#jobs-panel")
    done("a restore started from the page completes and puts the disk back")

    # A backup that fails (an image of the other VM is gone): its alerts and the end of its log.
    other = next(vm for vm in lab["vms"] if vm["id"] != small_id)
    remove_image(env.ceph_conf, other["disks"][-1]["image"])
    c.find('#tree li.vm[data-vm-id="%s"] input.vm-select' % small_id).click()
    c.find('#tree li.vm[data-vm-id="%s"] input.vm-select' % other["id"]).click()
    check(c.text("#job-selection") == other["name"], "the selection is " + c.text("#job-selection"))
    jobs_before = c.job_ids()
    c.find("#job-start").click()
    job = c.wait_new_job(jobs_before, "backup_full")
    c.follow_job(job)
    css = '#jobs article.job[data-job-id="%s"]' % job
    check(c.job_attr(job, "data-outcome") == "failed", "the backup did not fail: " + c.job_failure_text(job))
    check(c.attr(css + ' tr[data-vm-id="%s"]' % other["id"], "data-state") == "FAILED", "the VM row is not FAILED")
    check(c.visible(css + ' [data-field="alerts"] li'), "the failed job shows no alert")
    cause = css + ' [data-field="causes"] li[data-vm-id="%s"]' % other["id"]
    check(c.visible(cause) and other["name"] in c.text(cause) and "image" in c.text(cause).lower(),
          "the failed job does not say why its VM failed: " + (c.text(cause) if c.visible(cause) else "nothing"))
    check(c.visible(css + ' [data-field="log"]') and c.text(css + ' [data-field="log"]'),
          "the failed job shows no log lines")
    check(c.text(css + ' [data-field="result"]').startswith("Failed"), "the result: " + c.text(css + ' [data-field="result"]'))
    top, height, client = d.execute_script(
        "const p = document.querySelector(arguments[0]); return [p.scrollTop, p.scrollHeight, p.clientHeight];",
        css + ' [data-field="log"]')
    check(top + client >= height - 2, "the log is not shown at its end (scroll %d + %d of %d)" % (top, client, height))
    c.shot("console-job-failed", css)
    done("a failed backup shows why its VM failed, its alerts and the last lines of its log")

    # Accounts: a viewer made in the page, its token shown once and stored only as a digest.
    c.find('#nav button[data-view="accounts"]').click()
    c.wait(lambda: c.attr("#accounts-table", "data-loaded") is not None, "the accounts")
    c.find("#user-name").send_keys("vera")
    c.find('#user-role option[value="viewer"]').click()
    c.find("#user-add").click()
    c.wait(lambda: c.find_all('#accounts-table tr[data-user="vera"]'), "user vera")
    c.find('#accounts-table tr[data-user="vera"] button[data-action="token"]').click()
    c.wait(lambda: c.visible("#token-shown") and c.text("#token-text").startswith("cos_"), "vera's new token")
    vera = c.text("#token-text")
    c.shot("console-accounts", "#accounts-view")
    c.find("#token-hide").click()
    state_dir = os.path.join(env.lab_dir, "root", "var/opt/lumetra/quorvel3/cloudos/websvc")
    with open(os.path.join(state_dir, "accounts.json")) as f:
        stored = f.read()
    check(vera not in stored and hashlib.sha256(vera.encode()).hexdigest() in stored,
          "accounts.json does not hold the token's digest only")
    check(oct(os.stat(os.path.join(state_dir, "accounts.json")).st_mode & 0o777) == "0o600", "accounts.json is not 0600")
    answer = env.rpc_answer("cloudos.jobs.start", {"type": "backup_full", "vms": [{"vm_id": small_id, "user_id": small["user_id"]}]}, token=vera)
    check(answer.get("error", {}).get("code") == -32003, "a viewer's job start: %s" % answer)
    check(env.rpc("cloudos.overview", {"vms": []}, token=vera)["vms"] == [], "a viewer cannot read")
    metrics_user = env.rpc("cloudos.accounts.add_user", {"name": "prometheus", "role": "metrics"})
    check(metrics_user["role"] == "metrics", "the metrics user")
    scraper = env.rpc("cloudos.accounts.add_token", {"name": "prometheus", "label": "scraper"})["token"]
    check(env.rpc_answer("cloudos.jobs.list", token=scraper).get("error", {}).get("code") == -32003,
          "a metrics account may call the console's methods")
    done("an admin makes a viewer in the page; its token is kept as a digest; a viewer may not start jobs")

    # /metrics: Prometheus text for a metrics or any other account, nothing without one.
    status, body = env.get("metrics")
    check(status == 401, "/metrics without a token answered %d" % status)
    status, body = env.get("metrics", token=scraper)
    check(status == 200, "/metrics answered %d" % status)
    sample = re.compile(r'^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*",?)*\})? -?[0-9.e+Inf-]+$')
    for line in body.splitlines():
        check(line.startswith("# HELP ") or line.startswith("# TYPE ") or sample.match(line),
              "/metrics line is not in the text format: %r" % line)
    check('cloudos_jobs_total{type="backup_full",outcome="succeeded"}' in body, "no count of succeeded full backups")
    check("cloudos_job_duration_seconds_bucket" in body and "cloudos_job_read_bytes_total" in body and
          'cloudos_vm_last_success_timestamp_seconds{vm_id="%s"' % small_id in body, "metrics missing:\n" + body[:2000])
    check(env.get("metrics", token=vera)[0] == 200, "a viewer cannot read /metrics")
    done("/metrics serves the text format to a metrics account and refuses a request without a token")

    # Schedules: one made in the page for the small VM, listed with its next run, run now.
    c.find('#nav button[data-view="console"]').click()
    for box in c.find_all("#tree input.vm-select"):
        if box.is_selected():
            box.click()
    c.find('#tree li.vm[data-vm-id="%s"] input.vm-select' % small_id).click()
    c.find('#nav button[data-view="schedules"]').click()
    c.wait(lambda: c.attr("#schedules-table", "data-loaded") is not None, "the schedules")
    c.find("#schedule-name").send_keys("nightly")
    c.find('#schedule-kind option[value="weekly"]').click()
    for day in (1, 3, 5):
        c.find("#schedule-day-%d" % day).click()
    c.find("#schedule-save").click()
    c.wait(lambda: c.find_all('#schedules-table tr[data-name="nightly"]'), "the new schedule")
    check(not c.visible("#schedule-error"), "the schedule form says " + c.text("#schedule-error"))
    listed = env.rpc("cloudos.schedules.list")["schedules"]
    check(len(listed) == 1 and listed[0]["days"] == [1, 3, 5] and listed[0]["next_run"] > time.time() and
          listed[0]["vms"][0]["vm_id"] == small_id, "the schedule as kept: %s" % listed)
    c.shot("console-schedules", "#schedules-view")
    jobs_before = c.job_ids()
    c.find('#schedules-table tr[data-name="nightly"] button[data-action="run"]').click()
    c.find('#nav button[data-view="console"]').click()
    job = c.wait_new_job(jobs_before, "backup_incremental")
    c.follow_job(job)
    check(c.job_attr(job, "data-outcome") == "succeeded", "the scheduled backup: " + c.job_failure_text(job))
    check(env.rpc("cloudos.jobs.status", {"job_id": job})["by"].startswith("schedule nightly"),
          "the scheduled job does not say it came from the schedule")
    done("a schedule is made in the page, kept with its next run, and runs as an ordinary job")

    # The audit log: who did what, refusals included, never a token.
    c.find('#nav button[data-view="audit"]').click()
    c.wait(lambda: c.find_all('#audit-table tr[data-method="cloudos.accounts.add_user"]'), "the audit records")
    check(c.find_all('#audit-table tr[data-method="cloudos.jobs.start"][data-outcome="denied"][data-user="vera"]'),
          "the viewer's refused start is not in the audit log")
    check(c.find_all('#audit-table tr[data-method="cloudos.schedules.set"][data-outcome="ok"][data-user="admin"]'),
          "the schedule's save is not in the audit log")
    with open(os.path.join(state_dir, "audit.log")) as f:
        audit = f.read()
    check(vera not in audit and scraper not in audit, "a token is in the audit log")
    c.shot("console-audit", "#audit-view")
    done("the audit log shows who changed what, refusals included")

    # 420 px wide: nothing sticks out of the window, in any view.
    d.set_window_size(420, 900)
    for view in ("console", "overview", "history", "schedules", "accounts", "audit"):
        c.find('#nav button[data-view="%s"]' % view).click()
        time.sleep(0.5)
        wide = d.execute_script("""
            const out = [];
            for (const e of document.querySelectorAll('body *')) {
              if (!e.offsetParent || e.closest('.table-wrap') || e.closest('pre')) continue;
              const r = e.getBoundingClientRect();
              if (r.right > window.innerWidth + 1) out.push(e.tagName + '#' + e.id + '.' + e.className + ' ' + Math.round(r.right));
            }
            return out.slice(0, 5);""")
        check(not wide, "at 420 px the %s view is cut off: %s" % (view, wide))
        check(d.execute_script("return document.documentElement.scrollWidth") <= 421,
              "at 420 px the %s view scrolls sideways" % view)
    bars = d.execute_script("return Array.from(document.querySelectorAll('progress')).filter(p => !p.getAttribute('aria-label')).length;")
    check(bars == 0, "%d progress bars have no accessible name" % bars)
    d.set_window_size(1280, 900)
    c.find('#nav button[data-view="console"]').click()
    done("at 420 px nothing is cut off; progress bars are named")

    # Every control of the console view is reached with Tab alone.
    from selenium.webdriver.common.action_chains import ActionChains
    controls = d.execute_script("""
        const all = document.querySelectorAll('#console-view button, #console-view input, #console-view select, #console-view summary, #nav button');
        return Array.from(all).filter(e => e.offsetParent && !e.disabled).map(e => e);""")
    d.execute_script("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0);")
    reached = set()
    for _ in range(len(controls) + 40):
        ActionChains(d).send_keys(Keys.TAB).perform()
        reached.add(d.execute_script("return document.activeElement;"))
    missed = [e.get_attribute("outerHTML")[:80] for e in controls if e not in reached]
    check(not missed, "%d controls are not reached by Tab: %s" % (len(missed), missed[:3]))
    done("all %d controls of the console view are reached by Tab" % len(controls))

    # A token that stops being accepted in a signed-in tab: the login again.
    d.execute_script("window.sessionStorage.setItem(arguments[0], 'a-token-of-yesterday');", TOKEN_KEY)
    c.find("#tree-refresh").click()
    c.wait(lambda: c.visible("#login") and c.text("#login-message") == "The token was refused.",
           "the login after a refused call")
    check(not c.visible("#app"), "the console stays shown after a refused call")
    check(c.stored_token() is None, "the refused token stays in sessionStorage")
    c.sign_in(env.token)
    c.wait(lambda: c.visible("#app"), "the console after signing in again")
    c.wait_tree()
    check(c.tree_vm_ids() == sorted(vms), "the tree after signing in again lists %s" % c.tree_vm_ids())
    done("a refused token in a signed-in tab shows the login again")

    # No script error and no security-policy violation; only the refused calls fail.
    problems = [entry["message"] for entry in d.get_log("browser")
                if entry.get("level") == "SEVERE" and "status of 401" not in entry.get("message", "")]
    check(not problems, "the browser reports:\n" + "\n".join(problems))
    done("no script or security-policy error in the browser")
    return passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build"))
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)

    ceph_conf = os.environ.get("CLOUDOS_TEST_CEPH_CONF", "")
    if not ceph_conf:
        say("CLOUDOS_TEST_CEPH_CONF is not set; skipped")
        return SKIPPED
    try:
        import selenium  # noqa: F401  (Debian's python3-selenium)
    except ImportError:
        say("FAIL: no selenium module for %s (scripts/bootstrap installs python3-selenium)" % sys.executable)
        return 1
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            say("FAIL: %s is missing (scripts/bootstrap installs chromium and chromium-driver)" % program)
            return 1
    screenshots = os.environ.get("CLOUDOS_CONSOLE_SCREENSHOTS", "")
    if screenshots:
        screenshots = os.path.join(SOURCE_DIR, screenshots)

    env = Environment(build_dir, os.path.abspath(ceph_conf))
    passed, failed = [], None

    def on_signal(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)

    signal.signal(signal.SIGTERM, on_signal)
    try:
        say("bringing the lab up in %s" % env.lab_dir)
        env.lab_up()
        small = min(env.lab["vms"], key=lambda vm: sum(disk["size"] for disk in vm["disks"]))
        env.fill_history(next(vm for vm in env.lab["vms"] if vm["id"] != small["id"]), small["id"])
        env.websvc_start()
        say("cloudos-websvc at %s" % env.url)
        env.browser_start()
        passed = run_checks(env, screenshots)
    except BaseException as e:  # noqa: B902  (also a signal: bring everything down)
        failed = e
        say("FAIL: %s" % e)
        if not isinstance(e, Failure):
            traceback.print_exc()
        if env.driver is not None:
            try:
                env.driver.save_screenshot(os.path.abspath("console-failure.png"))
                with open("console-failure.html", "w") as f:
                    f.write(env.driver.page_source)
                say("the page at the failure: %s, console-failure.html" % os.path.abspath("console-failure.png"))
            except Exception as e2:
                say("could not save the page: %s" % e2)
        say("tail of the cloudos-websvc log:\n" + env.websvc_tail())
    finally:
        left = env.down()
    if left:
        say("FAIL: processes of the test were left running")
        failed = failed or Failure("processes left")
    print("%d passed, %d failed" % (len(passed), 1 if failed else 0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
