// Kestrune's main window: the task list with filters, search, sorting and
// multi-selection, the actions with their keyboard shortcuts and context
// menu, the details pane, the add dialog, the history page, the engine
// indicator and the dialogs for what arrives from outside. It reaches the
// program only through window.__KESTRUNE__ (invoke / listen).

import { $, el, note, call, attempt, isAbsent, copyText, dialogResult, openDialog } from './ui.mjs';
import { TaskList } from './tasklist.mjs';
import { t, tn, formatNumber, setCatalogues, translateDom, isRtl, negotiateLocale, DEFAULT_LOCALE } from './i18n.mjs';
import { FILTERS, filterWord, ListSummary, stateMatches, matchesSearch, rowModel, sortRows, placeRows, taskName, loginsSent, REMOVE_BATCH_LIMIT, removeInBatches } from './tasks.mjs';
import { TaskStore } from './taskstore.mjs';
import { clickSelect, moveCursor, pruneSelection } from './selection.mjs';
import { engineView, isEngineAnswering, isEngineRunning } from './engine.mjs';
import { readCapabilities } from './capabilities.mjs';
import { formatSpeed, toMillis } from './format.mjs';
import { Details } from './details.mjs';
import { realFiles } from './filetree.mjs';
import { AddDialog } from './add.mjs';
import { HistoryPage } from './historypage.mjs';
import { SelectionPrompt, ExternalInputs } from './prompts.mjs';
import { MediaSelectDialog } from './mediaselect.mjs';
import { Notices } from './dialogs.mjs';
import { SettingsPage } from './settings.mjs';
import { LOCALES } from './settingsmodel.mjs';

const POLL_MS = 1000;
// stat:update comes every half second while a download runs; this long
// without one, the page reads the running tasks on its own clock.
const STAT_QUIET_MS = 2500;
// Two stat:update events closer than this ask once.
const STAT_POLL_MS = 400;
const BUSY_STATES = new Set(['downloading', 'metadata', 'verifying', 'seeding']);
const SETTINGS_KEY = 'kestrune.list';

const store = new TaskStore(call);

const app = {
  get tasks() {
    return store.tasks;
  },
  set tasks(tasks) {
    store.tasks = tasks;
  },
  // Every row model by gid, and what the whole list adds up to.
  modelByGid: new Map(),
  summary: new ListSummary(),
  births: new Map(),
  // The latest birth given this run (see recordBirths).
  lastBirth: 0,
  // Resolves once the recorded births are in `births` (the first list's order needs them).
  birthsLoaded: null,
  birthsAsked: new Set(),
  view: [],
  filter: 'all',
  query: '',
  sort: { key: 'added', direction: 'asc' },
  engine: null,
  // What the running engine can do ({name: boolean}); null while unknown.
  capabilities: null,
  stat: null,
  page: 'downloads',
  refreshing: false,
  lastRefresh: 0,
  lastStat: 0,
  pollTimer: null,
  listed: false,
};

// --- list settings survive a restart (sort and filter) ----------------------------

function loadListSettings() {
  try {
    const saved = JSON.parse(localStorage.getItem(SETTINGS_KEY) || '{}');
    if (FILTERS.includes(saved.filter)) app.filter = saved.filter;
    if (saved.sort && typeof saved.sort.key === 'string') app.sort = { key: saved.sort.key, direction: saved.sort.direction === 'desc' ? 'desc' : 'asc' };
  } catch {
    // defaults
  }
}
function saveListSettings() {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ filter: app.filter, sort: app.sort }));
  } catch {
    // storage is optional
  }
}

// --- engine ------------------------------------------------------------------------

function renderEngine(snapshot) {
  if (!snapshot || typeof snapshot !== 'object') return;
  const wasAnswering = isEngineAnswering(app.engine);
  app.engine = snapshot;
  const view = engineView(snapshot);
  const box = $('engine');
  box.dataset.phase = snapshot.phase || 'stopped';
  box.dataset.tone = view.tone;
  $('engine-word').textContent = view.word;
  $('engine-detail').textContent = view.detail;
  $('engine-button').title = view.detail;
  $('engine-start').hidden = !view.canStart;
  $('engine-restart').hidden = !view.canRestart;
  // A failure is a banner with the engine's last messages.
  notices.engine(snapshot);
  updateEmpty();
  // The first list is read as soon as the engine answers, or again when the
  // read made while it was still being confirmed failed.
  if (isEngineAnswering(snapshot) && (!wasAnswering || !app.listed)) refresh();
  // What this engine can do is read once per start.
  if (!isEngineAnswering(snapshot)) app.capabilities = null;
  else if (!wasAnswering) readEngineCapabilities();
}

async function readEngineCapabilities() {
  try {
    app.capabilities = readCapabilities(await call('aria2_get_version'));
  } catch {
    app.capabilities = null;
  }
  details.update();
}

async function engineCommand(cmd, cause) {
  closePopups();
  try {
    renderEngine(await call(cmd, { cause }));
  } catch (failure) {
    if (failure.missing) note(`Download engine: this build cannot do that yet.`, { error: true });
    else note(`Download engine: ${failure.text}`, { error: true });
  }
}

// --- task list ------------------------------------------------------------------------

function added(gid) {
  return app.births.get(gid) || 0;
}

// First sight of a gid without a recorded birth: record one now, so the
// order of addition is the same after a restart. Tasks first seen together
// (links added at once) are born a millisecond apart in the engine's order,
// which is theirs, and never before an earlier birth: equal times would
// leave their order to the gids.
function recordBirths(tasks) {
  let asked = 0;
  for (const task of tasks) {
    if (app.births.has(task.gid) || app.birthsAsked.has(task.gid)) continue;
    const at = Math.max(Date.now(), app.lastBirth + 1);
    app.lastBirth = at;
    app.births.set(task.gid, at);
    app.birthsAsked.add(task.gid);
    if (isAbsent('history_record_birth') || asked >= 100) continue;
    asked += 1;
    call('history_record_birth', { gid: task.gid, addedAt: new Date(at).toISOString() }).catch(() => undefined);
  }
}

async function loadBirths() {
  try {
    const rows = await call('history_load_births');
    for (const row of rows || []) {
      if (!Array.isArray(row) || row.length < 2) continue;
      const ms = toMillis(row[1]);
      if (ms !== null) app.births.set(row[0], ms);
    }
  } catch {
    // without births the list orders by first sight
  }
}

// The filter and the search.
function matchesView(m) {
  return stateMatches(m.stateKey, app.filter) && matchesSearch(m.name, app.query);
}

function inView(m) {
  return app.tasks.has(m.gid) && !retiring.has(m.gid) && matchesView(m);
}

// Failed tasks a retry has replaced, kept out of the view while the engine
// removes them, so they are never listed beside their successors.
const retiring = new Set();

// Whether the row of `gid` is in the view: the view holds every model the
// filter and the search keep, so this asks no walk over it.
function shown(gid) {
  const m = app.modelByGid.get(gid);
  return m !== undefined && inView(m);
}

// The whole view anew: after a whole list, a filter, a search or a sort.
function rebuildView() {
  app.view = sortRows([...app.modelByGid.values()].filter(inView), app.sort.key, app.sort.direction);
  list.setSort(app.sort);
  showView(null);
}

// The rows of `gids` placed again after they changed, or after whether the
// view keeps them did; `before` as placeRows takes it.
function placeAgain(gids, before = null) {
  const touched = new Set(gids);
  app.view = placeRows(app.view, touched, app.modelByGid, inView, app.sort.key, app.sort.direction, before);
  showView(touched);
}

// A retried download's new task, by the failed task it replaces: once the new
// one is listed it takes over the old one's part of the selection (if the
// view shows it), and until then the old one stays selected.
const successors = new Map();
const SUCCESSOR_WAIT_MS = 10000;

function passOnSelection(selection) {
  if (!successors.size) return selection;
  const passed = (gid) => {
    const next = successors.get(gid);
    return next !== undefined && shown(next) ? next : gid;
  };
  const out = {
    selected: new Set([...selection.selected].map(passed)),
    anchor: selection.anchor === null ? null : passed(selection.anchor),
    cursor: selection.cursor === null ? null : passed(selection.cursor),
  };
  for (const [old, next] of successors) if (app.tasks.has(next)) successors.delete(old);
  return out;
}

// Shows app.view; `touched` (gids) limits the details pane's work to a change
// of its own task.
function showView(touched) {
  const selection = passOnSelection(list.selection);
  list.selection = pruneSelection(selection, { has: (gid) => shown(gid) || successors.has(gid) });
  list.setModels(app.view);
  renderFilters();
  renderTotals();
  updateEmpty();
  updateToolbar();
  if (!touched || [...touched].some((gid) => list.selection.selected.has(gid) || gid === details.gid)) details.update();
}

function updateEmpty() {
  const empty = $('empty');
  const show = app.view.length === 0;
  empty.hidden = !show;
  if (!show) return;
  let text;
  if (!isEngineAnswering(app.engine) || !app.listed) text = engineView(app.engine).tone === 'bad' ? t('empty.engineDown') : t('empty.engineStarting');
  else if (app.tasks.size === 0) text = t('empty.none');
  else if (app.query) text = t('empty.search', { query: app.query });
  else text = t(`empty.filter.${app.filter}`);
  $('empty-text').textContent = text;
  empty.querySelector('.hint').hidden = app.tasks.size > 0;
}

// A download that fails now says so, replacing any older message (such as
// "Added 1 download.") that would read as if all went well.
// `before` maps a gid to its row model before the change.
function noteFailures(models, before) {
  learnLogins(models);
  if (!app.listed) return;
  noteFailed(models.filter((m) => m && m.stateKey === 'failed' && before.get(m.gid)?.stateKey !== 'failed'));
}

// Says which of these row models failed; false when none did.
function noteFailed(failed) {
  if (failed.length === 1) note(t('main.failedOne', { name: failed[0].name, error: failed[0].error }), { error: true });
  else if (failed.length > 1) note(tn('main.failedMany', failed.length), { error: true });
  return failed.length > 0;
}

// The add dialog's word on what it added, unless one of them has already
// failed: then the failure, which the word would otherwise hide.
function noteAdded(gids, text) {
  const failed = gids.map((gid) => app.modelByGid.get(gid)).filter((m) => m && m.stateKey === 'failed');
  if (!noteFailed(failed)) note(text);
}

function applyList() {
  const before = app.modelByGid;
  const tasks = [...app.tasks.values()];
  recordBirths(tasks);
  const models = tasks.map((t) => rowModel(t, added(t.gid)));
  app.modelByGid = new Map(models.map((m) => [m.gid, m]));
  app.summary = new ListSummary(models);
  noteFailures(models, before);
  app.listed = true;
  rebuildView();
  prompts.offer(tasks);
}

// The rows in view before the first whole list, from a small read (see
// TaskStore.firstPage): shown only in the order of addition (the one such a
// read can tell the first rows of) and only when the list is longer than the
// read (a short one is whole a moment later). The rest of the page (filters,
// totals, details) waits for the whole list.
async function showFirstPage() {
  if (app.sort.key !== 'added' || app.sort.direction !== 'asc') return;
  const first = await store.firstPage(list.rowsInView());
  if (!first || !first.more) return;
  const { tasks } = first;
  // Tasks without a recorded birth come after the recorded ones, as the whole list will place them.
  const now = Date.now();
  const models = tasks.map((t) => rowModel(t, added(t.gid) || now)).filter(matchesView);
  if (!models.length) return;
  app.view = sortRows(models, app.sort.key, app.sort.direction);
  list.setModels(app.view);
  updateEmpty();
}

// One list request at a time; what is asked while one runs is gathered and
// asked next: the whole list, the running tasks, or the announced gids.
const want = { full: false, running: false, gids: new Set() };

function applyChange(change) {
  if (change.full) {
    applyList();
    return;
  }
  const touched = new Set([...change.updated, ...change.removed]);
  if (!touched.size) return;
  const before = new Map([...touched].map((gid) => [gid, app.modelByGid.get(gid)]));
  const fresh = [];
  for (const gid of change.removed) {
    app.summary.replace(app.modelByGid.get(gid), null);
    app.modelByGid.delete(gid);
  }
  for (const gid of change.updated) {
    const task = app.tasks.get(gid);
    if (task) fresh.push(task);
  }
  // A task seen for the first time takes its place by its birth at once.
  recordBirths(fresh);
  for (const task of fresh) {
    const model = rowModel(task, added(task.gid));
    app.summary.replace(app.modelByGid.get(task.gid), model);
    app.modelByGid.set(task.gid, model);
  }
  noteFailures(fresh.map((t) => app.modelByGid.get(t.gid)), before);
  placeAgain(touched, before);
  prompts.offer(fresh);
}

async function refresh({ poll = false, gids = null } = {}) {
  if (gids) for (const gid of gids) want.gids.add(gid);
  else if (poll) want.running = true;
  else want.full = true;
  if (!isEngineAnswering(app.engine) || app.refreshing) return;
  app.refreshing = true;
  try {
    while (want.full || want.running || want.gids.size) {
      let change;
      app.lastRefresh = Date.now();
      if (want.full || !app.listed) {
        if (app.birthsLoaded) await app.birthsLoaded;
        want.full = false;
        want.running = false;
        want.gids.clear();
        // The first whole list of a long one takes a while: a screenful shows
        // until it comes. The whole list is asked only once the screenful is
        // in: asked beside it, it could reach the engine first, and the
        // screenful would wait for the engine to write out every task.
        if (!app.listed) await showFirstPage();
        change = await store.full();
      } else if (want.gids.size) {
        const gids = [...want.gids];
        want.gids.clear();
        change = await store.changed(gids);
      } else {
        want.running = false;
        change = await store.running();
      }
      if (change.full) {
        want.running = false;
        want.gids.clear();
      }
      applyChange(change);
    }
  } catch (failure) {
    want.full = true;
    want.running = false;
    want.gids.clear();
    if (isEngineRunning(app.engine)) note(`Download list: ${failure.text || failure.message || failure}`, { error: true });
    else app.listed = false;
  } finally {
    app.refreshing = false;
  }
  schedulePoll();
}

// Progress comes with stat:update, which the program sends every half second
// while something runs: each one asks for the running tasks. Only when those
// stop arriving while a download runs does the page ask on its own clock;
// with nothing running no timer is left.
function isBusy() {
  return app.summary.anyIn(BUSY_STATES);
}

function schedulePoll() {
  clearTimeout(app.pollTimer);
  app.pollTimer = null;
  if (!isBusy() || !isEngineAnswering(app.engine)) return;
  const quiet = Date.now() - app.lastStat > STAT_QUIET_MS;
  app.pollTimer = setTimeout(() => {
    app.pollTimer = null;
    if (Date.now() - app.lastStat > STAT_QUIET_MS) refresh({ poll: true });
    else schedulePoll();
  }, quiet ? POLL_MS : STAT_QUIET_MS);
}

// Tasks announced by gid are read at once (those announced while a read
// runs are read together after it); without gids the whole list is read,
// once for changes close together.
let changeTimer = null;
function refreshSoon(gids) {
  if (gids !== undefined) {
    refresh({ gids: gids.filter(Boolean) });
    return;
  }
  want.full = true;
  if (changeTimer) return;
  changeTimer = setTimeout(() => {
    changeTimer = null;
    refresh({ gids: [] });
  }, 120);
}

// --- filters and totals ------------------------------------------------------------------

// Writes what changed only: a text or attribute set to the value it already
// has still costs the web view a style and layout pass.
function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
function setAttr(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function renderFilters() {
  const counts = app.summary.counts();
  const box = $('filter-buttons');
  if (!box.children.length) {
    for (const f of FILTERS) {
      box.append(el('button', {
        type: 'button', class: 'nav-item', role: 'tab', dataset: { filter: f },
        onclick: () => setFilter(f),
      }, el('span', { class: 'nav-label' }, filterWord(f)), el('span', { class: 'count' })));
    }
  }
  for (const button of box.children) {
    const f = button.dataset.filter;
    setText(button.querySelector('.count'), formatNumber(counts[f]));
    const on = app.page === 'downloads' && f === app.filter;
    setAttr(button, 'aria-selected', on ? 'true' : 'false');
    setAttr(button, 'title', t('filter.title', { filter: filterWord(f), count: formatNumber(counts[f]) }));
  }
  setAttr($('nav-history'), 'aria-selected', app.page === 'history' ? 'true' : 'false');
  setAttr($('nav-settings'), 'aria-selected', app.page === 'settings' ? 'true' : 'false');
}

function setFilter(filter) {
  showPage('downloads');
  app.filter = filter;
  saveListSettings();
  rebuildView();
}

const anyRunning = () => app.summary.running > 0;

function renderTotals() {
  const sums = app.summary.totals();
  // The statistics service slows down while idle, so its last figures can be
  // older than the list: with nothing running the list's own sums hold.
  const running = anyRunning();
  const down = app.stat && running ? app.stat.downloadSpeed : sums.down;
  const up = app.stat && running ? app.stat.uploadSpeed : sums.up;
  setText($('total-down'), `↓ ${formatSpeed(down)}`);
  setText($('total-up'), `↑ ${formatSpeed(up)}`);
  const counts = app.summary.counts();
  const parts = [tn('totals.active', counts.active), tn('totals.waiting', counts.waiting), tn('totals.finished', counts.finished)];
  if (counts.failed) parts.push(tn('totals.failed', counts.failed));
  const n = list.selection.selected.size;
  if (n > 1) parts.push(tn('totals.selected', n));
  setText($('total-counts'), parts.join(' · '));
}

// --- selection and actions ----------------------------------------------------------------

function selectedTasks() {
  const out = [];
  for (const gid of list.selection.selected) {
    const task = app.tasks.get(gid);
    if (task) out.push(task);
  }
  return out;
}

function setSelection(selection) {
  list.setSelection(selection);
  if (selection.cursor) list.reveal(selection.cursor);
  renderTotals();
  updateToolbar();
  details.update();
}

const PAUSABLE = new Set(['downloading', 'metadata', 'waiting', 'verifying', 'choosing']);
const RESUMABLE = new Set(['paused']);
const stateOf = (task) => rowModel(task).stateKey;

function singleFilePath(task) {
  const files = (task.files || []).filter((f) => f.selected !== 'false');
  if (files.length !== 1 || !files[0].path || String(files[0].path).startsWith('[METADATA]')) return '';
  return files[0].path;
}

function firstPath(task) {
  const file = (task.files || []).find((f) => f.path && !String(f.path).startsWith('[METADATA]'));
  return file ? file.path : '';
}

function taskUris(task) {
  const file = (task.files || [])[0];
  return [...new Set(((file && file.uris) || []).map((u) => u.uri).filter(Boolean))];
}

// Every action: when it applies to the selection, and what it does.
const ACTIONS = {
  chooseStreams: { label: 'Choose streams…', keys: 'Enter', command: 'aria2_confirm_media', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'streams', run: (ts) => streams.open(ts[0]) },
  details: { label: 'Details', keys: (ts) => (ACTIONS.chooseStreams.applies(ts) ? null : 'Enter'), applies: (ts) => ts.length === 1, run: () => details.open() },
  pause: { label: 'Pause', keys: 'Space', applies: (ts) => ts.some((t) => PAUSABLE.has(stateOf(t))), run: (ts) => pauseTasks(ts) },
  resume: { label: 'Resume', keys: 'Space', applies: (ts) => ts.some((t) => stateOf(t) === 'paused'), run: (ts) => resumeTasks(ts) },
  retry: { label: 'Retry', applies: (ts) => ts.some((t) => stateOf(t) === 'failed' && taskUris(t).length), run: (ts) => retryTasks(ts) },
  retryLogin: { label: 'Retry with a login…', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'failed' && taskUris(ts[0]).some((u) => /^(https?|ftps?):/i.test(u)), run: (ts) => retryWithLogin(ts[0]) },
  finishSharing: { label: 'Stop sharing', applies: (ts) => ts.some((t) => stateOf(t) === 'seeding'), run: (ts) => finishSharing(ts) },
  openFile: { label: 'Open file', command: 'open_path_normalized', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'done' && Boolean(singleFilePath(ts[0])), run: (ts) => openFile(ts[0]) },
  openFolder: { label: 'Show in folder', command: 'show_item_in_dir', applies: (ts) => ts.length === 1 && Boolean(firstPath(ts[0]) || ts[0].dir), run: (ts) => openFolder(ts[0]) },
  copyLink: { label: 'Copy link', applies: (ts) => ts.some((t) => taskUris(t).length || t.infoHash), run: (ts) => copyLinks(ts) },
  rename: { label: 'Rename file…', command: 'rename_completed_file', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'done' && !ts[0].bittorrent && Boolean(singleFilePath(ts[0])), run: (ts) => renameTask(ts[0]) },
  remove: { label: 'Remove…', keys: 'Delete', applies: (ts) => ts.length > 0, run: (ts) => removeTasks(ts) },
};

// Enter or a double click: a download waiting for its streams asks for them,
// any other opens its details.
function activate() {
  const ts = selectedTasks();
  if (ACTIONS.chooseStreams.applies(ts)) ACTIONS.chooseStreams.run(ts);
  else if (ts.length) details.open();
}

function actionAvailable(name) {
  const action = ACTIONS[name];
  return !(action.command && isAbsent(action.command));
}

function updateToolbar() {
  const ts = selectedTasks();
  for (const button of document.querySelectorAll('.toolbar [data-action]')) {
    const off = !ACTIONS[button.dataset.action].applies(ts);
    if (button.disabled !== off) button.disabled = off;
  }
  const noPause = !app.summary.anyIn(PAUSABLE);
  const noResume = !app.summary.anyIn(RESUMABLE);
  if ($('btn-pause-all').disabled !== noPause) $('btn-pause-all').disabled = noPause;
  if ($('btn-resume-all').disabled !== noResume) $('btn-resume-all').disabled = noResume;
}

async function eachTask(tasks, cmd, about, extra = {}) {
  let done = 0;
  for (const task of tasks) {
    const ok = await attempt(cmd, { gid: task.gid, ...extra }, `${about} “${taskName(task)}”`);
    if (ok !== undefined) done += 1;
  }
  refreshSoon(tasks.map((t) => t.gid));
  return done;
}

async function pauseTasks(tasks) {
  const n = await eachTask(tasks.filter((t) => PAUSABLE.has(stateOf(t))), 'aria2_pause', 'Pause');
  if (n) note(tn('main.paused', n));
}

async function resumeTasks(tasks) {
  const n = await eachTask(tasks.filter((t) => stateOf(t) === 'paused'), 'aria2_unpause', 'Resume');
  if (n) note(tn('main.resumed', n));
}

async function togglePause() {
  const ts = selectedTasks();
  if (ACTIONS.pause.applies(ts)) await pauseTasks(ts);
  else if (ACTIONS.resume.applies(ts)) await resumeTasks(ts);
}

async function finishSharing(tasks) {
  const n = await eachTask(tasks.filter((t) => stateOf(t) === 'seeding'), 'aria2_finish_sharing', 'Stop sharing');
  if (n) note(tn('main.stoppedSharing', n));
}

// A failed download retried with a user and password, which the
// saved-credential store keeps for the site when the user says so.
async function retryWithLogin(task) {
  const uri = taskUris(task).find((u) => /^(https?|ftps?):/i.test(u));
  if (!uri) return;
  const web = /^https?:/i.test(uri);
  $('login-name').textContent = taskName(task);
  $('login-name').title = uri;
  $('login-user').value = '';
  $('login-password').value = '';
  $('login-save').checked = web;
  $('login-save').parentElement.hidden = !web || isAbsent('http_auth_save');
  if (web && !isAbsent('http_auth_find')) {
    try {
      const saved = await call('http_auth_find', { url: uri });
      if (saved && typeof saved.username === 'string') $('login-user').value = saved.username;
    } catch {
      // nothing saved for this site
    }
  }
  const closed = dialogResult($('login-dialog'));
  $(($('login-user').value ? 'login-password' : 'login-user')).focus();
  if ((await closed) !== 'retry') return;
  const user = $('login-user').value;
  const password = $('login-password').value;
  if (!user.trim()) {
    note('Retry with a login: type the user name.', { error: true });
    return;
  }
  if (web && $('login-save').checked && !isAbsent('http_auth_save')) {
    try {
      await call('http_auth_save', { url: uri, username: user, password });
    } catch (failure) {
      note(`Saving the login: ${failure.text}`, { error: true });
    }
  }
  $('login-password').value = '';
  await retryTasks([task], web ? { 'http-user': user, 'http-passwd': password } : { 'ftp-user': user, 'ftp-passwd': password });
}

// Whether a download that a server refused for want of a login had one:
// its options tell, read once per task.
function learnLogins(models) {
  for (const m of models) {
    if (!m || m.stateKey !== 'failed' || loginsSent.has(m.gid)) continue;
    const task = app.tasks.get(m.gid);
    if (!task || Number(task.errorCode) !== 24) continue;
    loginsSent.set(m.gid, false);
    call('aria2_get_option', { gid: m.gid }).then((options) => {
      if (!options || !(options['http-user'] || options['ftp-user'])) return;
      loginsSent.set(m.gid, true);
      refreshSoon([m.gid]);
    }).catch(() => undefined);
  }
}

async function retryTasks(tasks, login = {}) {
  for (const task of tasks.filter((t) => stateOf(t) === 'failed')) {
    const uris = taskUris(task);
    if (!uris.length) continue;
    const options = { ...login };
    if (task.dir) options.dir = task.dir;
    const path = firstPath(task);
    if (path) options.out = path.split('/').pop();
    const gid = await attempt('aria2_add_uri', { uris, options }, `Retry “${taskName(task)}”`);
    if (gid === undefined) continue;
    if (typeof gid === 'string' && Object.keys(login).length) loginsSent.set(gid, true);
    // The new task replaces the failed one in the list: at its place (its
    // birth) and in the selection.
    const born = app.births.get(task.gid);
    if (born) {
      app.births.set(gid, born);
      app.birthsAsked.add(gid);
      if (!isAbsent('history_record_birth')) {
        call('history_record_birth', { gid, addedAt: new Date(born).toISOString() }).catch(() => undefined);
      }
    }
    successors.set(task.gid, gid);
    // Should the new task never be listed, the old one is let go.
    setTimeout(() => {
      if (successors.delete(task.gid)) showView(null);
    }, SUCCESSOR_WAIT_MS);
    retiring.add(task.gid);
    placeAgain([task.gid]);
    const removed = await attempt('aria2_delete_task', { gid: task.gid, deleteMode: null }, `Retry “${taskName(task)}”`);
    retiring.delete(task.gid);
    if (removed !== undefined) forget([task.gid]);
    else placeAgain([task.gid]);
    note(`Retrying “${taskName(task)}”.`);
    refreshSoon([gid]);
  }
}

// A torrent added paused from a file: one with several files asks which to
// download in the dialog a magnet's files are chosen in; one with a single
// file starts at once (unless it was to start paused).
async function torrentAdded(gid, start) {
  // A read already running takes the gid in its next round: wait for the list to have it.
  for (let i = 0; i < 100 && !(app.tasks.get(gid) && realFiles(app.tasks.get(gid)).length); i += 1) {
    await refresh({ gids: [gid] });
    const seen = app.tasks.get(gid);
    if (!seen || !realFiles(seen).length) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const task = app.tasks.get(gid);
  if (!task) return;
  if (realFiles(task).length > 1) {
    prompts.chooseFor(task, start);
    return;
  }
  if (start && (await attempt('aria2_unpause', { gid }, `Start “${taskName(task)}”`)) !== undefined) refreshSoon([gid]);
}

// Retry from the history: the failed task itself when the list still has
// it (it is replaced in place), else a new download of the record's link
// into the same folder, named as the server names it.
async function retryRecord(record) {
  const task = app.tasks.get(record.gid);
  if (task && stateOf(task) === 'failed' && taskUris(task).length) {
    await retryTasks([task]);
    return true;
  }
  if (!record.uri) return false;
  const options = {};
  if (record.dir) options.dir = record.dir;
  const gid = await attempt('aria2_add_uri', { uris: [record.uri], options }, `Retry “${record.name}”`);
  if (gid === undefined) return false;
  if (typeof gid === 'string') recordBirths([{ gid }]);
  note(`Retrying “${record.name}”.`);
  refreshSoon(typeof gid === 'string' ? [gid] : undefined);
  return true;
}

async function openFile(task) {
  await attempt('open_path_normalized', { path: singleFilePath(task) }, `Open “${taskName(task)}”`);
}

async function openFolder(task) {
  const path = firstPath(task) || task.dir;
  try {
    await call('show_item_in_dir', { path });
  } catch (failure) {
    if (failure.missing) {
      note('Show in folder: this build cannot open the file manager yet.', { error: true });
      updateToolbar();
    } else note(`Show in folder “${taskName(task)}”: ${failure.text}`, { error: true });
  }
}

async function copyLinks(tasks) {
  const links = [];
  for (const t of tasks) {
    const uris = taskUris(t);
    if (uris.length) links.push(uris[0]);
    else if (t.infoHash) links.push(`magnet:?xt=urn:btih:${t.infoHash}&dn=${encodeURIComponent(taskName(t))}`);
  }
  if (!links.length) return;
  const ok = await copyText(links.join('\n'));
  note(ok ? (links.length === 1 ? t('main.linkCopied') : tn('main.linksCopied', links.length)) : t('main.copyUnavailable'), { error: !ok });
}

async function renameTask(task) {
  const dialog = $('rename-dialog');
  const input = $('rename-name');
  const problem = $('rename-problem');
  const current = singleFilePath(task).split('/').pop();
  input.value = current;
  problem.hidden = true;
  for (;;) {
    const opened = dialogResult(dialog);
    const dot = current.lastIndexOf('.');
    input.focus();
    input.setSelectionRange(0, dot > 0 ? dot : current.length);
    if ((await opened) !== 'rename') return;
    const name = input.value.trim();
    let message = '';
    if (!name) message = 'The name cannot be empty.';
    else if (name.includes('/') || name === '.' || name === '..') message = 'The name cannot contain “/”.';
    if (!message) {
      try {
        await call('rename_completed_file', { gid: task.gid, name });
        note(`Renamed to “${name}”.`);
        refreshSoon([task.gid]);
        return;
      } catch (failure) {
        message = failure.missing ? 'This build cannot rename files yet.' : failure.text;
      }
    }
    problem.textContent = message;
    problem.hidden = false;
  }
}

async function removeTasks(tasks) {
  if (!tasks.length) return;
  const dialog = $('remove-dialog');
  $('remove-title').textContent = tasks.length === 1 ? t('remove.title.single') : tn('remove.title.many', tasks.length);
  $('remove-text').textContent = tasks.length === 1 ? t('remove.text.single', { name: taskName(tasks[0]) }) : tn('remove.text.many', tasks.length);
  $('remove-files').checked = false;
  if ((await dialogResult(dialog)) !== 'remove') return;
  const deleteMode = $('remove-files').checked ? 'trash' : null;
  let failures = 0;
  let failedGids = null;
  if (tasks.length === 1) {
    const ok = await attempt('aria2_delete_task', { gid: tasks[0].gid, deleteMode }, `Remove “${taskName(tasks[0])}”`);
    if (ok === undefined) failures += 1;
  } else {
    // The back end takes a limited number of tasks per call: a larger
    // selection goes in batches, with one progress line and one result.
    const many = tasks.length > REMOVE_BATCH_LIMIT;
    const result = await removeInBatches(call, tasks, deleteMode, (done, total) => {
      if (many && done < total) note(t('main.removing', { done: formatNumber(done), total: formatNumber(total) }), { ms: 60000 });
    });
    if (result.failed.length) {
      failures = result.failed.length;
      failedGids = new Set(result.failed.map((f) => f.gid));
      const reasons = [...new Set(result.failed.map((f) => f.message).filter(Boolean))];
      const why = reasons.length === 1 ? ` ${reasons[0]}` : '';
      note(`${failures === tasks.length ? tn('main.removeNone', tasks.length) : tn('main.removeSome', failures, { total: formatNumber(tasks.length) })}${why}`, { error: true });
    }
  }
  if (!failures) note(tasks.length === 1 ? t(deleteMode ? 'main.removedOneTrash' : 'main.removedOne', { name: taskName(tasks[0]) }) : tn('main.removedMany', tasks.length));
  // Deletion emits no change event: what was removed leaves the list here,
  // and what could not be removed is read again.
  if (failures === 0) forget(tasks.map((t) => t.gid));
  else if (failedGids && failedGids.size === failures) {
    forget(tasks.map((t) => t.gid).filter((gid) => !failedGids.has(gid)));
    await refresh({ gids: [...failedGids] });
  } else await refresh({ gids: tasks.map((t) => t.gid) });
}

function forget(gids) {
  applyChange(store.forget(gids));
}

async function pauseAll() {
  const r = await attempt('aria2_force_pause_all', {}, 'Pause all');
  if (r !== undefined) note(t('main.pausedAll'));
  refreshSoon();
}

async function resumeAll() {
  const r = await attempt('aria2_resume_eligible', {}, 'Resume all');
  if (r && typeof r === 'object') {
    note(r.blocked ? tn('main.resumedBlocked', r.blocked, { resumed: formatNumber(r.resumed) }) : tn('main.resumed', r.resumed), { error: Boolean(r.blocked) });
  }
  refreshSoon();
}

// --- context menu ------------------------------------------------------------------------

const MENU_ORDER = ['chooseStreams', 'details', 'pause', 'resume', 'retry', 'retryLogin', 'finishSharing', '-', 'openFile', 'openFolder', 'copyLink', 'rename', '-', 'remove'];

function showContextMenu(x, y) {
  const ts = selectedTasks();
  const menu = $('context-menu');
  const items = [];
  for (const name of MENU_ORDER) {
    if (name === '-') {
      if (items.length && items[items.length - 1].tagName !== 'HR') items.push(el('hr'));
      continue;
    }
    const action = ACTIONS[name];
    if (!action.applies(ts) || !actionAvailable(name)) continue;
    const keys = typeof action.keys === 'function' ? action.keys(ts) : action.keys;
    items.push(el('button', {
      type: 'button', role: 'menuitem', class: 'menu-item', dataset: { action: name },
      onclick: () => {
        closePopups();
        action.run(selectedTasks());
      },
    }, el('span', {}, t(`action.${name}`)), keys ? el('kbd', {}, keys) : null));
  }
  while (items.length && items[items.length - 1].tagName === 'HR') items.pop();
  if (!items.length) return;
  menu.replaceChildren(...items);
  menu.hidden = false;
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  menu.style.left = `${Math.max(0, Math.min(x, innerWidth - w - 4))}px`;
  menu.style.top = `${Math.max(0, Math.min(y, innerHeight - h - 4))}px`;
  menu.querySelector('button').focus();
}

function closePopups() {
  $('context-menu').hidden = true;
  $('engine-menu').hidden = true;
  $('engine-button').setAttribute('aria-expanded', 'false');
}

// --- keyboard --------------------------------------------------------------------------------

function inField(target) {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
}

function onKeyDown(event) {
  const key = event.key;
  const ctrl = event.ctrlKey || event.metaKey;
  // The web view's own reload is never wanted: the page holds live state.
  if (key === 'F5' || (ctrl && (key === 'r' || key === 'R')) || key === 'BrowserRefresh') {
    event.preventDefault();
    return;
  }
  if (document.querySelector('dialog[open]')) return;
  if (ctrl && (key === 'q' || key === 'Q')) {
    event.preventDefault();
    call('plugin:process|exit', { code: 0 }).catch(() => undefined);
    return;
  }
  if (ctrl && (key === 'n' || key === 'N')) {
    event.preventDefault();
    addDialog.open();
    return;
  }
  if (ctrl && (key === 'f' || key === 'F')) {
    event.preventDefault();
    if (app.page === 'history') $('history-search').focus();
    else $('search').focus();
    return;
  }
  if (!$('context-menu').hidden && (key === 'ArrowDown' || key === 'ArrowUp')) {
    event.preventDefault();
    const items = [...$('context-menu').querySelectorAll('button')];
    const at = items.indexOf(document.activeElement);
    const next = (at + (key === 'ArrowDown' ? 1 : -1) + items.length) % items.length;
    items[next].focus();
    return;
  }
  if (key === 'Escape') {
    if (!$('context-menu').hidden || !$('engine-menu').hidden) {
      closePopups();
      if (app.page === 'downloads') list.body.focus();
    }
    else if (event.target === $('search') && $('search').value) {
      $('search').value = '';
      onSearch();
    } else if (!$('details').hidden) details.close();
    else if (app.page === 'downloads' && list.selection.selected.size && !inField(event.target)) {
      setSelection({ selected: new Set(), anchor: null, cursor: null });
    }
    return;
  }
  if (inField(event.target) || app.page !== 'downloads') return;
  if (event.target instanceof HTMLButtonElement && (key === ' ' || key === 'Enter')) return;
  const order = list.order();
  const move = (delta) => {
    event.preventDefault();
    setSelection(moveCursor(list.selection, order, delta, { shift: event.shiftKey }));
    if (document.activeElement !== list.body) list.body.focus();
  };
  switch (key) {
    case 'ArrowDown': return move(1);
    case 'ArrowUp': return move(-1);
    case 'PageDown': return move(list.pageRows());
    case 'PageUp': return move(-list.pageRows());
    case 'Home': return move(-order.length);
    case 'End': return move(order.length);
    default: break;
  }
  if (ctrl && (key === 'a' || key === 'A')) {
    event.preventDefault();
    setSelection({ selected: new Set(order), anchor: order[0] ?? null, cursor: list.selection.cursor ?? order[0] ?? null });
  } else if (key === ' ' && !ctrl) {
    event.preventDefault();
    togglePause();
  } else if (key === 'Delete') {
    event.preventDefault();
    removeTasks(selectedTasks());
  } else if (key === 'Enter') {
    event.preventDefault();
    activate();
  } else if (key === 'ContextMenu' || (event.shiftKey && key === 'F10')) {
    event.preventDefault();
    const node = list.nodes.get(list.selection.cursor);
    const box = (node || list.body).getBoundingClientRect();
    showContextMenu(box.left + 40, box.top + box.height / 2);
  }
}

// --- search ----------------------------------------------------------------------------------

let searchTimer = null;
function onSearch() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    app.query = $('search').value.trim();
    rebuildView();
  }, 80);
}

// --- pages -----------------------------------------------------------------------------------

function showPage(page) {
  app.page = page;
  $('downloads-page').hidden = page !== 'downloads';
  $('history-page').hidden = page !== 'history';
  $('settings-page').hidden = page !== 'settings';
  renderFilters();
  if (page === 'history') history.show();
  if (page === 'settings') settings.show();
}

// --- inputs from outside ------------------------------------------------------------------------

function frontendAction(action) {
  if (action === 'new-task') addDialog.open();
  if (action === 'show-downloads') {
    showPage('downloads');
    refresh();
  }
}

function showExitDialog() {
  openDialog($('exit-dialog'));
}

function exitDialogClosed() {
  const choice = $('exit-dialog').returnValue;
  if (choice === 'tray') attempt('minimize_to_tray', {}, 'Keep in tray');
  if (choice === 'quit') call('plugin:process|exit', { code: 0 }).catch(() => undefined);
}

// --- wiring -----------------------------------------------------------------------------------

const list = new TaskList({
  body: $('task-list'),
  rows: $('task-rows'),
  head: $('list-head'),
  onSort: (key) => {
    app.sort = app.sort.key === key ? { key, direction: app.sort.direction === 'asc' ? 'desc' : 'asc' } : { key, direction: key === 'name' || key === 'added' || key === 'state' ? 'asc' : 'desc' };
    saveListSettings();
    rebuildView();
  },
  onRowMouse: (gid, event) => {
    if (event.button === 2 && list.selection.selected.has(gid)) return;
    if (event.button !== 0 && event.button !== 2) return;
    event.preventDefault();
    list.body.focus({ preventScroll: true });
    setSelection(clickSelect(list.selection, list.order(), gid, { shift: event.shiftKey, ctrl: event.ctrlKey || event.metaKey }));
  },
  onRowActivate: () => activate(),
  onRowContext: (gid, event) => {
    event.preventDefault();
    showContextMenu(event.clientX, event.clientY);
  },
});

const details = new Details({ app, selectedTasks, refreshSoon, actions: ACTIONS, cursor: () => list.selection.cursor });
const addDialog = new AddDialog({ refreshSoon, born: (gid) => recordBirths([{ gid }]), noteAdded, capabilities: () => app.capabilities, torrentAdded });
const history = new HistoryPage({ retryRecord });
const prompts = new SelectionPrompt({ refreshSoon });
const streams = new MediaSelectDialog({ refreshSoon });
const externalInputs = new ExternalInputs({ refreshSoon, addDialog });
const notices = new Notices({ engineCommand });
const settings = new SettingsPage({ engineCommand: (cmd, cause) => call(cmd, { cause }).then(renderEngine), capabilities: () => app.capabilities });

function wire() {
  $('btn-add').addEventListener('click', () => addDialog.open());
  for (const button of document.querySelectorAll('.toolbar [data-action]')) {
    button.addEventListener('click', () => ACTIONS[button.dataset.action].run(selectedTasks()));
  }
  $('btn-pause-all').addEventListener('click', pauseAll);
  $('btn-resume-all').addEventListener('click', resumeAll);
  $('search').addEventListener('input', onSearch);
  $('nav-history').addEventListener('click', () => showPage('history'));
  $('nav-settings').addEventListener('click', () => showPage('settings'));
  $('engine-button').addEventListener('click', (event) => {
    event.stopPropagation();
    const menu = $('engine-menu');
    const open = menu.hidden;
    closePopups();
    menu.hidden = !open;
    $('engine-button').setAttribute('aria-expanded', open ? 'true' : 'false');
  });
  $('engine-start').addEventListener('click', () => engineCommand('engine_ensure_running', 'manualRestart'));
  $('engine-restart').addEventListener('click', () => engineCommand('engine_restart', 'manualRestart'));
  $('exit-dialog').addEventListener('close', exitDialogClosed);
  $('task-list').addEventListener('mousedown', (event) => {
    // A click on the empty part of the list clears the selection.
    if (event.target === $('task-list') || event.target === $('task-rows')) setSelection({ selected: new Set(), anchor: null, cursor: null });
  });

  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('mousedown', (event) => {
    if (!(event.target instanceof Element) || !event.target.closest('.menu, .popup, #engine-button')) closePopups();
  });
  // The web view's own menu (Back, Reload, Inspect…) is never shown; text
  // fields keep theirs for copy and paste.
  document.addEventListener('contextmenu', (event) => {
    if (!inField(event.target)) event.preventDefault();
  });
  document.addEventListener('kestrune:command-missing', () => updateToolbar());
  addDialog.wireDrop(document.body);
}

// The page's language: the `locale` preference negotiated by the program as
// the notifications' is, else the web view's own languages; its catalogue,
// the direction of its script, and the static texts put in its words.
async function loadLanguage() {
  let setting = 'auto';
  try {
    const prefs = await call('plugin:store|get', { path: 'config.json', key: 'preferences' });
    if (prefs && typeof prefs.locale === 'string' && prefs.locale.trim()) setting = prefs.locale;
  } catch {
    // the desktop's language applies
  }
  let code;
  try {
    code = await call('resolve_ui_locale', { setting });
  } catch {
    code = negotiateLocale(setting === 'auto' ? navigator.languages || [] : [setting], LOCALES);
  }
  if (!LOCALES.includes(code)) code = DEFAULT_LOCALE;
  let catalogue = null;
  if (code !== DEFAULT_LOCALE) {
    try {
      catalogue = (await import(`../locales/${code}.mjs`)).default;
    } catch {
      catalogue = null;
    }
  }
  setCatalogues(catalogue ? code : DEFAULT_LOCALE, catalogue);
  const root = document.documentElement;
  root.lang = catalogue ? code : DEFAULT_LOCALE;
  root.dir = catalogue && isRtl(code) ? 'rtl' : 'ltr';
  translateDom(document);
}

async function start() {
  await loadLanguage();
  list.buildHead();
  loadListSettings();
  wire();
  rebuildView();

  const ipc = window.__KESTRUNE__;
  // Listeners first, then the queues: what arrived before the page is in them.
  // Changes name their task: only that task is read again.
  const changed = (e) => refreshSoon(e.payload && typeof e.payload.gid === 'string' ? [e.payload.gid] : undefined);
  ipc.listen('tasks:changed', changed);
  ipc.listen('aria2-event:download-pause', changed);
  ipc.listen('engine-state-changed', (e) => renderEngine(e.payload));
  ipc.listen('stat:update', (e) => {
    app.stat = e.payload && typeof e.payload === 'object' ? e.payload : null;
    app.lastStat = Date.now();
    // With nothing running the totals are the list's own sums, which the
    // figures do not change: an idle poll costs no walk over a long list.
    if (anyRunning()) renderTotals();
    if (app.stat && app.stat.numActive > 0 && Date.now() - app.lastRefresh >= STAT_POLL_MS) refresh({ poll: true });
  });
  for (const event of ['task-monitor:complete', 'task-monitor:error', 'task-monitor:p2p-download-complete']) {
    ipc.listen(event, (e) => {
      changed(e);
      if (app.page === 'history') history.reload();
    });
  }
  ipc.listen('show-exit-dialog', showExitDialog);
  ipc.listen('port-auto-switched', (e) => settings.portEvent('port-auto-switched', e.payload));
  ipc.listen('port-auto-switch-failed', (e) => settings.portEvent('port-auto-switch-failed', e.payload));
  ipc.listen('http-api-remote-access-refused', (e) => settings.apiRemoteRefused(e.payload));
  ipc.listen('deep-link-open', (e) => externalInputs.offerDeepLinks(e.payload));
  ipc.listen('external-input-open', (e) => externalInputs.offer(e.payload));
  ipc.listen('tray-menu-action', (e) => frontendAction(e.payload));
  notices.listen(ipc);

  // The engine's start and the recorded births are asked for first and run
  // beside the queues below: the first list waits for both, and nothing else does.
  app.birthsLoaded = loadBirths();
  const engineStarted = ensureEngine();

  await notices.start();
  await call('take_pending_deep_links').then((b) => externalInputs.offerDeepLinks(b)).catch(() => undefined);
  await call('take_pending_external_inputs').then((b) => externalInputs.offer(b)).catch(() => undefined);
  await call('take_pending_frontend_actions').then((actions) => {
    for (const a of actions || []) frontendAction(a.action);
  }).catch(() => undefined);

  await app.birthsLoaded;
  await engineStarted;
  document.documentElement.dataset.ready = 'true';
}

// Nothing is asked of the engine before it answers: the page shows "Starting…"
// and the first list follows the engine's state.
async function ensureEngine() {
  try {
    renderEngine(await call('engine_supervisor_state'));
  } catch {
    // the start below answers with a snapshot too
  }
  if (!isEngineRunning(app.engine)) await engineCommand('engine_ensure_running', 'startup');
}

if (!window.__KESTRUNE__) {
  document.body.textContent = 'This page runs inside Kestrune only.';
} else {
  start();
}

// For the desktop tests and diagnostics: the page's own view of its state.
window.__KESTRUNE_PAGE__ = Object.freeze({
  list,
  app,
  refresh,
  selectedTasks,
  settings,
  showPage,
});
