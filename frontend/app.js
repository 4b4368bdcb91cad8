// Kestrune's first front end: the task list with live updates, adding a URL or
// a .torrent, pause, resume and remove, the engine state with start and
// restart, and the exit dialog. It talks to the program only through
// window.__KESTRUNE__ (invoke / listen), which the shell provides.
'use strict';

(() => {
  const ipc = window.__KESTRUNE__;
  const $ = (id) => document.getElementById(id);
  const POLL_MS = 1000;
  const state = { tasks: [], pollTimer: null, refreshing: false, again: false };

  // --- messages ----------------------------------------------------------------

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error === 'object') {
      const entries = Object.entries(error);
      if (entries.length === 1) {
        const [kind, detail] = entries[0];
        if (typeof detail === 'string') return `${kind}: ${detail}`;
        if (detail && typeof detail.message === 'string') return `${kind}: ${detail.message}`;
      }
      return JSON.stringify(error);
    }
    return String(error);
  }

  const missingCommand = (error) => typeof error === 'string' && /^Command \S+ not found$/.test(error);

  function note(text, isError = false) {
    const bar = $('status');
    bar.textContent = text;
    bar.classList.toggle('error', isError);
  }

  // Calls a command; failures are shown in the status bar and rethrown. A
  // command this build does not have yet is reported as such, not as a crash.
  async function call(cmd, args = {}) {
    try {
      return await ipc.invoke(cmd, args);
    } catch (error) {
      if (missingCommand(error)) {
        note(`“${cmd}” is not available in this build yet.`, true);
      } else {
        note(errorText(error), true);
      }
      throw error;
    }
  }
  const quietly = (promise) => promise.catch(() => undefined);

  // --- formatting --------------------------------------------------------------

  function bytes(n) {
    const value = Number(n) || 0;
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = value;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
  }

  function taskName(task) {
    const bt = task.bittorrent;
    if (bt && bt.info && bt.info.name) return bt.info.name;
    const file = (task.files || [])[0];
    if (file) {
      if (file.path) return file.path.split('/').pop();
      const uri = (file.uris || [])[0];
      if (uri && uri.uri) return uri.uri;
    }
    return task.gid;
  }

  const isActive = (task) => task.status === 'active' || task.status === 'waiting';

  // --- task list ---------------------------------------------------------------

  function button(label, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }

  function renderTasks() {
    const rows = $('task-rows');
    rows.replaceChildren();
    for (const task of state.tasks) {
      const tr = document.createElement('tr');
      tr.dataset.gid = task.gid;
      tr.dataset.status = task.status;

      const name = document.createElement('td');
      name.className = 'name';
      name.textContent = taskName(task);

      const total = Number(task.totalLength) || 0;
      const done = Number(task.completedLength) || 0;
      const percent = total > 0 ? Math.floor((done / total) * 100) : (task.status === 'complete' ? 100 : 0);
      const progress = document.createElement('td');
      progress.className = 'num';
      const bar = document.createElement('span');
      bar.className = 'progress';
      const fill = document.createElement('span');
      fill.style.width = `${percent}%`;
      bar.append(fill);
      progress.append(bar, `${percent}%`);

      const speed = document.createElement('td');
      speed.className = 'num';
      speed.textContent = isActive(task) ? `${bytes(task.downloadSpeed)}/s` : '';

      const status = document.createElement('td');
      status.textContent = task.status;

      const actions = document.createElement('td');
      if (isActive(task)) actions.append(button('Pause', () => quietly(taskAction('aria2_pause', task.gid))));
      if (task.status === 'paused') actions.append(button('Resume', () => quietly(taskAction('aria2_unpause', task.gid))));
      // Remove drops the task and its records; the downloaded files stay on disk.
      actions.append(button('Remove', () => quietly(taskAction('aria2_delete_task', task.gid, { deleteMode: null }))));

      tr.append(name, progress, speed, status, actions);
      rows.append(tr);
    }
    $('empty').hidden = state.tasks.length > 0;
  }

  async function taskAction(cmd, gid, extra = {}) {
    await call(cmd, { gid, ...extra });
    await refresh();
  }

  // One list request at a time; a request while one runs schedules one more.
  async function refresh() {
    // Nothing to ask before the engine runs: the answer would only be an error.
    if ($('engine').dataset.phase !== 'running') return;
    if (state.refreshing) {
      state.again = true;
      return;
    }
    state.refreshing = true;
    try {
      state.tasks = await call('aria2_fetch_task_list', { type: 'all' });
      renderTasks();
    } catch {
      // shown in the status bar
    } finally {
      state.refreshing = false;
    }
    if (state.again) {
      state.again = false;
      await refresh();
      return;
    }
    schedulePoll();
  }

  // Completion events come with the runtime services; until then a task that
  // runs is polled every second.
  function schedulePoll() {
    clearTimeout(state.pollTimer);
    state.pollTimer = null;
    if (state.tasks.some(isActive)) state.pollTimer = setTimeout(refresh, POLL_MS);
  }

  // --- adding ------------------------------------------------------------------

  function base64(arrayBuffer) {
    const view = new Uint8Array(arrayBuffer);
    let text = '';
    for (let i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode(...view.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  async function addTorrentBytes(buffer) {
    await call('aria2_add_torrent', { torrent: base64(buffer), options: {} });
    note('Torrent added.');
  }

  async function addEntry(entry) {
    // A .torrent handed over as a local path is read by the program itself.
    if (!/^[a-z][a-z0-9+.-]*:/i.test(entry) && /\.torrent$/i.test(entry)) {
      const data = await call('read_local_file', { path: entry });
      await addTorrentBytes(new Uint8Array(data).buffer);
      return;
    }
    await call('aria2_add_uri', { uris: [entry], options: {} });
    note('Download added.');
  }

  async function addFromField(event) {
    event.preventDefault();
    const field = $('add-url');
    const entries = field.value.split(/\s+/).filter(Boolean);
    if (entries.length === 0) return;
    try {
      for (const entry of entries) await addEntry(entry);
      field.value = '';
    } catch {
      return;
    }
    await refresh();
  }

  async function addTorrentFile() {
    const input = $('add-torrent');
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    try {
      await addTorrentBytes(await file.arrayBuffer());
    } catch {
      return;
    }
    await refresh();
  }

  // --- engine ------------------------------------------------------------------

  function renderEngine(snapshot) {
    if (!snapshot || typeof snapshot !== 'object') return;
    const phase = snapshot.phase || 'unknown';
    const wasRunning = $('engine').dataset.phase === 'running';
    let text = `engine: ${phase}`;
    if (snapshot.failure && snapshot.failure.message) text += ` — ${snapshot.failure.message}`;
    $('engine-phase').textContent = text;
    const dot = $('engine-dot');
    dot.className = 'dot';
    if (phase === 'running') dot.classList.add('running');
    if (phase === 'failed') dot.classList.add('failed');
    $('engine').dataset.phase = phase;
    if (phase === 'running' && !wasRunning) refresh();
  }

  async function engineCommand(cmd, cause) {
    try {
      renderEngine(await call(cmd, { cause }));
      await refresh();
    } catch {
      // shown in the status bar
    }
  }

  // --- inputs from outside the page --------------------------------------------

  function offerDeepLinks(batch) {
    const urls = (batch && batch.urls) || [];
    if (urls.length === 0) return;
    const field = $('add-url');
    field.value = [field.value, ...urls].filter(Boolean).join(' ');
    field.focus();
    note(urls.length === 1 ? 'A link was handed over: press Add to download it.'
                           : `${urls.length} links were handed over: press Add to download them.`);
  }

  async function offerExternalInputs(batch) {
    for (const input of (batch && batch.inputs) || []) {
      const accepted = window.confirm(`Download ${input.filename || input.url}?`);
      try {
        if (accepted) {
          const args = { uris: [input.url], options: {} };
          if (input.requestId) args.requestId = input.requestId;
          await call('aria2_add_uri', args);
        } else if (input.requestId) {
          await call('cancel_download_request', { id: input.requestId });
        }
      } catch {
        // shown in the status bar
      }
    }
    await refresh();
  }

  function frontendAction(action) {
    if (action === 'new-task') $('add-url').focus();
    if (action === 'show-downloads') refresh();
  }

  function showExitDialog() {
    const dialog = $('exit-dialog');
    if (!dialog.open) dialog.showModal();
  }

  function exitDialogClosed() {
    const choice = $('exit-dialog').returnValue;
    if (choice === 'tray') quietly(call('minimize_to_tray'));
    if (choice === 'quit') quietly(call('plugin:process|exit', { code: 0 }));
  }

  // --- start -------------------------------------------------------------------

  async function start() {
    $('add-form').addEventListener('submit', addFromField);
    $('add-torrent').addEventListener('change', addTorrentFile);
    $('engine-start').addEventListener('click', () => engineCommand('engine_ensure_running', 'manualRestart'));
    $('engine-restart').addEventListener('click', () => engineCommand('engine_restart', 'manualRestart'));
    $('exit-dialog').addEventListener('close', exitDialogClosed);

    // Listeners first, then the queues: what arrived before the page is in them.
    ipc.listen('tasks:changed', () => refresh());
    ipc.listen('engine-state-changed', (e) => renderEngine(e.payload));
    ipc.listen('show-exit-dialog', showExitDialog);
    ipc.listen('deep-link-open', (e) => offerDeepLinks(e.payload));
    ipc.listen('external-input-open', (e) => offerExternalInputs(e.payload));
    ipc.listen('tray-menu-action', (e) => frontendAction(e.payload));
    ipc.listen('settings:damaged', (e) => {
      const p = e.payload || {};
      note(`${p.file} could not be read (${p.reason}); defaults are in use. The old file was kept as ${p.backupPath}.`, true);
    });

    await quietly(call('take_pending_deep_links').then(offerDeepLinks));
    await quietly(call('take_pending_external_inputs').then(offerExternalInputs));
    await quietly(call('take_pending_frontend_actions').then((actions) => {
      for (const a of actions || []) frontendAction(a.action);
    }));

    renderTasks();
    await quietly(call('engine_supervisor_state').then(renderEngine));
    await engineCommand('engine_ensure_running', 'startup');
    document.documentElement.dataset.ready = 'true';
  }

  if (!ipc) {
    note('This page runs inside Kestrune only.', true);
    return;
  }
  start();
})();
