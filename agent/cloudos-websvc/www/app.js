// The CloudOS backup console: one page over the web service's JSON-RPC
// methods (POST /rpc with the bearer token). It browses the platform, shows
// a VM's disks and backup sets, starts backup and restore jobs and follows
// their progress.
//
// Everything from the service is put on the page with textContent or as
// attribute values, never parsed as HTML. The token lives in sessionStorage
// only: it goes with this tab and never into a URL.
'use strict';

(function () {
  const TOKEN_KEY = 'cloudos.console.token';
  const RPC_TIMEOUT_MS = 150000;   // above the service's own 120 s bound on platform calls
  const POLL_RUNNING_MS = 1000;    // while a job runs
  const POLL_IDLE_MS = 10000;      // otherwise, to see jobs started elsewhere
  const LOG_LINES = 20;
  const REFUSED = 'The token was refused.';

  const TYPE_LABELS = {
    backup_full: 'Full backup',
    backup_incremental: 'Incremental backup',
    restore: 'Restore',
  };

  // An alert's level as the jobs record it (an alert identifier's level bits).
  const ALERT_LEVELS = { 3: 'INFO', 5: 'WARNING', 7: 'ERROR' };

  const state = {
    info: null,
    signedIn: false,
    selected: new Map(),   // vm_id -> {vm_id, user_id, name}
    vm: null,              // the VM in the VM view: {vm_id, user_id, host_id, host_name, name}
    vmGeneration: 0,
    treeGeneration: 0,
    restoreSet: null,
    jobViews: new Map(),   // job_id -> the job's elements
    running: new Set(),    // ids of jobs seen running (or just started)
    poll: { timer: null, inFlight: false, again: false, anyRunning: false },
  };

  // ---- small helpers --------------------------------------------------------

  function $(id) { return document.getElementById(id); }

  // el('td', {class: 'x', 'data-vm-id': id}, 'text', child, ...)
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === 'class') node.className = value;
      else if (name === 'text') node.textContent = value;
      else node.setAttribute(name, value === true ? '' : String(value));
    }
    for (const child of children) {
      if (child === undefined || child === null) continue;
      node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  function str(value) { return value === undefined || value === null ? '' : String(value); }

  function num(value) {
    const n = typeof value === 'number' ? value : Number(value);
    return Number.isFinite(n) ? n : null;
  }

  const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
  function formatSize(value) {
    let n = num(value);
    if (n === null || n < 0) return '—';
    let unit = 0;
    while (n >= 1024 && unit < UNITS.length - 1) { n /= 1024; unit += 1; }
    if (unit === 0) return n + ' B';
    return (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2)) + ' ' + UNITS[unit];
  }

  function formatRate(value) {
    const n = num(value);
    return n === null || n <= 0 ? '—' : formatSize(n) + '/s';
  }

  function formatTime(seconds) {
    const n = num(seconds);
    if (n === null || n <= 0) return '—';
    return new Date(n * 1000).toLocaleString();
  }

  function formatDuration(seconds) {
    let n = num(seconds);
    if (n === null || n < 0) return '';
    n = Math.round(n);
    const h = Math.floor(n / 3600), m = Math.floor((n % 3600) / 60), s = n % 60;
    if (h) return h + ' h ' + m + ' min';
    if (m) return m + ' min ' + s + ' s';
    return s + ' s';
  }

  function short(id) { const s = str(id); return s.length > 8 ? s.slice(0, 8) : s; }

  function showText(node, text) {
    node.textContent = text || '';
    node.hidden = !text;
  }

  // Shows a failed call's message beside the part of the page that made it.
  function showError(node, error) {
    if (error instanceof Unauthorized) return;  // the login form says it
    showText(node, error && error.message ? error.message : String(error));
  }

  // ---- JSON-RPC -------------------------------------------------------------

  class Rpc_Error extends Error {
    constructor(message, code) { super(message); this.code = code; }
  }
  class Unauthorized extends Error {}

  let rpcId = 0;

  async function rpc(method, params) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (!token) {
      signOut('');
      throw new Unauthorized('Not signed in.');
    }
    const request = { jsonrpc: '2.0', id: ++rpcId, method: method };
    if (params !== undefined) request.params = params;
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), RPC_TIMEOUT_MS);
    let status, text;
    try {
      const res = await fetch('/rpc', {
        method: 'POST',
        headers: { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' },
        body: JSON.stringify(request),
        cache: 'no-store',
        credentials: 'same-origin',
        signal: abort.signal,
      });
      status = res.status;
      text = await res.text();
    } catch (e) {
      throw new Rpc_Error(e.name === 'AbortError' ? 'The service did not answer in time.'
        : 'The service cannot be reached.', null);
    } finally {
      clearTimeout(timer);
    }
    if (status === 401) {
      // Only the token the request carried is dropped: a newer one stays.
      if (sessionStorage.getItem(TOKEN_KEY) === token) signOut(REFUSED);
      throw new Unauthorized(REFUSED);
    }
    if (status !== 200) throw new Rpc_Error('The service answered HTTP ' + status + '.', null);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      throw new Rpc_Error('The service sent an answer that is not JSON.', null);
    }
    if (reply === null || typeof reply !== 'object') {
      throw new Rpc_Error('The service sent an answer that is not a JSON-RPC reply.', null);
    }
    if (reply.error) {
      const message = str(reply.error.message) || 'Error ' + str(reply.error.code);
      throw new Rpc_Error(message, reply.error.code);
    }
    return reply.result;
  }

  // ---- signing in and out ---------------------------------------------------

  function showLogin(message) {
    $('app').hidden = true;
    $('logout').hidden = true;
    $('resource').textContent = '';
    $('login').hidden = false;
    showText($('login-message'), message);
    const input = $('login-token');
    input.value = '';
    input.focus();
  }

  function signOut(message) {
    sessionStorage.removeItem(TOKEN_KEY);
    state.signedIn = false;
    state.info = null;
    clearTimeout(state.poll.timer);
    state.poll.timer = null;
    state.treeGeneration += 1;  // a listing under way is not shown
    $('tree').removeAttribute('data-loaded');
    showLogin(message);
  }

  async function signIn() {
    const button = $('login-submit');
    button.disabled = true;
    try {
      let info;
      try {
        info = await rpc('cloudos.console.info');
      } catch (e) {
        if (!(e instanceof Unauthorized)) {
          sessionStorage.removeItem(TOKEN_KEY);
          showLogin(e.message);
        }
        return;
      }
      if (!info || typeof info.host_uuid !== 'string') {
        sessionStorage.removeItem(TOKEN_KEY);
        showLogin('The service did not describe its platform.');
        return;
      }
      state.info = info;
      state.signedIn = true;
      showApp();
    } finally {
      button.disabled = false;
    }
  }

  function showApp() {
    const info = state.info;
    $('login').hidden = true;
    $('app').hidden = false;
    $('logout').hidden = false;
    const resource = info.resource && typeof info.resource === 'object' ? info.resource : null;
    $('resource').textContent = resource ? 'Backups of ' + str(resource.name || resource.id) : '';
    const jobs = info.jobs === true;
    $('job-form').hidden = !jobs;
    $('jobs-off').hidden = jobs;
    $('jobs-panel').hidden = !jobs;
    document.body.classList.toggle('no-jobs', !jobs);
    loadTree();
    if (state.vm) openVm(state.vm);
    if (jobs) { pollJobs(); loadPool(); }
  }

  // ---- the platform tree ----------------------------------------------------

  async function list(view, extra) {
    const params = Object.assign({ uuid: state.info.host_uuid, view: view }, extra || {});
    const result = await rpc('cloudos.uca.list', params);
    return result && Array.isArray(result.rows) ? result.rows : [];
  }

  async function loadTree() {
    const generation = ++state.treeGeneration;
    const tree = $('tree');
    const query = $('filter').value.trim();
    tree.setAttribute('data-loading', '');
    showText($('tree-status'), 'Loading…');
    loadStorage(generation);
    try {
      // A host is shown when it matches the filter (with all its VMs) or
      // holds VMs that match it.
      const [zones, clusters, hosts, matching] = await Promise.all([
        list('Zone'), list('Cluster'), list('HostSystem'),
        query ? list('HostSystem', { query: query }) : Promise.resolve(null),
      ]);
      const matched = new Set((matching || []).map((h) => str(h.host_id)));
      const vms = await Promise.all(hosts.map((h) => {
        const params = { host_id: str(h.host_id) };
        if (query && !matched.has(str(h.host_id))) params.query = query;
        return list('VirtualMachine', params);
      }));
      if (generation !== state.treeGeneration) return;
      const shown = hosts.map((h, i) => ({ host: h, vms: vms[i] }))
        .filter((e) => !query || matched.has(str(e.host.host_id)) || e.vms.length > 0);
      renderTree(zones, clusters, shown, query);
      showText($('tree-error'), '');
    } catch (e) {
      if (generation !== state.treeGeneration) return;
      showError($('tree-error'), e);
      showText($('tree-status'), '');
    } finally {
      if (generation === state.treeGeneration) {
        tree.removeAttribute('data-loading');
        tree.setAttribute('data-loaded', '');
      }
    }
  }

  function renderTree(zones, clusters, entries, query) {
    const tree = $('tree');
    clear(tree);
    const placed = new Set();

    for (const zone of zones) {
      const zoneId = str(zone.ZoneId);
      const children = el('ul');
      for (const cluster of clusters.filter((c) => str(c.ZoneId) === zoneId)) {
        const hosts = entries.filter((e) => str(e.host.zone_id) === zoneId &&
          str(e.host.cluster_name) === str(cluster.ClusterName));
        hosts.forEach((e) => placed.add(e));
        if (query && hosts.length === 0) continue;
        children.appendChild(node('cluster', cluster.ClusterName || cluster.ClusterId, cluster.ClusterId,
          { 'data-cluster-id': str(cluster.ClusterId) }, hosts.map(hostNode)));
      }
      const loose = entries.filter((e) => !placed.has(e) && str(e.host.zone_id) === zoneId);
      loose.forEach((e) => { placed.add(e); children.appendChild(hostNode(e)); });
      if (query && children.childNodes.length === 0) continue;
      tree.appendChild(node('zone', zone.ZoneName || zone.ZoneId, zone.ZoneId,
        { 'data-zone-id': zoneId }, Array.from(children.childNodes)));
    }
    const others = entries.filter((e) => !placed.has(e));
    if (others.length) tree.appendChild(node('zone', 'Other hosts', '', {}, others.map(hostNode)));

    const vmCount = entries.reduce((n, e) => n + e.vms.length, 0);
    showText($('tree-status'), tree.childNodes.length === 0
      ? (query ? 'Nothing matches “' + query + '”.' : 'The platform has no zones.')
      : vmCount + (vmCount === 1 ? ' VM' : ' VMs') + ' on ' + entries.length +
        (entries.length === 1 ? ' host' : ' hosts') + (query ? ' matching “' + query + '”' : '') + '.');
    markCurrentVm();
  }

  // One collapsible level of the tree.
  function node(kind, label, id, attrs, children) {
    const summary = el('summary', {}, el('span', { class: 'kind', text: kind }), ' ',
      el('span', { class: 'name', text: str(label) }));
    if (id && str(id) !== str(label)) summary.appendChild(el('span', { class: 'muted', text: ' ' + str(id) }));
    const list = el('ul');
    children.forEach((c) => list.appendChild(c));
    const details = el('details', { open: true }, summary, list);
    return el('li', Object.assign({ class: 'node ' + kind }, attrs), details);
  }

  function hostNode(entry) {
    const h = entry.host;
    const label = str(h.host_name || h.host_id);
    const vms = entry.vms.map((vm) => vmNode(vm, h));
    if (vms.length === 0) vms.push(el('li', { class: 'muted', text: 'No VMs.' }));
    const item = node('host', label, h.host_id, { 'data-host-id': str(h.host_id) }, vms);
    if (h.host_type) item.querySelector('summary').appendChild(el('span', { class: 'tag', text: str(h.host_type) }));
    return item;
  }

  function vmNode(vm, host) {
    const ref = {
      vm_id: str(vm.instance_id),
      user_id: str(vm.user_id),
      host_id: str(vm.host_id || host.host_id),
      host_name: str(host.host_name),
      name: str(vm.instance_name || vm.instance_id),
    };
    const box = el('input', {
      type: 'checkbox', class: 'vm-select', 'data-vm-id': ref.vm_id,
      'aria-label': 'Select ' + ref.name + ' for a backup',
    });
    box.checked = state.selected.has(ref.vm_id);
    box.hidden = !(state.info && state.info.jobs === true);
    box.addEventListener('change', () => {
      if (box.checked) state.selected.set(ref.vm_id, ref); else state.selected.delete(ref.vm_id);
      renderSelection();
    });
    const open = el('button', { type: 'button', class: 'vm-open link', 'data-vm-id': ref.vm_id, text: ref.name });
    open.addEventListener('click', () => openVm(ref));
    return el('li', { class: 'vm', 'data-vm-id': ref.vm_id, 'data-host-id': ref.host_id },
      box, ' ', open,
      el('span', { class: 'muted', text: ' ' + ref.vm_id }),
      vm.os_type ? el('span', { class: 'tag', text: str(vm.os_type) }) : null);
  }

  function renderSelection() {
    const names = Array.from(state.selected.values()).map((v) => v.name);
    const node = $('job-selection');
    node.textContent = names.length ? names.join(', ') : 'none (check VMs in the tree)';
    node.classList.toggle('muted', names.length === 0);
  }

  function markCurrentVm() {
    for (const item of document.querySelectorAll('#tree li.vm')) {
      item.classList.toggle('current', !!state.vm && item.getAttribute('data-vm-id') === state.vm.vm_id);
    }
  }

  async function loadStorage(generation) {
    const body = $('storage').tBodies[0];
    let rows;
    try {
      rows = await list('StorageServer', { version: 'true' });
      if (generation !== state.treeGeneration) return;
      showText($('storage-error'), '');
    } catch (e) {
      if (generation !== state.treeGeneration) return;
      showError($('storage-error'), e);
      if (e instanceof Unauthorized) return;
      // Without the versions asked of the storage servers, the list still helps.
      try {
        rows = await list('StorageServer');
      } catch (e2) {
        return;
      }
      if (generation !== state.treeGeneration) return;
    }
    clear(body);
    for (const s of rows) {
      const attrs = s.extended_attrs && typeof s.extended_attrs === 'object' ? s.extended_attrs : {};
      const address = str(s.manage_ip) + (s.manage_port ? ':' + str(s.manage_port) : '');
      body.appendChild(el('tr', { 'data-server-id': str(s.server_id) },
        el('td', {}, el('span', { text: str(s.server_name || s.server_id) }),
          el('span', { class: 'muted', text: ' ' + str(s.server_id) })),
        el('td', { text: str(s.server_type) }),
        el('td', { text: address }),
        el('td', { class: 'version', text: str(s.version) }),
        el('td', { class: 'storage-version', text: str(attrs.storage_version) || '—' })));
    }
    if (!rows.length) body.appendChild(el('tr', {}, el('td', { colspan: 5, class: 'muted', text: 'No storage servers.' })));
  }

  // ---- one VM ---------------------------------------------------------------

  function openVm(ref) {
    state.vm = ref;
    const generation = ++state.vmGeneration;
    markCurrentVm();
    $('vm-empty').hidden = true;
    $('vm-body').hidden = false;
    $('vm-refresh').hidden = false;
    $('vm-title').textContent = ref.name;
    $('vm-view').setAttribute('data-vm-id', ref.vm_id);
    hideRestore();
    clear($('vm-facts'));
    clear($('vm-disks').tBodies[0]);
    loadVm(ref, generation);
    loadSets();
  }

  async function loadVm(ref, generation) {
    let vm;
    try {
      vm = await rpc('cloudos.uca.vm', { uuid: state.info.host_uuid, vm_id: ref.vm_id, user_id: ref.user_id });
    } catch (e) {
      if (generation === state.vmGeneration) showError($('vm-error'), e);
      return;
    }
    if (generation !== state.vmGeneration || !vm) return;
    showText($('vm-error'), '');
    const facts = $('vm-facts');
    clear(facts);
    const fact = (term, value) => {
      if (value === undefined || value === null || value === '') return;
      facts.appendChild(el('dt', { text: term }));
      facts.appendChild(el('dd', { text: str(value) }));
    };
    fact('State', vm.state);
    fact('Host', vm.host_name ? vm.host_name + ' (' + str(vm.host_id) + ')' : vm.host_id);
    fact('OS', vm.os_type);
    fact('User', vm.user_id);
    fact('ID', vm.instance_id);
    const body = $('vm-disks').tBodies[0];
    clear(body);
    const disks = Array.isArray(vm.disks) ? vm.disks : [];
    for (const d of disks) {
      body.appendChild(el('tr', { 'data-disk-id': str(d.id) },
        el('td', {}, el('span', { text: str(d.name || d.id) }), el('span', { class: 'muted', text: ' ' + str(d.id) })),
        el('td', { text: str(d.target) }),
        el('td', { class: 'num', text: formatSize(d.size) }),
        el('td', { class: 'mono', text: str(d.path) })));
    }
    if (!disks.length) body.appendChild(el('tr', {}, el('td', { colspan: 4, class: 'muted', text: 'No disks.' })));
  }

  async function loadSets() {
    const ref = state.vm;
    if (!ref) return;
    const generation = state.vmGeneration;
    const table = $('sets');
    table.setAttribute('data-loading', '');
    let result;
    try {
      result = await rpc('cloudos.sets.list', { host_id: ref.host_id, vm_id: ref.vm_id });
    } catch (e) {
      if (generation === state.vmGeneration) {
        showError($('sets-error'), e);
        table.removeAttribute('data-loading');
      }
      return;
    }
    if (generation !== state.vmGeneration) return;
    showText($('sets-error'), '');
    const rows = result && Array.isArray(result.rows) ? result.rows : [];
    const body = table.tBodies[0];
    clear(body);
    const jobs = state.info && state.info.jobs === true;
    for (const set of rows) {
      const full = str(set.backup_type).toUpperCase() === 'FULL';
      const chain = full ? 'full' : 'on ' + (short(set.incarnation) || '?');
      const restore = el('button', { type: 'button', class: 'small', 'data-action': 'restore',
        'data-set-uuid': str(set.set_uuid), text: 'Restore' });
      restore.hidden = !jobs;
      restore.addEventListener('click', () => askRestore(ref, set));
      body.appendChild(el('tr', {
        'data-set-uuid': str(set.set_uuid), 'data-backup-type': str(set.backup_type),
        title: 'Set ' + str(set.set_uuid) + (set.end_time ? ', ended ' + formatTime(set.end_time) : ''),
      },
      el('td', { text: formatTime(set.start_time) }),
      el('td', { text: full ? 'Full' : str(set.backup_type) === 'INCREMENTAL' ? 'Incremental' : str(set.backup_type) }),
      el('td', { class: 'num', text: formatSize(set.source_size) }),
      el('td', { class: 'num', 'data-field': 'stored', text: formatSize(set.stored_size) }),
      el('td', { class: 'mono', title: full ? null : str(set.incarnation), text: chain }),
      el('td', { text: Array.isArray(set.disks) ? set.disks.map(str).join(', ') : '' }),
      el('td', {}, restore)));
    }
    $('sets-empty').hidden = rows.length > 0;
    showTotals(result && result.totals, rows.length);
    table.setAttribute('data-vm-id', ref.vm_id);
    table.setAttribute('data-count', String(rows.length));
    table.removeAttribute('data-loading');
  }

  // A VM's stored bytes and how well its data compressed, under its sets.
  function showTotals(totals, count) {
    const node = $('vm-totals');
    if (!totals || !count) { showText(node, ''); return; }
    const ratio = num(totals.ratio);
    node.setAttribute('data-stored', String(num(totals.stored_bytes) || 0));
    showText(node, count + (count === 1 ? ' set' : ' sets') + ' store ' + formatSize(totals.stored_bytes) +
      ' in the pool for ' + formatSize(totals.read_bytes) + ' of data read' +
      (ratio ? ' (compression ratio ' + ratio.toFixed(2) + ':1)' : '') + '.');
  }

  async function loadPool() {
    const node = $('pool-info');
    let pool;
    try {
      pool = await rpc('cloudos.pool.info');
    } catch (e) {
      showError(node, e);
      return;
    }
    if (!pool || typeof pool !== 'object') { showText(node, ''); return; }
    let text = 'Pool ' + str(pool.name || pool.uuid) + (pool.kind ? ' (' + str(pool.kind) + ')' : '');
    const size = num(pool.size_bytes), free = num(pool.free_bytes);
    if (size !== null && free !== null) text += ': ' + formatSize(free) + ' free of ' + formatSize(size);
    else text += ': its kind does not tell its size';
    node.setAttribute('data-pool-uuid', str(pool.uuid));
    showText(node, text + '.');
  }

  function askRestore(ref, set) {
    state.restoreSet = { ref: ref, set: set };
    $('restore-text').textContent = 'Restore ' + ref.name + ' from its ' +
      (str(set.backup_type).toUpperCase() === 'FULL' ? 'full' : 'incremental') + ' backup of ' +
      formatTime(set.start_time) + ' (set ' + short(set.set_uuid) + ')?';
    $('restore-confirm').setAttribute('data-set-uuid', str(set.set_uuid));
    showText($('restore-error'), '');
    $('restore-confirm').hidden = false;
    $('restore-start').focus();
  }

  function hideRestore() {
    state.restoreSet = null;
    $('restore-confirm').hidden = true;
    showText($('restore-error'), '');
  }

  async function startRestore() {
    const chosen = state.restoreSet;
    if (!chosen) return;
    const button = $('restore-start');
    button.disabled = true;
    try {
      const result = await rpc('cloudos.jobs.start', {
        type: 'restore',
        restore: {
          set_uuid: str(chosen.set.set_uuid), vm_id: chosen.ref.vm_id,
          host_id: chosen.ref.host_id, user_id: chosen.ref.user_id,
          vm_name: chosen.ref.name, host_name: chosen.ref.host_name || chosen.ref.host_id,
        },
      });
      hideRestore();
      jobStarted(result);
    } catch (e) {
      showError($('restore-error'), e);
    } finally {
      button.disabled = false;
    }
  }

  // ---- starting backups -----------------------------------------------------

  // A whole number from an optional field: undefined when empty.
  function wholeNumber(input, what) {
    const text = input.value.trim();
    if (text === '') return undefined;
    if (!/^[0-9]+$/.test(text)) throw new Error(what + ' must be a whole number.');
    return Number(text);
  }

  async function startBackup() {
    const error = $('job-error');
    const vms = Array.from(state.selected.values())
      .map((v) => ({ vm_id: v.vm_id, user_id: v.user_id, vm_name: v.name }));
    const options = {};
    try {
      if (!vms.length) throw new Error('Check at least one VM in the tree.');
      const parallel = wholeNumber($('job-parallel-vms'), 'Parallel VMs');
      const workers = wholeNumber($('job-workers'), 'Workers per disk');
      if (parallel !== undefined) options.parallel_vms = parallel;
      if (workers !== undefined) options.parallel_workers_per_disk = workers;
    } catch (e) {
      showText(error, e.message);
      return;
    }
    options.compression = $('job-compression').value;
    const button = $('job-start');
    button.disabled = true;
    try {
      const result = await rpc('cloudos.jobs.start', { type: $('job-type').value, vms: vms, options: options });
      showText(error, '');
      jobStarted(result);
    } catch (e) {
      showError(error, e);
    } finally {
      button.disabled = false;
    }
  }

  function jobStarted(result) {
    if (result && result.job_id !== undefined) state.running.add(str(result.job_id));
    pollJobs();
  }

  // ---- jobs -----------------------------------------------------------------

  // One poll at a time; a call while one is under way asks for another
  // right after it.
  function pollJobs() {
    const poll = state.poll;
    if (!state.signedIn) return;
    if (poll.inFlight) { poll.again = true; return; }
    clearTimeout(poll.timer);
    poll.timer = null;
    poll.inFlight = true;
    refreshJobs().finally(() => {
      poll.inFlight = false;
      if (!state.signedIn) return;
      const delay = poll.again ? 0 : poll.anyRunning ? POLL_RUNNING_MS : POLL_IDLE_MS;
      poll.again = false;
      poll.timer = setTimeout(pollJobs, delay);
    });
  }

  async function refreshJobs() {
    let result;
    try {
      result = await rpc('cloudos.jobs.list');
    } catch (e) {
      showError($('jobs-error'), e);
      return;
    }
    showText($('jobs-error'), '');
    const jobs = result && Array.isArray(result.jobs) ? result.jobs : [];
    renderJobs(jobs);
    let refreshSets = false;
    const running = new Set();
    for (const job of jobs) {
      const id = str(job.job_id);
      if (job.running) { running.add(id); continue; }
      // A backup of the open VM ended: its sets changed.
      if (state.running.has(id) && str(job.type).startsWith('backup') && state.vm &&
          Array.isArray(job.vms) && job.vms.some((v) => v && str(v.vm_id) === state.vm.vm_id)) {
        refreshSets = true;
      }
    }
    // Jobs just started and not listed yet stay tracked until they show.
    for (const id of state.running) {
      if (!jobs.some((j) => str(j.job_id) === id)) running.add(id);
    }
    state.running = running;
    state.poll.anyRunning = running.size > 0;
    $('jobs-status').textContent = running.size ? 'updating every second' : '';
    if (refreshSets) loadSets();
  }

  function renderJobs(jobs) {
    const container = $('jobs');
    const seen = new Set();
    let next = container.firstChild;
    for (const job of jobs) {
      const id = str(job.job_id);
      seen.add(id);
      let view = state.jobViews.get(id);
      if (!view) {
        view = makeJobView(id);
        state.jobViews.set(id, view);
      }
      // The service's order, newest first. A job in place is not moved: a
      // move would scroll its log back to the top.
      if (view.root !== next) container.insertBefore(view.root, next);
      else next = next.nextSibling;
      updateJobView(view, job);  // in the page, so that the log can scroll
    }
    for (const [id, view] of state.jobViews) {
      if (!seen.has(id)) { view.root.remove(); state.jobViews.delete(id); }
    }
    $('jobs-empty').hidden = jobs.length > 0;
  }

  function makeJobView(id) {
    const view = {};
    view.name = el('span', { class: 'job-name' });
    view.state = el('span', { class: 'badge', 'data-field': 'state' });
    view.meta = el('span', { class: 'muted', 'data-field': 'meta' });
    view.cancel = el('button', { type: 'button', class: 'small danger', 'data-action': 'cancel', text: 'Cancel' });
    view.cancel.addEventListener('click', () => cancelJob(id, view));
    view.result = el('p', { class: 'job-result', 'data-field': 'result' });
    view.vmBody = el('tbody');
    view.vms = new Map();
    view.table = el('table', { class: 'grid job-vms' },
      el('thead', {}, el('tr', {}, el('th', { text: 'VM' }), el('th', { text: 'State' }),
        el('th', { text: 'Progress' }), el('th', { class: 'num', text: 'Bytes' }),
        el('th', { class: 'num', text: 'Disks' }), el('th', { class: 'num', text: 'Rate' }))),
      view.vmBody);
    view.alerts = el('ul', { class: 'alerts', 'data-field': 'alerts' });
    view.causes = el('ul', { class: 'causes', 'data-field': 'causes' });
    view.logTitle = el('h4', { text: 'Last lines of the job log' });
    view.log = el('pre', { class: 'log', 'data-field': 'log' });
    view.error = el('p', { class: 'error', role: 'alert' });
    view.error.hidden = true;
    view.root = el('article', { class: 'job', 'data-job-id': id },
      el('div', { class: 'job-head' }, view.name, ' ', view.state, view.cancel),
      el('div', { class: 'job-meta' }, view.meta),
      view.result, view.table, view.alerts, view.causes, view.logTitle, view.log, view.error);
    return view;
  }

  function updateJobView(view, job) {
    const jobState = str(job.state) || 'UNKNOWN';
    const outcome = job.outcome === null || job.outcome === undefined ? '' : str(job.outcome);
    view.root.setAttribute('data-state', jobState);
    view.root.setAttribute('data-running', job.running ? 'true' : 'false');
    view.root.setAttribute('data-outcome', outcome);
    view.root.setAttribute('data-type', str(job.type));
    view.name.textContent = str(job.name) || str(job.job_id);
    view.state.textContent = jobState;
    view.state.className = 'badge state-' + jobState.toLowerCase();
    const started = num(job.started);
    const ended = num(job.ended);
    let meta = (TYPE_LABELS[job.type] || str(job.type)) + ', started ' + formatTime(started);
    if (ended && started) meta += ', took ' + formatDuration(ended - started);
    else if (job.running && started) meta += ', running for ' + formatDuration(Date.now() / 1000 - started);
    view.meta.textContent = meta;
    view.cancel.hidden = !job.running || jobState === 'CANCELING';

    let result = '';
    if (outcome) {
      result = outcome.charAt(0).toUpperCase() + outcome.slice(1);  // Succeeded, Failed, Canceled, Not run
      if (job.exit_code !== null && job.exit_code !== undefined) result += ' (exit code ' + str(job.exit_code) + ')';
      if (ended) result += ' at ' + formatTime(ended);
      result += '.';
    }
    showText(view.result, result);
    view.result.className = 'job-result outcome-' + (outcome || 'none');

    const vms = Array.isArray(job.vms) ? job.vms : [];
    const seen = new Set();
    for (const vm of vms) {
      if (!vm || typeof vm !== 'object') continue;
      const id = str(vm.vm_id);
      seen.add(id);
      let row = view.vms.get(id);
      if (!row) {
        row = makeVmRow(id);
        view.vms.set(id, row);
      }
      updateVmRow(row, vm);
      view.vmBody.appendChild(row.tr);
    }
    for (const [id, row] of view.vms) {
      if (!seen.has(id)) { row.tr.remove(); view.vms.delete(id); }
    }
    view.table.hidden = view.vms.size === 0;

    clear(view.alerts);
    for (const alert of Array.isArray(job.alerts) ? job.alerts : []) {
      if (!alert || typeof alert !== 'object') continue;
      const level = ALERT_LEVELS[str(alert.level)] || str(alert.level) || 'INFO';
      view.alerts.appendChild(el('li', { class: 'alert level-' + level.toLowerCase() },
        el('span', { class: 'badge', text: level }), ' ', el('span', { text: str(alert.message) })));
    }
    view.alerts.hidden = view.alerts.childNodes.length === 0;

    // Why each failed VM failed: the first error its servant met.
    clear(view.causes);
    for (const cause of Array.isArray(job.causes) ? job.causes : []) {
      if (!cause || typeof cause !== 'object') continue;
      view.causes.appendChild(el('li', { 'data-vm-id': str(cause.vm_id) },
        el('strong', { text: str(cause.vm_name || cause.vm_id) + ': ' }), el('span', { text: str(cause.error) })));
    }
    view.causes.hidden = view.causes.childNodes.length === 0;

    const failed = outcome === 'failed' || jobState === 'FAILED';
    const log = Array.isArray(job.log) ? job.log.slice(-LOG_LINES).map(str) : [];
    const text = log.join('\n');
    const wasHidden = view.log.hidden;
    view.log.hidden = view.logTitle.hidden = !failed || log.length === 0;
    if (view.log.textContent !== text || wasHidden) {
      view.log.textContent = text;
      view.log.scrollTop = view.log.scrollHeight;  // the last line in sight
    }
  }

  function makeVmRow(id) {
    const row = {};
    row.name = el('td');
    row.state = el('td', { 'data-field': 'state' });
    row.bar = el('progress', { max: 1, value: 0 });
    row.percent = el('span', { class: 'percent' });
    row.bytes = el('td', { class: 'num', 'data-field': 'bytes' });
    row.disks = el('td', { class: 'num', 'data-field': 'disks' });
    row.rate = el('td', { class: 'num', 'data-field': 'rate' });
    row.tr = el('tr', { 'data-vm-id': id }, row.name, row.state,
      el('td', { class: 'progress' }, row.bar, row.percent), row.bytes, row.disks, row.rate);
    return row;
  }

  function updateVmRow(row, vm) {
    const total = num(vm.total_bytes) || 0;
    const done = Math.min(num(vm.processed_bytes) || 0, total || Infinity);
    const vmState = str(vm.state) || 'PENDING';
    row.tr.setAttribute('data-state', vmState);
    row.tr.setAttribute('data-processed', String(num(vm.processed_bytes) || 0));
    row.tr.setAttribute('data-total', String(total));
    row.name.textContent = str(vm.vm_name || vm.vm_id);
    row.state.textContent = vmState;
    row.state.className = 'state-' + vmState.toLowerCase();
    if (total > 0) {
      row.bar.max = total;
      row.bar.value = done;
      row.percent.textContent = Math.floor((done * 100) / total) + '%';
    } else if (vmState === 'COMPLETED') {
      row.bar.max = 1;
      row.bar.value = 1;
      row.percent.textContent = '100%';
    } else {
      row.bar.max = 1;
      row.bar.value = 0;
      row.percent.textContent = '';
    }
    row.bytes.textContent = formatSize(num(vm.processed_bytes) || 0) + ' / ' + formatSize(total);
    row.disks.textContent = str(num(vm.processed_disks) || 0) + ' / ' + str(num(vm.disks) || 0);
    row.rate.textContent = vmState === 'RUNNING' ? formatRate(vm.bytes_per_second) : '—';
  }

  async function cancelJob(id, view) {
    view.cancel.disabled = true;
    try {
      await rpc('cloudos.jobs.cancel', { job_id: id });
      showText(view.error, '');
    } catch (e) {
      showError(view.error, e);
    } finally {
      view.cancel.disabled = false;
    }
    pollJobs();
  }

  // ---- wiring ---------------------------------------------------------------

  function init() {
    $('login-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const token = $('login-token').value.trim();
      if (!token) { showText($('login-message'), 'Paste the token first.'); return; }
      sessionStorage.setItem(TOKEN_KEY, token);
      $('login-token').value = '';
      signIn();
    });
    $('logout').addEventListener('click', () => signOut(''));
    $('tree-refresh').addEventListener('click', () => loadTree());
    $('filter-form').addEventListener('submit', (event) => { event.preventDefault(); loadTree(); });
    $('filter').addEventListener('search', () => {  // the search box's clear button
      if ($('filter').value === '') loadTree();
    });
    $('vm-refresh').addEventListener('click', () => { if (state.vm) openVm(state.vm); });
    $('job-form').addEventListener('submit', (event) => { event.preventDefault(); startBackup(); });
    $('restore-start').addEventListener('click', () => startRestore());
    $('restore-cancel').addEventListener('click', () => hideRestore());
    renderSelection();
    if (sessionStorage.getItem(TOKEN_KEY)) signIn(); else showLogin('');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
