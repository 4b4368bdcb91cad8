// What the user does to downloads: every action with the selections it
// applies to (toolbar, context menu and keys), and the operations behind
// them: pause, resume, retry (with a login), open, show in folder, copy
// links, rename and remove.

import { call, isAbsent } from './api.mjs';
import { $, attempt, copyText, dialogResult, el, failureSays, note } from './ui.mjs';
import { formatNumber, t, tn } from './i18n.mjs';
import { SUCCESSOR_WAIT_MS, applyChange, placeAgain, recordBirths, refresh, refreshSoon, retiring, selectedTasks, showView, successors } from './downloads.mjs';
import { realFiles } from './filetree.mjs';
import { app, details, prompts, store, streams } from './page.mjs';
import { keyLabel } from './shortcuts.mjs';
import { REMOVE_BATCH_LIMIT, loginsSent, removeInBatches, rowModel, taskName } from './tasks.mjs';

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
export const ACTIONS = {
  chooseStreams: { label: 'Choose streams…', keys: keyLabel('activate'), command: 'aria2_confirm_media', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'streams', run: (ts) => streams.open(ts[0]) },
  details: { label: 'Details', keys: (ts) => (ACTIONS.chooseStreams.applies(ts) ? null : keyLabel('activate')), applies: (ts) => ts.length === 1, run: () => details.open() },
  pause: { label: 'Pause', keys: keyLabel('togglePause'), applies: (ts) => ts.some((t) => PAUSABLE.has(stateOf(t))), run: (ts) => pauseTasks(ts) },
  resume: { label: 'Resume', keys: keyLabel('togglePause'), applies: (ts) => ts.some((t) => stateOf(t) === 'paused'), run: (ts) => resumeTasks(ts) },
  retry: { label: 'Retry', applies: (ts) => ts.some((t) => stateOf(t) === 'failed' && taskUris(t).length), run: (ts) => retryTasks(ts) },
  retryLogin: { label: 'Retry with a login…', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'failed' && taskUris(ts[0]).some((u) => /^(https?|ftps?):/i.test(u)), run: (ts) => retryWithLogin(ts[0]) },
  finishSharing: { label: 'Stop sharing', applies: (ts) => ts.some((t) => stateOf(t) === 'seeding'), run: (ts) => finishSharing(ts) },
  openFile: { label: 'Open file', command: 'open_path_normalized', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'done' && Boolean(singleFilePath(ts[0])), run: (ts) => openFile(ts[0]) },
  openFolder: { label: 'Show in folder', command: 'show_item_in_dir', applies: (ts) => ts.length === 1 && Boolean(firstPath(ts[0]) || ts[0].dir), run: (ts) => openFolder(ts[0]) },
  copyLink: { label: 'Copy link', applies: (ts) => ts.some((t) => taskUris(t).length || t.infoHash), run: (ts) => copyLinks(ts) },
  rename: { label: 'Rename file…', command: 'rename_completed_file', applies: (ts) => ts.length === 1 && stateOf(ts[0]) === 'done' && !ts[0].bittorrent && Boolean(singleFilePath(ts[0])), run: (ts) => renameTask(ts[0]) },
  remove: { label: 'Remove…', keys: keyLabel('remove'), applies: (ts) => ts.length > 0, run: (ts) => removeTasks(ts) },
};

// Enter or a double click: a download waiting for its streams asks for them,
// any other opens its details.
export function activate() {
  const ts = selectedTasks();
  if (ACTIONS.chooseStreams.applies(ts)) ACTIONS.chooseStreams.run(ts);
  else if (ts.length) details.open();
}

function actionAvailable(name) {
  const action = ACTIONS[name];
  return !(action.command && isAbsent(action.command));
}

export function updateToolbar() {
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
    const ok = await attempt(cmd, { gid: task.gid, ...extra }, t(about, { name: taskName(task) }));
    if (ok !== undefined) done += 1;
  }
  refreshSoon(tasks.map((t) => t.gid));
  return done;
}

async function pauseTasks(tasks) {
  const n = await eachTask(tasks.filter((t) => PAUSABLE.has(stateOf(t))), 'aria2_pause', 'main.about.pause');
  if (n) note(tn('main.paused', n));
}

async function resumeTasks(tasks) {
  const n = await eachTask(tasks.filter((t) => stateOf(t) === 'paused'), 'aria2_unpause', 'main.about.resume');
  if (n) note(tn('main.resumed', n));
}

export async function togglePause() {
  const ts = selectedTasks();
  if (ACTIONS.pause.applies(ts)) await pauseTasks(ts);
  else if (ACTIONS.resume.applies(ts)) await resumeTasks(ts);
}

async function finishSharing(tasks) {
  const n = await eachTask(tasks.filter((t) => stateOf(t) === 'seeding'), 'aria2_finish_sharing', 'main.about.stopSharing');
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
    note(t('main.login.userNeeded'), { error: true });
    return;
  }
  if (web && $('login-save').checked && !isAbsent('http_auth_save')) {
    try {
      await call('http_auth_save', { url: uri, username: user, password });
    } catch (failure) {
      note(t('common.failedAbout', { about: t('main.about.saveLogin'), error: failureSays(failure) }), { error: true });
    }
  }
  $('login-password').value = '';
  await retryTasks([task], web ? { 'http-user': user, 'http-passwd': password } : { 'ftp-user': user, 'ftp-passwd': password });
}

// Whether a download that a server refused for want of a login had one:
// its options tell, read once per task.
export function learnLogins(models) {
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
    const gid = await attempt('aria2_add_uri', { uris, options }, t('main.about.retry', { name: taskName(task) }));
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
    const removed = await attempt('aria2_delete_task', { gid: task.gid, deleteMode: null }, t('main.about.retry', { name: taskName(task) }));
    retiring.delete(task.gid);
    if (removed !== undefined) forget([task.gid]);
    else placeAgain([task.gid]);
    note(t('main.retrying', { name: taskName(task) }));
    refreshSoon([gid]);
  }
}

// A torrent added paused from a file: one with several files asks which to
// download in the dialog a magnet's files are chosen in; one with a single
// file starts at once (unless it was to start paused).
export async function torrentAdded(gid, start) {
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
  if (start && (await attempt('aria2_unpause', { gid }, t('prompt.start', { name: taskName(task) }))) !== undefined) refreshSoon([gid]);
}

// Retry from the history: the failed task itself when the list still has
// it (it is replaced in place), else a new download of the record's link
// into the same folder, named as the server names it.
export async function retryRecord(record) {
  const task = app.tasks.get(record.gid);
  if (task && stateOf(task) === 'failed' && taskUris(task).length) {
    await retryTasks([task]);
    return true;
  }
  if (!record.uri) return false;
  const options = {};
  if (record.dir) options.dir = record.dir;
  const gid = await attempt('aria2_add_uri', { uris: [record.uri], options }, t('main.about.retry', { name: record.name }));
  if (gid === undefined) return false;
  if (typeof gid === 'string') recordBirths([{ gid }]);
  note(t('main.retrying', { name: record.name }));
  refreshSoon(typeof gid === 'string' ? [gid] : undefined);
  return true;
}

async function openFile(task) {
  await attempt('open_path_normalized', { path: singleFilePath(task) }, t('main.about.open', { name: taskName(task) }));
}

async function openFolder(task) {
  const path = firstPath(task) || task.dir;
  try {
    await call('show_item_in_dir', { path });
  } catch (failure) {
    if (failure.missing) {
      note(t('main.folder.cannot'), { error: true });
      updateToolbar();
    } else note(t('common.failedAbout', { about: t('main.about.folder', { name: taskName(task) }), error: failureSays(failure) }), { error: true });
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
    if (!name) message = t('rename.empty');
    else if (name.includes('/') || name === '.' || name === '..') message = t('rename.slash');
    if (!message) {
      try {
        await call('rename_completed_file', { gid: task.gid, name });
        note(t('rename.done', { name }));
        refreshSoon([task.gid]);
        return;
      } catch (failure) {
        message = failure.missing ? t('rename.cannot') : failureSays(failure);
      }
    }
    problem.textContent = message;
    problem.hidden = false;
  }
}

export async function removeTasks(tasks) {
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
    const ok = await attempt('aria2_delete_task', { gid: tasks[0].gid, deleteMode }, t('main.about.remove', { name: taskName(tasks[0]) }));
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

export async function pauseAll() {
  const r = await attempt('aria2_force_pause_all', {}, t('toolbar.pauseAll'));
  if (r !== undefined) note(t('main.pausedAll'));
  refreshSoon();
}

export async function resumeAll() {
  const r = await attempt('aria2_resume_eligible', {}, t('toolbar.resumeAll'));
  if (r && typeof r === 'object') {
    note(r.blocked ? tn('main.resumedBlocked', r.blocked, { resumed: formatNumber(r.resumed) }) : tn('main.resumed', r.resumed), { error: Boolean(r.blocked) });
  }
  refreshSoon();
}

// --- context menu ------------------------------------------------------------------------

const MENU_ORDER = ['chooseStreams', 'details', 'pause', 'resume', 'retry', 'retryLogin', 'finishSharing', '-', 'openFile', 'openFolder', 'copyLink', 'rename', '-', 'remove'];

export function showContextMenu(x, y) {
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

export function closePopups() {
  $('context-menu').hidden = true;
  $('engine-menu').hidden = true;
  $('engine-button').setAttribute('aria-expanded', 'false');
}
