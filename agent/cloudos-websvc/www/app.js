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
  const RECENT_JOBS = 10;         // jobs on the console view; the history has them all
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
    view: 'console',
    overview: new Map(),   // vm_id -> the overview's row
    platformVms: [],       // every VM of the platform: {vm_id, host_id, vm_name, user_id}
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

  // A time in the browser's zone, with the zone's name.
  function formatTime(seconds) {
    const n = num(seconds);
    if (n === null || n <= 0) return '—';
    return new Date(n * 1000).toLocaleString(undefined, {
      year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit',
      timeZoneName: 'short',
    });
  }

  // "5 min ago", "in 2 h", "3 days ago".
  function formatAgo(seconds) {
    const n = num(seconds);
    if (n === null || n <= 0) return '';
    const d = Math.round(Date.now() / 1000 - n);
    const a = Math.abs(d);
    let text;
    if (a < 60) text = a + ' s';
    else if (a < 3600) text = Math.floor(a / 60) + ' min';
    else if (a < 86400 * 2) text = Math.floor(a / 3600) + ' h';
    else text = Math.floor(a / 86400) + ' days';
    return d >= 0 ? text + ' ago' : 'in ' + text;
  }

  // A time cell: the relative form, the whole time beside it.
  function timeCell(seconds) {
    const n = num(seconds);
    if (n === null || n <= 0) return el('td', { text: '—' });
    return el('td', { 'data-time': String(n), title: formatTime(n) },
      el('span', { text: formatAgo(n) }), el('span', { class: 'muted', text: ' ' + formatTime(n) }));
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

  // ---- sortable, paged tables ----------------------------------------------

  // A table whose columns sort (a button in each header, so the keyboard
  // reaches it) and whose rows come a page at a time. `columns`: [{key,
  // label, num, value(row) (what sorts), cell(row) (a <td>)}]. Rows are
  // given whole (setRows), or asked of `options.fetch(sort, order,
  // offset, limit)` -> {rows, total} page by page.
  function makeTable(table, pager, columns, options) {
    const t = {
      rows: [], total: 0, offset: 0, pageSize: options.pageSize || 50,
      sort: options.sort || null, order: options.order || 'desc', generation: 0,
    };
    const head = el('tr');
    for (const c of columns) {
      const th = el('th', { class: c.num ? 'num' : null, scope: 'col', 'data-key': c.key });
      if (c.sortable === false) {
        th.textContent = c.label;
      } else {
        const b = el('button', { type: 'button', class: 'sort', 'data-sort': c.key, text: c.label });
        b.addEventListener('click', () => {
          if (t.sort === c.key) t.order = t.order === 'asc' ? 'desc' : 'asc';
          else { t.sort = c.key; t.order = c.num || c.key === 'started' || c.time ? 'desc' : 'asc'; }
          t.offset = 0;
          refresh();
        });
        th.appendChild(b);
      }
      head.appendChild(th);
    }
    clear(table);
    table.appendChild(el('thead', {}, head));
    const body = el('tbody');
    table.appendChild(body);
    table.setAttribute('data-total', '0');

    function markSort() {
      for (const th of head.children) {
        const key = th.getAttribute('data-key');
        if (key === t.sort) th.setAttribute('aria-sort', t.order === 'asc' ? 'ascending' : 'descending');
        else th.removeAttribute('aria-sort');
      }
    }

    function render(rows) {
      clear(body);
      for (const row of rows) {
        const tr = el('tr', options.rowAttrs ? options.rowAttrs(row) : {});
        for (const c of columns) tr.appendChild(c.cell(row));
        if (options.onRow) options.onRow(tr, row);
        body.appendChild(tr);
      }
      if (!rows.length) {
        body.appendChild(el('tr', { class: 'empty' },
          el('td', { colspan: columns.length, class: 'muted', text: options.empty || 'Nothing to show.' })));
      }
      table.setAttribute('data-total', String(t.total));
      table.setAttribute('data-offset', String(t.offset));
      table.setAttribute('data-shown', String(rows.length));
      markSort();
      renderPager(rows.length);
    }

    function renderPager(shown) {
      if (!pager) return;
      clear(pager);
      pager.setAttribute('data-total', String(t.total));
      if (t.total <= t.pageSize && t.offset === 0) {
        pager.appendChild(el('span', { class: 'muted', text: t.total + (t.total === 1 ? ' row' : ' rows') }));
        return;
      }
      const prev = el('button', { type: 'button', class: 'small', 'data-action': 'prev', text: 'Previous' });
      const next = el('button', { type: 'button', class: 'small', 'data-action': 'next', text: 'Next' });
      prev.disabled = t.offset === 0;
      next.disabled = t.offset + shown >= t.total;
      prev.addEventListener('click', () => { t.offset = Math.max(0, t.offset - t.pageSize); refresh(); });
      next.addEventListener('click', () => { t.offset += t.pageSize; refresh(); });
      const page = Math.floor(t.offset / t.pageSize) + 1, pages = Math.max(1, Math.ceil(t.total / t.pageSize));
      pager.appendChild(el('span', { class: 'page-text', 'data-field': 'range',
        text: 'Rows ' + (shown ? t.offset + 1 : 0) + '–' + (t.offset + shown) + ' of ' + t.total +
          ' (page ' + page + ' of ' + pages + ')' }));
      pager.appendChild(prev);
      pager.appendChild(next);
    }

    function sorted() {
      const rows = t.rows.slice();
      const c = columns.find((col) => col.key === t.sort);
      if (c) {
        const value = c.value || ((r) => r[c.key]);
        rows.sort((a, b) => {
          const x = value(a), y = value(b);
          const r = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
          return t.order === 'asc' ? r : -r;
        });
      }
      return rows;
    }

    async function refresh() {
      if (!options.fetch) {
        t.total = t.rows.length;
        if (t.offset >= t.total) t.offset = Math.max(0, Math.floor((t.total - 1) / t.pageSize) * t.pageSize);
        render(sorted().slice(t.offset, t.offset + t.pageSize));
        return;
      }
      const generation = ++t.generation;
      table.setAttribute('data-loading', '');
      try {
        const page = await options.fetch(t.sort, t.order, t.offset, t.pageSize);
        if (generation !== t.generation) return;
        t.total = num(page.total) || 0;
        render(page.rows);
        if (options.onError) options.onError(null);
      } catch (e) {
        if (generation === t.generation && options.onError) options.onError(e);
      } finally {
        if (generation === t.generation) table.removeAttribute('data-loading');
      }
    }

    t.setRows = (rows) => { t.rows = rows; refresh(); };
    t.refresh = refresh;
    t.first = () => { t.offset = 0; return refresh(); };
    return t;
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

  const ROLES = { metrics: 0, viewer: 1, operator: 2, admin: 3 };
  // True when the signed-in account has `role` or more.
  function may(role) {
    const mine = state.info && ROLES[str(state.info.role)] !== undefined ? ROLES[str(state.info.role)] : 3;
    return mine >= ROLES[role];
  }

  function showApp() {
    const info = state.info;
    $('login').hidden = true;
    $('app').hidden = false;
    $('logout').hidden = false;
    const resource = info.resource && typeof info.resource === 'object' ? info.resource : null;
    $('resource').textContent = resource ? 'Backups of ' + str(resource.name || resource.id) : '';
    const jobs = info.jobs === true && may('operator');
    $('whoami').textContent = info.user ? str(info.user) + ' (' + str(info.role) + ')' : '';
    document.body.setAttribute('data-role', str(info.role || 'admin'));
    for (const node of document.querySelectorAll('[data-role="admin"]')) node.hidden = !may('admin');
    $('job-form').hidden = !jobs;
    $('jobs-off').hidden = jobs;
    $('jobs-panel').hidden = info.jobs !== true;
    document.body.classList.toggle('no-jobs', !jobs);
    loadTree();
    if (state.vm) openVm(state.vm);
    if (info.jobs === true) { pollJobs(); loadPool(); }
    showView(state.view || 'console');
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
      if (!query) {
        state.platformVms = platformVmsOf(hosts, vms);
        if (state.info.jobs === true) loadOverview();
      }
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
    markBackupStates();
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
    box.hidden = !(state.info && state.info.jobs === true && may('operator'));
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
    if ($('schedule-vms')) renderScheduleVms();
  }

  const BACKUP_STATE_LABELS = { protected: 'backed up', failed: 'last backup failed', never: 'never backed up' };

  // Marks each VM of the tree with its backup state (from the overview).
  function markBackupStates() {
    for (const item of document.querySelectorAll('#tree li.vm')) {
      const row = state.overview.get(item.getAttribute('data-vm-id'));
      let mark = item.querySelector('.backup-state');
      if (!row) { if (mark) mark.remove(); item.removeAttribute('data-backup-state'); continue; }
      if (!mark) {
        mark = el('span', { class: 'backup-state' });
        item.insertBefore(mark, item.querySelector('.vm-open'));
      }
      item.setAttribute('data-backup-state', str(row.state));
      mark.className = 'backup-state state-' + str(row.state);
      const label = BACKUP_STATE_LABELS[str(row.state)] || str(row.state);
      mark.setAttribute('title', label + (row.last_success ? ', last backup ' + formatTime(row.last_success) : ''));
      mark.setAttribute('aria-label', label);
      mark.setAttribute('role', 'img');
    }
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
    state.setsRef = ref;
    tables.sets.setRows(rows);
    $('sets-empty').hidden = rows.length > 0;
    showTotals(result && result.totals, rows.length);
    table.setAttribute('data-vm-id', ref.vm_id);
    table.setAttribute('data-count', String(rows.length));
    table.removeAttribute('data-loading');
  }

  const SETS_PAGE = 25;

  function makeSetsTable() {
    const setType = (set) => {
      const t = str(set.backup_type).toUpperCase();
      return t === 'FULL' ? 'Full' : t === 'INCREMENTAL' ? 'Incremental' : str(set.backup_type);
    };
    tables.sets = makeTable($('sets'), $('sets-pager'), [
      { key: 'start_time', label: 'Time', time: true, value: (x) => num(x.start_time) || 0,
        cell: (x) => el('td', { text: formatTime(x.start_time) }) },
      { key: 'backup_type', label: 'Type', value: setType, cell: (x) => el('td', { text: setType(x) }) },
      { key: 'source_size', label: 'Source size', num: true, value: (x) => num(x.source_size) || 0,
        cell: (x) => el('td', { class: 'num', text: formatSize(x.source_size) }) },
      { key: 'stored_size', label: 'Stored size', num: true, value: (x) => num(x.stored_size) || 0,
        cell: (x) => el('td', { class: 'num', 'data-field': 'stored', text: formatSize(x.stored_size) }) },
      { key: 'incarnation', label: 'Chain', cell: (x) => {
        const full = str(x.backup_type).toUpperCase() === 'FULL';
        return el('td', { class: 'mono', title: full ? null : str(x.incarnation),
          text: full ? 'full' : 'on ' + (short(x.incarnation) || '?') });
      } },
      { key: 'disks', label: 'Disks', sortable: false,
        cell: (x) => el('td', { text: Array.isArray(x.disks) ? x.disks.map(str).join(', ') : '' }) },
      { key: 'took', label: 'Took', num: true, value: (x) => (num(x.end_time) || 0) - (num(x.start_time) || 0),
        cell: (x) => el('td', { class: 'num', 'data-field': 'took',
          text: num(x.end_time) && num(x.start_time) ? formatDuration(num(x.end_time) - num(x.start_time)) : '—' }) },
      { key: 'restore', label: '', sortable: false, cell: (x) => {
        const ref = state.setsRef;
        const restore = el('button', { type: 'button', class: 'small', 'data-action': 'restore',
          'data-set-uuid': str(x.set_uuid), text: 'Restore' });
        restore.hidden = !(state.info && state.info.jobs === true && may('operator'));
        restore.addEventListener('click', () => askRestore(ref, x));
        return el('td', {}, restore);
      } },
    ], {
      pageSize: SETS_PAGE, sort: 'start_time', order: 'desc', empty: 'No backup sets yet.',
      rowAttrs: (x) => ({ 'data-set-uuid': str(x.set_uuid), 'data-backup-type': str(x.backup_type),
        title: 'Set ' + str(x.set_uuid) + (x.end_time ? ', ended ' + formatTime(x.end_time) : '') }),
    });
  }

  // A VM's stored bytes and how well its data compressed, under its sets.
  function showTotals(totals, count) {
    const node = $('vm-totals');
    if (!totals || !count) { showText(node, ''); return; }
    const ratio = num(totals.ratio);
    node.setAttribute('data-stored', String(num(totals.stored_bytes) || 0));
    showText(node, count + (count === 1 ? ' set stores ' : ' sets store ') + formatSize(totals.stored_bytes) +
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
    const disks = Array.isArray(set.disks) ? set.disks.map(str).filter((d) => d) : [];
    $('restore-disks').textContent = 'The current data of ' + (disks.length === 1 ? 'disk ' : 'disks ') +
      (disks.length ? disks.join(', ') : 'every disk of the set') + ' of ' + ref.name +
      ' will be replaced by the backup; anything written since is lost.';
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
      result = await rpc('cloudos.jobs.list', { limit: RECENT_JOBS });
    } catch (e) {
      showError($('jobs-error'), e);
      return;
    }
    showText($('jobs-error'), '');
    const jobs = result && Array.isArray(result.jobs) ? result.jobs : [];
    renderJobs(jobs);
    const total = num(result && result.total) || jobs.length;
    showText($('jobs-more'), total > jobs.length
      ? 'The ' + jobs.length + ' newest of ' + total + ' jobs; the Job history view shows them all.' : '');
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
    // A backup that ended changes what the overview and the tree's marks say.
    const endedBackup = Array.from(state.running).some((id) => !running.has(id) &&
      jobs.some((j) => str(j.job_id) === id && str(j.type).startsWith('backup')));
    state.running = running;
    state.poll.anyRunning = running.size > 0;
    if (endedBackup && state.platformVms.length) loadOverview();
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
    view.cancel.hidden = !job.running || jobState === 'CANCELING' || !may('operator');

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
    row.bar = el('progress', { max: 1, value: 0, 'aria-label': 'Progress' });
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
    row.bar.setAttribute('aria-label', 'Progress of ' + str(vm.vm_name || vm.vm_id));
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

  // ---- views ------------------------------------------------------------------

  const VIEWS = ['console', 'overview', 'history', 'schedules', 'accounts', 'audit'];

  function showView(name) {
    if (!VIEWS.includes(name)) name = 'console';
    state.view = name;
    for (const v of VIEWS) {
      const node = $(v + '-view');
      if (node) node.hidden = v !== name;
    }
    for (const b of document.querySelectorAll('#nav button[data-view]')) {
      if (b.getAttribute('data-view') === name) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    if (name === 'overview') loadOverview();
    else if (name === 'history') tables.history.refresh();
    else if (name === 'schedules') loadSchedules();
    else if (name === 'accounts') loadAccounts();
    else if (name === 'audit') tables.audit.first();
  }

  const tables = {};

  // ---- overview ---------------------------------------------------------------

  function platformVmsOf(hosts, vmLists) {
    const out = [];
    hosts.forEach((h, i) => {
      for (const vm of vmLists[i] || []) {
        out.push({ vm_id: str(vm.instance_id), host_id: str(vm.host_id || h.host_id),
          vm_name: str(vm.instance_name || vm.instance_id), user_id: str(vm.user_id), host_name: str(h.host_name) });
      }
    });
    return out;
  }

  async function platformVms() {
    if (state.platformVms.length) return state.platformVms;
    const hosts = await list('HostSystem');
    const vms = await Promise.all(hosts.map((h) => list('VirtualMachine', { host_id: str(h.host_id) })));
    state.platformVms = platformVmsOf(hosts, vms);
    return state.platformVms;
  }

  const OVERVIEW_STATE_ORDER = { failed: 0, never: 1, protected: 2 };

  function makeOverviewTable() {
    tables.overview = makeTable($('overview-table'), $('overview-pager'), [
      { key: 'vm_name', label: 'VM', cell: (r) => el('td', {}, el('span', { text: str(r.vm_name) }),
        el('span', { class: 'muted', text: ' ' + str(r.vm_id) })) },
      { key: 'host_name', label: 'Host', cell: (r) => el('td', { text: str(r.host_name || r.host_id) }) },
      { key: 'state', label: 'State', value: (r) => OVERVIEW_STATE_ORDER[r.state],
        cell: (r) => el('td', { class: 'backup-' + str(r.state), 'data-field': 'state',
          text: BACKUP_STATE_LABELS[str(r.state)] || str(r.state) }) },
      { key: 'last_success', label: 'Last success', time: true, value: (r) => num(r.last_success) || 0,
        cell: (r) => timeCell(r.last_success) },
      { key: 'last_failure', label: 'Last failure', time: true,
        value: (r) => (r.last_failure ? num(r.last_failure.time) : 0) || 0,
        cell: (r) => {
          if (!r.last_failure) return el('td', { text: '—' });
          const td = timeCell(r.last_failure.time);
          if (r.last_failure.error) td.appendChild(el('div', { class: 'cause', text: str(r.last_failure.error) }));
          return td;
        } },
      { key: 'sets', label: 'Sets', num: true, value: (r) => num(r.sets) || 0,
        cell: (r) => el('td', { class: 'num', 'data-field': 'sets', text: str(num(r.sets) || 0) }) },
      { key: 'stored_bytes', label: 'Stored', num: true, value: (r) => num(r.stored_bytes) || 0,
        cell: (r) => el('td', { class: 'num', text: formatSize(r.stored_bytes) }) },
      { key: 'ratio', label: 'Ratio', num: true, value: (r) => num(r.ratio) || 0,
        cell: (r) => el('td', { class: 'num', text: num(r.ratio) ? num(r.ratio).toFixed(2) + ':1' : '—' }) },
    ], {
      pageSize: 50, sort: 'state', order: 'asc', empty: 'No VMs.',
      rowAttrs: (r) => ({ 'data-vm-id': str(r.vm_id), 'data-state': str(r.state) }),
    });
  }

  async function loadOverview() {
    const generation = (state.overviewGeneration = (state.overviewGeneration || 0) + 1);
    const view = $('overview-view');
    view.setAttribute('data-loading', '');
    let result;
    try {
      const vms = await platformVms();
      result = await rpc('cloudos.overview', {
        vms: vms.map((v) => ({ host_id: v.host_id, vm_id: v.vm_id, vm_name: v.vm_name })),
      });
    } catch (e) {
      if (generation === state.overviewGeneration) {
        showError($('overview-error'), e);
        view.removeAttribute('data-loading');
      }
      return;
    }
    if (generation !== state.overviewGeneration) return;
    showText($('overview-error'), '');
    const hostNames = new Map(state.platformVms.map((v) => [v.vm_id, v.host_name]));
    const rows = (Array.isArray(result.vms) ? result.vms : []).map((r) =>
      Object.assign({ host_name: hostNames.get(str(r.vm_id)) || '' }, r));
    state.overview = new Map(rows.map((r) => [str(r.vm_id), r]));
    const counts = result.counts || {};
    $('overview-summary').textContent = rows.length + (rows.length === 1 ? ' VM: ' : ' VMs: ') +
      (num(counts.protected) || 0) + ' backed up, ' + (num(counts.failed) || 0) + ' whose last backup failed, ' +
      (num(counts.never) || 0) + ' never backed up; ' + formatSize(result.stored_bytes) + ' stored.';
    const failed = $('failed-jobs');
    clear(failed);
    for (const job of Array.isArray(result.failed_jobs) ? result.failed_jobs : []) {
      const item = el('li', { 'data-job-id': str(job.job_id) },
        el('button', { type: 'button', class: 'link', text: str(job.name || job.job_id) }),
        el('span', { class: 'muted', text: ' ended ' + formatAgo(job.ended) + ' (' + formatTime(job.ended) + ')' }));
      for (const cause of Array.isArray(job.causes) ? job.causes : []) {
        item.appendChild(el('div', { class: 'cause', text: str(cause.vm_name || cause.vm_id) + ': ' + str(cause.error) }));
      }
      item.querySelector('button').addEventListener('click', () => openHistoryJob(str(job.job_id)));
      failed.appendChild(item);
    }
    $('failed-jobs-empty').hidden = failed.childNodes.length > 0;
    tables.overview.setRows(rows);
    markBackupStates();
    view.removeAttribute('data-loading');
    view.setAttribute('data-loaded', '');
  }

  // ---- job history ------------------------------------------------------------

  // Seconds of a date field's day (local midnight), or its end.
  function dayStart(input, end) {
    if (!input.value) return undefined;
    const d = new Date(input.value + 'T00:00:00');
    if (Number.isNaN(d.getTime())) return undefined;
    return Math.floor(d.getTime() / 1000) + (end ? 86399 : 0);
  }

  function historyQuery() {
    const q = {};
    if ($('history-state').value) q.state = $('history-state').value;
    if ($('history-type').value) q.type = $('history-type').value;
    if ($('history-vm').value.trim()) q.vm_id = $('history-vm').value.trim();
    const since = dayStart($('history-since'), false), until = dayStart($('history-until'), true);
    if (since !== undefined) q.since = since;
    if (until !== undefined) q.until = until;
    return q;
  }

  function makeHistoryTable() {
    tables.history = makeTable($('history-table'), $('history-pager'), [
      { key: 'started', label: 'Started', cell: (j) => timeCell(j.started) },
      { key: 'name', label: 'Name', cell: (j) => el('td', {},
        el('button', { type: 'button', class: 'link', 'data-action': 'open', text: str(j.name || j.job_id) })) },
      { key: 'type', label: 'Type', cell: (j) => el('td', { text: TYPE_LABELS[j.type] || str(j.type) }) },
      { key: 'state', label: 'State', cell: (j) => el('td', { 'data-field': 'state' },
        el('span', { class: 'badge state-' + str(j.state).toLowerCase(), text: str(j.state) })) },
      { key: 'duration', label: 'Duration', num: true,
        cell: (j) => el('td', { class: 'num', text: formatDuration(j.duration) }) },
      { key: 'by', label: 'By', sortable: false, cell: (j) => el('td', { text: str(j.by) || '—' }) },
    ], {
      pageSize: 25, sort: 'started', order: 'desc', empty: 'No job matches.',
      rowAttrs: (j) => ({ 'data-job-id': str(j.job_id), 'data-state': str(j.state), 'data-type': str(j.type) }),
      onRow: (tr, j) => tr.querySelector('[data-action="open"]').addEventListener('click', () => showHistoryJob(j)),
      onError: (e) => { if (e) showError($('history-error'), e); else showText($('history-error'), ''); },
      fetch: async (sort, order, offset, limit) => {
        const params = Object.assign(historyQuery(), { offset: offset, limit: limit });
        if (sort) { params.sort = sort; params.order = order; }
        const r = await rpc('cloudos.jobs.list', params);
        return { rows: Array.isArray(r.jobs) ? r.jobs : [], total: r.total };
      },
    });
  }

  async function openHistoryJob(id) {
    showView('history');
    try {
      showHistoryJob(await rpc('cloudos.jobs.status', { job_id: id }));
    } catch (e) {
      showError($('history-error'), e);
    }
  }

  // One job of the history in full, as the console view shows a job.
  function showHistoryJob(job) {
    const holder = $('history-detail');
    clear(holder);
    const view = makeJobView(str(job.job_id));
    holder.appendChild(view.root);
    updateJobView(view, job);
    view.log.hidden = view.logTitle.hidden = !(Array.isArray(job.log) && job.log.length);
    const open = el('button', { type: 'button', class: 'small', 'data-action': 'log', text: 'Whole log' });
    open.addEventListener('click', () => openLog(str(job.job_id), str(job.name || job.job_id)));
    view.root.querySelector('.job-head').appendChild(open);
    view.root.scrollIntoView({ block: 'nearest' });
  }

  // ---- a job's whole log ------------------------------------------------------

  const LOG_PART_BYTES = 1 << 20;

  // Every part of a job's log, in order.
  async function wholeLog(id) {
    let offset = 0, text = '';
    for (let i = 0; i < 64; i++) {
      const part = await rpc('cloudos.jobs.log', { job_id: id, offset: offset, max_bytes: LOG_PART_BYTES });
      text += str(part.text);
      if (part.eof || num(part.next) <= offset) break;
      offset = num(part.next);
    }
    return text;
  }

  async function openLog(id, name) {
    const box = $('log-view');
    box.hidden = false;
    box.setAttribute('data-job-id', id);
    box.removeAttribute('data-loaded');
    $('log-title').textContent = 'Log of ' + name;
    $('log-text').textContent = 'Loading…';
    showText($('log-error'), '');
    try {
      const text = await wholeLog(id);
      if (box.getAttribute('data-job-id') !== id) return;
      $('log-text').textContent = text || '(the log is empty)';
      box.setAttribute('data-loaded', '');
      $('log-text').focus();
    } catch (e) {
      $('log-text').textContent = '';
      showError($('log-error'), e);
    }
  }

  function downloadLog() {
    const id = $('log-view').getAttribute('data-job-id');
    if (!id) return;
    const blob = new Blob([$('log-text').textContent], { type: 'text/plain' });
    const link = el('a', { href: URL.createObjectURL(blob), download: id + '.log' });
    document.body.appendChild(link);
    link.click();
    setTimeout(() => { URL.revokeObjectURL(link.href); link.remove(); }, 1000);
  }

  // ---- accounts -----------------------------------------------------------------

  async function loadAccounts() {
    const table = $('accounts-table');
    table.setAttribute('data-loading', '');
    let result;
    try {
      result = await rpc('cloudos.accounts.list');
      showText($('accounts-error'), '');
    } catch (e) {
      showError($('accounts-error'), e);
      table.removeAttribute('data-loading');
      return;
    }
    clear(table);
    table.appendChild(el('thead', {}, el('tr', {}, el('th', { text: 'User' }), el('th', { text: 'Role' }),
      el('th', { text: 'Tokens' }), el('th', { text: '' }))));
    const body = el('tbody');
    for (const user of Array.isArray(result.users) ? result.users : []) {
      const name = str(user.name);
      const role = el('select', { 'data-field': 'role', 'aria-label': 'Role of ' + name });
      for (const r of ['viewer', 'operator', 'admin', 'metrics']) {
        const o = el('option', { value: r, text: r });
        if (r === str(user.role)) o.selected = true;
        role.appendChild(o);
      }
      role.disabled = !!user.builtin;
      role.addEventListener('change', () => accountCall('cloudos.accounts.set_role', { name: name, role: role.value }));
      const tokens = el('ul', { class: 'tokens' });
      for (const t of Array.isArray(user.tokens) ? user.tokens : []) {
        const item = el('li', { 'data-token-id': str(t.id) }, el('code', { text: str(t.id) }),
          el('span', { class: 'muted', text: ' ' + str(t.label) + (t.created ? ', made ' + formatTime(t.created) : '') }));
        if (!user.builtin) {
          const revoke = el('button', { type: 'button', class: 'small danger', 'data-action': 'revoke', text: 'Revoke' });
          revoke.addEventListener('click', () => accountCall('cloudos.accounts.revoke_token', { id: str(t.id) }));
          item.appendChild(revoke);
        }
        tokens.appendChild(item);
      }
      const actions = el('td');
      if (!user.builtin) {
        const add = el('button', { type: 'button', class: 'small', 'data-action': 'token', text: 'New token' });
        add.addEventListener('click', async () => {
          const made = await accountCall('cloudos.accounts.add_token', { name: name, label: 'made in the console' });
          if (made && made.token) {
            $('token-user').textContent = name;
            $('token-text').textContent = str(made.token);
            $('token-shown').hidden = false;
          }
        });
        const remove = el('button', { type: 'button', class: 'small danger', 'data-action': 'remove', text: 'Remove' });
        remove.addEventListener('click', () => accountCall('cloudos.accounts.remove_user', { name: name }));
        actions.appendChild(add);
        actions.appendChild(document.createTextNode(' '));
        actions.appendChild(remove);
      }
      body.appendChild(el('tr', { 'data-user': name, 'data-role': str(user.role) },
        el('td', {}, el('strong', { text: name }), user.builtin ? el('span', { class: 'tag', text: 'configuration' }) : null),
        el('td', {}, role), el('td', {}, tokens), actions));
    }
    table.appendChild(body);
    table.removeAttribute('data-loading');
    table.setAttribute('data-loaded', '');
  }

  async function accountCall(method, params) {
    try {
      const result = await rpc(method, params);
      showText($('accounts-error'), '');
      await loadAccounts();
      return result;
    } catch (e) {
      showError($('accounts-error'), e);
      return null;
    }
  }

  // ---- audit log ----------------------------------------------------------------

  function makeAuditTable() {
    tables.audit = makeTable($('audit-table'), $('audit-pager'), [
      { key: 'time', label: 'Time', sortable: false, cell: (r) => timeCell(r.time) },
      { key: 'user', label: 'Who', sortable: false, cell: (r) => el('td', { text: str(r.user) || '—' }) },
      { key: 'method', label: 'What', sortable: false, cell: (r) => el('td', {},
        el('code', { text: str(r.method) }),
        el('div', { class: 'muted params', text: r.params === undefined || r.params === null ? '' : JSON.stringify(r.params) })) },
      { key: 'outcome', label: 'Outcome', sortable: false, cell: (r) => el('td', { 'data-field': 'outcome',
        class: 'audit-' + str(r.outcome), text: str(r.outcome) + (r.message ? ': ' + str(r.message) : '') }) },
    ], {
      pageSize: 50, empty: 'Nothing recorded yet.',
      rowAttrs: (r) => ({ 'data-method': str(r.method), 'data-outcome': str(r.outcome), 'data-user': str(r.user) }),
      onError: (e) => { if (e) showError($('audit-error'), e); else showText($('audit-error'), ''); },
      fetch: async (sort, order, offset, limit) => {
        const r = await rpc('cloudos.audit.list', { offset: offset, limit: limit });
        return { rows: Array.isArray(r.records) ? r.records : [], total: r.total };
      },
    });
  }

  // ---- schedules ----------------------------------------------------------------

  const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

  function describeSchedule(x) {
    if (x.kind === 'hourly') return 'every ' + str(x.every_hours) + ' h at :' + str(x.time).slice(3);
    if (x.kind === 'weekly') {
      return (Array.isArray(x.days) ? x.days.map((d) => DAY_NAMES[d] || d).join(', ') : '') + ' at ' + str(x.time);
    }
    return 'daily at ' + str(x.time);
  }

  function initSchedules() {
    const days = $('schedule-days');
    DAY_NAMES.forEach((name, i) => {
      const box = el('input', { type: 'checkbox', value: String(i), id: 'schedule-day-' + i });
      days.appendChild(el('label', { class: 'check', for: 'schedule-day-' + i }, box, ' ' + name));
    });
    const kindChanged = () => {
      const kind = $('schedule-kind').value;
      days.hidden = kind !== 'weekly';
      $('schedule-every').closest('label').hidden = kind !== 'hourly';
    };
    $('schedule-kind').addEventListener('change', kindChanged);
    kindChanged();
    tables.schedules = makeTable($('schedules-table'), null, [
      { key: 'name', label: 'Name', cell: (x) => el('td', { text: str(x.name) }) },
      { key: 'when', label: 'When', sortable: false, cell: (x) => el('td', { text: describeSchedule(x) }) },
      { key: 'type', label: 'Backup', cell: (x) => el('td', { text: TYPE_LABELS[x.type] || str(x.type) }) },
      { key: 'vms', label: 'VMs', sortable: false, cell: (x) => el('td', {
        text: (Array.isArray(x.vms) ? x.vms : []).map((v) => str(v.vm_name || v.vm_id)).join(', ') }) },
      { key: 'next_run', label: 'Next run', time: true, value: (x) => num(x.next_run) || 0,
        cell: (x) => x.enabled ? timeCell(x.next_run) : el('td', { class: 'muted', text: 'disabled' }) },
      { key: 'last_run', label: 'Last run', time: true, value: (x) => num(x.last_run) || 0, cell: (x) => {
        const td = timeCell(x.last_run);
        if (x.last_error) td.appendChild(el('div', { class: 'cause', text: str(x.last_error) }));
        return td;
      } },
      { key: 'missed', label: 'After downtime', cell: (x) => el('td', { text: x.missed === 'skip' ? 'skip' : 'run once' }) },
      { key: 'actions', label: '', sortable: false, cell: (x) => {
        const td = el('td');
        if (may('operator')) {
          const run = el('button', { type: 'button', class: 'small', 'data-action': 'run', text: 'Run now' });
          run.addEventListener('click', () => scheduleCall('cloudos.schedules.run', { name: str(x.name) }));
          td.appendChild(run);
        }
        if (may('admin')) {
          const edit = el('button', { type: 'button', class: 'small', 'data-action': 'edit', text: 'Edit' });
          edit.addEventListener('click', () => editSchedule(x));
          const remove = el('button', { type: 'button', class: 'small danger', 'data-action': 'remove', text: 'Remove' });
          remove.addEventListener('click', () => scheduleCall('cloudos.schedules.remove', { name: str(x.name) }));
          td.append(' ', edit, ' ', remove);
        }
        return td;
      } },
    ], {
      pageSize: 100, sort: 'name', order: 'asc', empty: 'No schedules.',
      rowAttrs: (x) => ({ 'data-name': str(x.name), 'data-enabled': x.enabled ? 'true' : 'false' }),
    });
    $('schedule-form').addEventListener('submit', (event) => { event.preventDefault(); saveSchedule(); });
    $('schedule-new').addEventListener('click', () => editSchedule(null));
    $('schedules-refresh').addEventListener('click', loadSchedules);
  }

  async function loadSchedules() {
    const table = $('schedules-table');
    table.setAttribute('data-loading', '');
    try {
      const result = await rpc('cloudos.schedules.list');
      tables.schedules.setRows(Array.isArray(result.schedules) ? result.schedules : []);
      showText($('schedules-error'), '');
      table.setAttribute('data-loaded', '');
    } catch (e) {
      showError($('schedules-error'), e);
    } finally {
      table.removeAttribute('data-loading');
    }
    renderScheduleVms();
  }

  async function scheduleCall(method, params) {
    try {
      const result = await rpc(method, params);
      showText($('schedules-error'), '');
      if (method === 'cloudos.schedules.run') jobStarted(result);
      await loadSchedules();
      return result;
    } catch (e) {
      showError($('schedules-error'), e);
      return null;
    }
  }

  // The VMs of the schedule being edited: those of the schedule, or the
  // ones checked in the tree.
  function scheduleVms() {
    if (state.editing && !state.selected.size) return state.editing.vms || [];
    return Array.from(state.selected.values()).map((v) => ({ vm_id: v.vm_id, user_id: v.user_id, vm_name: v.name }));
  }

  function renderScheduleVms() {
    const vms = scheduleVms();
    const node = $('schedule-vms');
    node.textContent = vms.length ? vms.map((v) => str(v.vm_name || v.vm_id)).join(', ')
      : 'none: check VMs in the tree of the Console view';
    node.classList.toggle('muted', vms.length === 0);
  }

  function editSchedule(x) {
    state.editing = x;
    $('schedule-form-title').textContent = x ? 'Edit schedule ' + str(x.name) : 'New schedule';
    $('schedule-name').value = x ? str(x.name) : '';
    $('schedule-name').readOnly = !!x;
    $('schedule-type').value = x ? str(x.type) : 'backup_incremental';
    $('schedule-kind').value = x ? str(x.kind) : 'daily';
    $('schedule-kind').dispatchEvent(new Event('change'));
    $('schedule-time').value = x ? str(x.time) : '01:00';
    $('schedule-every').value = x && x.every_hours ? str(x.every_hours) : '6';
    $('schedule-missed').value = x ? str(x.missed) : 'run_once';
    $('schedule-enabled').checked = x ? !!x.enabled : true;
    for (const box of $('schedule-days').querySelectorAll('input')) {
      box.checked = !!(x && Array.isArray(x.days) && x.days.includes(Number(box.value)));
    }
    showText($('schedule-error'), '');
    renderScheduleVms();
    $('schedule-name').focus();
  }

  async function saveSchedule() {
    const schedule = {
      name: $('schedule-name').value.trim(),
      type: $('schedule-type').value,
      kind: $('schedule-kind').value,
      time: $('schedule-time').value,
      missed: $('schedule-missed').value,
      enabled: $('schedule-enabled').checked,
      vms: scheduleVms(),
    };
    if (schedule.kind === 'weekly') {
      schedule.days = Array.from($('schedule-days').querySelectorAll('input:checked')).map((b) => Number(b.value));
    }
    if (schedule.kind === 'hourly') schedule.every_hours = Number($('schedule-every').value);
    const button = $('schedule-save');
    button.disabled = true;
    try {
      await rpc('cloudos.schedules.set', { schedule: schedule });
      showText($('schedule-error'), '');
      editSchedule(null);
      await loadSchedules();
    } catch (e) {
      showError($('schedule-error'), e);
    } finally {
      button.disabled = false;
    }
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
    for (const b of document.querySelectorAll('#nav button[data-view]')) {
      b.addEventListener('click', () => showView(b.getAttribute('data-view')));
    }
    makeOverviewTable();
    makeHistoryTable();
    makeAuditTable();
    makeSetsTable();
    $('overview-refresh').addEventListener('click', () => { state.platformVms = []; loadOverview(); });
    $('history-filter').addEventListener('submit', (event) => { event.preventDefault(); tables.history.first(); });
    $('history-refresh').addEventListener('click', () => tables.history.refresh());
    $('log-close').addEventListener('click', () => { $('log-view').hidden = true; });
    $('log-download').addEventListener('click', downloadLog);
    $('accounts-refresh').addEventListener('click', loadAccounts);
    $('audit-refresh').addEventListener('click', () => tables.audit.first());
    $('token-hide').addEventListener('click', () => { $('token-shown').hidden = true; $('token-text').textContent = ''; });
    $('user-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const name = $('user-name').value.trim();
      accountCall('cloudos.accounts.add_user', { name: name, role: $('user-role').value })
        .then((r) => { if (r) $('user-name').value = ''; });
    });
    initSchedules();
    renderSelection();
    if (sessionStorage.getItem(TOKEN_KEY)) signIn(); else showLogin('');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
