// The download list's controller: the engine indicator, the tasks read from
// the program (whole, running or by gid, one read at a time), their order of
// addition, the filter, search and sort of the view, the totals, the
// selection, and the page shown.

import { call, isAbsent } from './api.mjs';
import { $, el, failureSays, note } from './ui.mjs';
import { formatNumber, t, tn } from './i18n.mjs';
import { closePopups, learnLogins, updateToolbar } from './actions.mjs';
import { readCapabilities } from './capabilities.mjs';
import { engineView, isEngineAnswering, isEngineRunning } from './engine.mjs';
import { formatSpeed, toMillis } from './format.mjs';
import { app, details, history, list, notices, prompts, settings, store } from './page.mjs';
import { pruneSelection } from './selection.mjs';
import { FILTERS, ListSummary, filterWord, matchesSearch, placeRows, rowModel, sortRows, stateMatches } from './tasks.mjs';

const POLL_MS = 1000;
// stat:update comes every half second while a download runs; this long
// without one, the page reads the running tasks on its own clock.
const STAT_QUIET_MS = 2500;
// Two stat:update events closer than this ask once.
export const STAT_POLL_MS = 400;
const BUSY_STATES = new Set(['downloading', 'metadata', 'verifying', 'seeding']);
const SETTINGS_KEY = 'kestrune.list';

// --- list settings survive a restart (sort and filter) ----------------------------

export function loadListSettings() {
  try {
    const saved = JSON.parse(localStorage.getItem(SETTINGS_KEY) || '{}');
    if (FILTERS.includes(saved.filter)) app.filter = saved.filter;
    if (saved.sort && typeof saved.sort.key === 'string') app.sort = { key: saved.sort.key, direction: saved.sort.direction === 'desc' ? 'desc' : 'asc' };
  } catch {
    // defaults
  }
}
export function saveListSettings() {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ filter: app.filter, sort: app.sort }));
  } catch {
    // storage is optional
  }
}

// --- engine ------------------------------------------------------------------------

export function renderEngine(snapshot) {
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

export async function engineCommand(cmd, cause) {
  closePopups();
  try {
    renderEngine(await call(cmd, { cause }));
  } catch (failure) {
    note(t('common.failedAbout', { about: t('engine.button.title'), error: failureSays(failure) }), { error: true });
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
export function recordBirths(tasks) {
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

export async function loadBirths() {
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
export const retiring = new Set();

// Whether the row of `gid` is in the view: the view holds every model the
// filter and the search keep, so this asks no walk over it.
function shown(gid) {
  const m = app.modelByGid.get(gid);
  return m !== undefined && inView(m);
}

// The whole view anew: after a whole list, a filter, a search or a sort.
export function rebuildView() {
  app.view = sortRows([...app.modelByGid.values()].filter(inView), app.sort.key, app.sort.direction);
  list.setSort(app.sort);
  showView(null);
}

// The rows of `gids` placed again after they changed, or after whether the
// view keeps them did; `before` as placeRows takes it.
export function placeAgain(gids, before = null) {
  const touched = new Set(gids);
  app.view = placeRows(app.view, touched, app.modelByGid, inView, app.sort.key, app.sort.direction, before);
  showView(touched);
}

// A retried download's new task, by the failed task it replaces: once the new
// one is listed it takes over the old one's part of the selection (if the
// view shows it), and until then the old one stays selected.
export const successors = new Map();
export const SUCCESSOR_WAIT_MS = 10000;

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
export function showView(touched) {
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
export function noteAdded(gids, text) {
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

export function applyChange(change) {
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

export async function refresh({ poll = false, gids = null } = {}) {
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
    if (isEngineRunning(app.engine)) note(t('common.failedAbout', { about: t('main.about.list'), error: failureSays(failure.words ? failure : { text: failure.message || String(failure) }) }), { error: true });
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
export function refreshSoon(gids) {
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

export const anyRunning = () => app.summary.running > 0;

export function renderTotals() {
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

export function selectedTasks() {
  const out = [];
  for (const gid of list.selection.selected) {
    const task = app.tasks.get(gid);
    if (task) out.push(task);
  }
  return out;
}

export function setSelection(selection) {
  list.setSelection(selection);
  if (selection.cursor) list.reveal(selection.cursor);
  renderTotals();
  updateToolbar();
  details.update();
}

// --- search ----------------------------------------------------------------------------------

let searchTimer = null;
export function onSearch() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    app.query = $('search').value.trim();
    rebuildView();
  }, 80);
}

// --- pages -----------------------------------------------------------------------------------

export function showPage(page) {
  app.page = page;
  $('downloads-page').hidden = page !== 'downloads';
  $('history-page').hidden = page !== 'history';
  $('settings-page').hidden = page !== 'settings';
  renderFilters();
  if (page === 'history') history.show();
  if (page === 'settings') settings.show();
}
