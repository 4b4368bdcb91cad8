// Questions the program asks on its own: which files of a torrent to
// download once a magnet's metadata has arrived, and whether to download
// what the browser offered. One dialog at a time; the rest wait in a queue.

import { $, el, note, attempt, dialogResult } from './ui.mjs';
import { call } from './api.mjs';
import { taskName } from './tasks.mjs';
import { formatBytes } from './format.mjs';
import { FileChooser } from './filechooser.mjs';
import { realFiles } from './filetree.mjs';
import { t, tn } from './i18n.mjs';

// Runs dialogs one after another, whoever asks.
let queue = Promise.resolve();
const serial = (fn) => {
  queue = queue.then(fn, fn);
  return queue;
};

export class SelectionPrompt {
  constructor({ refreshSoon }) {
    this.refreshSoon = refreshSoon;
    this.asked = new Set();
    this.chooser = new FileChooser($('select-files'), { progress: false, onChange: () => this.total() });
    $('select-all').addEventListener('click', () => this.chooser.setAll(true));
    $('select-none').addEventListener('click', () => this.chooser.setAll(false));
  }

  total() {
    const { chosen, length } = this.chooser.summary();
    $('select-total').textContent = tn('select.total', chosen, { size: formatBytes(length) });
    $('select-ok').disabled = chosen === 0;
  }

  // Asks once per task that waits for its file choice.
  offer(tasks) {
    for (const task of tasks) {
      if (!task.selectionPrompt || this.asked.has(task.gid)) continue;
      this.asked.add(task.gid);
      serial(() => this.ask(task));
    }
  }

  // A torrent added from a file: it was added paused, and the same dialog
  // chooses its files; it starts after the choice unless `start` is false.
  chooseFor(task, start) {
    this.asked.add(task.gid);
    return serial(() => this.askAdded(task, start));
  }

  // Shows the dialog for `task`; the chosen indices, or null for "Later".
  async choose(task) {
    const files = realFiles(task);
    $('select-name').textContent = taskName(task);
    $('select-name').title = taskName(task);
    this.chooser.show(task, files.map((f) => Number(f.index)));
    this.total();
    const closed = dialogResult($('select-dialog'));
    $('select-ok').focus();
    return (await closed) === 'select' ? this.chooser.indices() : null;
  }

  async ask(task) {
    if (!realFiles(task).length) {
      this.asked.delete(task.gid);
      return;
    }
    const indices = await this.choose(task);
    if (indices) {
      const ok = await attempt('aria2_select_bt_files', { gid: task.gid, indices }, t('prompt.filesOf', { name: taskName(task) }));
      if (ok !== undefined) note(tn('prompt.downloadingFiles', indices.length, { name: taskName(task) }));
      else this.asked.delete(task.gid);
    } else {
      // Closed or "Later": the task waits; its Files tab lets the user choose.
      const ok = await attempt('aria2_defer_bt_selection', { gid: task.gid }, t('prompt.filesOf', { name: taskName(task) }));
      if (ok !== undefined) note(`“${taskName(task)}” waits for its file choice (Details → Files).`);
    }
    this.refreshSoon([task.gid]);
  }

  async askAdded(task, start) {
    const indices = await this.choose(task);
    if (indices) {
      const all = indices.length === realFiles(task).length;
      const chosen = all || (await attempt('aria2_change_option', { gid: task.gid, options: { 'select-file': indices.join(',') } }, t('prompt.filesOf', { name: taskName(task) }))) !== undefined;
      if (chosen && start && (await attempt('aria2_unpause', { gid: task.gid }, t('prompt.start', { name: taskName(task) }))) !== undefined) {
        note(tn('prompt.downloadingFiles', indices.length, { name: taskName(task) }));
      } else if (chosen) note(`“${taskName(task)}”: ${indices.length} file${indices.length === 1 ? '' : 's'} chosen; it waits paused.`);
    } else {
      note(`“${taskName(task)}” waits paused for its file choice (Details → Files).`);
    }
    this.refreshSoon([task.gid]);
  }
}

export class ExternalInputs {
  constructor({ refreshSoon, addDialog }) {
    this.refreshSoon = refreshSoon;
    this.addDialog = addDialog;
    this.waiting = new Set(); // request ids asked or about to be asked
  }

  // Deep links and second launches: into the add dialog, never added unasked.
  offerDeepLinks(batch) {
    const urls = ((batch && batch.urls) || []).filter((u) => typeof u === 'string' && u);
    if (!urls.length) return;
    serial(() => this.addDialog.offer(urls));
  }

  // A download the browser offered: confirm or cancel, one at a time.
  offer(batch) {
    const inputs = (batch && batch.inputs) || [];
    for (const input of inputs) {
      if (!input || typeof input.url !== 'string') continue;
      // The browser sent it again while it waits: one prompt is enough.
      if (input.requestId && this.waiting.has(input.requestId)) continue;
      if (input.requestId) this.waiting.add(input.requestId);
      // Always asked, "silent" included: a download never starts unconfirmed.
      serial(() => this.ask(input).finally(() => this.waiting.delete(input.requestId)));
    }
  }

  async ask(input) {
    $('input-url').textContent = input.url;
    $('input-url').title = input.finalUrl && input.finalUrl !== input.url ? `${input.url}\n→ ${input.finalUrl}` : input.url;
    $('input-name').value = input.filename || '';
    $('input-dir').value = '';
    try {
      const prefs = (await call('plugin:store|get', { path: 'config.json', key: 'preferences' })) || {};
      $('input-dir').value = (prefs.rememberSaveLocation && prefs.lastSaveLocation) || prefs.dir || '';
    } catch {
      // the default folder applies
    }
    const offeredDir = $('input-dir').value;
    const answer = await dialogResult($('input-dialog'));
    if (answer === 'add') {
      // Only what the user changed: the program rebuilds the rest (the
      // browser's session, the file category's folder) from the request.
      const options = {};
      const name = $('input-name').value.trim();
      const dir = $('input-dir').value.trim();
      if (name && name !== input.filename) options.out = name;
      if (dir && dir !== offeredDir.trim()) options.dir = dir;
      await this.add(input, options);
    } else if (input.requestId) {
      const ok = await attempt('cancel_download_request', { id: input.requestId }, t('prompt.browserDownload'));
      if (ok !== undefined) note(t('prompt.notStarted'));
    }
  }

  async add(input, options) {
    const args = { uris: [input.url], options };
    if (input.requestId) args.requestId = input.requestId;
    const gid = await attempt('aria2_add_uri', args, t('prompt.download', { name: input.filename || input.url }));
    if (gid !== undefined) {
      note(t('prompt.added', { name: input.filename || input.url }));
      this.refreshSoon(typeof gid === 'string' ? [gid] : undefined);
    }
  }
}
