// Kestrune's main window: start-up and wiring. It builds the page's parts
// (the task list, details pane, add dialog, history and settings pages,
// prompts and notices), binds the toolbar, menus and keys to the actions,
// puts the page in the user's language, listens to the program's events and
// starts the engine. It reaches the program only through api.mjs.

import { call, hasBridge, listen } from './api.mjs';
import { $, attempt, openDialog } from './ui.mjs';
import { DEFAULT_LOCALE, isRtl, negotiateLocale, setCatalogues, t, translateDom } from './i18n.mjs';
import { ACTIONS, activate, closePopups, pauseAll, resumeAll, retryRecord, showContextMenu, torrentAdded, updateToolbar } from './actions.mjs';
import { AddDialog } from './add.mjs';
import { Details } from './details.mjs';
import { Notices } from './dialogs.mjs';
import { STAT_POLL_MS, anyRunning, engineCommand, loadBirths, loadListSettings, noteAdded, onSearch, rebuildView, recordBirths, refresh, refreshSoon, renderEngine, renderTotals, saveListSettings, selectedTasks, setSelection, showPage } from './downloads.mjs';
import { isEngineRunning } from './engine.mjs';
import { HistoryPage } from './historypage.mjs';
import { inField, onKeyDown } from './keyboard.mjs';
import { MediaSelectDialog } from './mediaselect.mjs';
import { app, attachParts } from './page.mjs';
import { ExternalInputs, SelectionPrompt } from './prompts.mjs';
import { clickSelect } from './selection.mjs';
import { SettingsPage } from './settings.mjs';
import { LOCALES } from './settingsmodel.mjs';
import { TaskList } from './tasklist.mjs';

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
  if (choice === 'tray') attempt('minimize_to_tray', {}, t('exit.tray'));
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
attachParts({ list, details, addDialog, history, prompts, streams, externalInputs, notices, settings });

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

  // Listeners first, then the queues: what arrived before the page is in them.
  // Changes name their task: only that task is read again.
  const changed = (e) => refreshSoon(e.payload && typeof e.payload.gid === 'string' ? [e.payload.gid] : undefined);
  listen('tasks:changed', changed);
  listen('aria2-event:download-pause', changed);
  listen('engine-state-changed', (e) => renderEngine(e.payload));
  listen('stat:update', (e) => {
    app.stat = e.payload && typeof e.payload === 'object' ? e.payload : null;
    app.lastStat = Date.now();
    // With nothing running the totals are the list's own sums, which the
    // figures do not change: an idle poll costs no walk over a long list.
    if (anyRunning()) renderTotals();
    if (app.stat && app.stat.numActive > 0 && Date.now() - app.lastRefresh >= STAT_POLL_MS) refresh({ poll: true });
  });
  for (const event of ['task-monitor:complete', 'task-monitor:error', 'task-monitor:p2p-download-complete']) {
    listen(event, (e) => {
      changed(e);
      if (app.page === 'history') history.reload();
    });
  }
  listen('show-exit-dialog', showExitDialog);
  listen('port-auto-switched', (e) => settings.portEvent('port-auto-switched', e.payload));
  listen('port-auto-switch-failed', (e) => settings.portEvent('port-auto-switch-failed', e.payload));
  listen('http-api-remote-access-refused', (e) => settings.apiRemoteRefused(e.payload));
  listen('deep-link-open', (e) => externalInputs.offerDeepLinks(e.payload));
  listen('external-input-open', (e) => externalInputs.offer(e.payload));
  listen('tray-menu-action', (e) => frontendAction(e.payload));
  notices.listen();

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

if (!hasBridge()) {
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
