// The history page: finished and failed downloads from the database, with
// search, status filter, sorting, pages, open file or folder, remove and clear.

import { $, el, note, call, attempt, isAbsent, dialogResult } from './ui.mjs';
import { historyView, historyStatusWord, historyFilePath, historySizeText } from './history.mjs';
import { formatTime } from './format.mjs';

const PAGE_SIZE = 50;

export class HistoryPage {
  constructor() {
    this.records = [];
    this.state = { query: '', status: '', sort: 'completed', direction: 'desc', page: 1, pageSize: PAGE_SIZE };
    this.loaded = false;
    $('history-search').addEventListener('input', () => {
      this.state.query = $('history-search').value.trim();
      this.state.page = 1;
      this.render();
    });
    $('history-status').addEventListener('change', () => {
      this.state.status = $('history-status').value;
      this.state.page = 1;
      this.render();
    });
    $('history-prev').addEventListener('click', () => this.go(-1));
    $('history-next').addEventListener('click', () => this.go(1));
    $('history-clear').addEventListener('click', () => this.clear());
    for (const th of document.querySelectorAll('#history-table th[data-sort]')) {
      th.querySelector('button').addEventListener('click', () => {
        const key = th.dataset.sort;
        this.state.direction = this.state.sort === key && this.state.direction === 'asc' ? 'desc' : this.state.sort === key ? 'asc' : key === 'name' ? 'asc' : 'desc';
        this.state.sort = key;
        this.render();
      });
    }
  }

  show() {
    this.reload();
  }

  async reload() {
    try {
      this.records = (await call('history_get_records', {})) || [];
    } catch (failure) {
      this.records = [];
      note(`History: ${failure.missing ? 'this build has no history yet.' : failure.text}`, { error: true });
    }
    this.render();
  }

  go(delta) {
    this.state.page += delta;
    this.render();
  }

  render() {
    const view = historyView(this.records, this.state);
    this.state.page = view.page;
    $('history-page-text').textContent = `Page ${view.page} of ${view.pages} · ${view.total} record${view.total === 1 ? '' : 's'}`;
    $('history-prev').disabled = view.page <= 1;
    $('history-next').disabled = view.page >= view.pages;
    $('history-empty').hidden = view.total > 0;
    $('history-empty').textContent = this.records.length ? 'No record matches.' : 'Nothing in the history yet. Finished downloads appear here.';
    for (const th of document.querySelectorAll('#history-table th[data-sort]')) {
      const on = th.dataset.sort === this.state.sort;
      th.setAttribute('aria-sort', on ? (this.state.direction === 'asc' ? 'ascending' : 'descending') : 'none');
    }
    $('history-rows').replaceChildren(...view.rows.map((r) => this.row(r)));
  }

  row(record) {
    const path = historyFilePath(record);
    const actions = el('td', { class: 'h-actions' });
    if (path && record.status === 'complete' && !isAbsent('open_path_normalized')) {
      actions.append(el('button', { type: 'button', class: 'link', title: `Open ${path}`, onclick: () => attempt('open_path_normalized', { path }, `Open “${record.name}”`) }, 'Open'));
    }
    if ((path || record.dir) && !isAbsent('show_item_in_dir')) {
      actions.append(el('button', { type: 'button', class: 'link', title: 'Show in folder', onclick: () => this.reveal(record, path || record.dir) }, 'Folder'));
    }
    actions.append(el('button', { type: 'button', class: 'link', title: 'Remove from the history', onclick: () => this.remove(record) }, 'Remove'));
    return el('tr', { dataset: { gid: record.gid, status: record.status } },
      el('td', { class: 'h-name ellipsis', title: record.uri ? `${record.name}\n${record.uri}` : record.name }, record.name),
      el('td', { class: 'h-size num' }, historySizeText(record)),
      el('td', { class: `h-status s-${record.status}` }, historyStatusWord(record.status)),
      el('td', { class: 'h-when' }, formatTime(record.completed_at || record.added_at || record.created_at)),
      actions);
  }

  async reveal(record, path) {
    try {
      await call('show_item_in_dir', { path });
    } catch (failure) {
      note(`Show in folder: ${failure.missing ? 'this build cannot open the file manager yet.' : failure.text}`, { error: true });
      if (failure.missing) this.render();
    }
  }

  async remove(record) {
    const ok = await attempt('history_remove_record', { gid: record.gid }, `Remove “${record.name}” from the history`);
    if (ok === undefined) return;
    note(`Removed “${record.name}” from the history.`);
    this.reload();
  }

  async clear() {
    const status = this.state.status;
    $('confirm-title').textContent = 'Clear the history?';
    $('confirm-text').textContent = status ? `Every record shown as “${historyStatusWord(status)}” is removed from the history. Files stay on disk.` : 'Every record is removed from the history. Files stay on disk.';
    $('confirm-ok').textContent = 'Clear';
    if ((await dialogResult($('confirm-dialog'))) !== 'ok') return;
    const ok = await attempt('history_clear_records', { status: status || null }, 'Clear history');
    if (ok !== undefined) note('History cleared.');
    this.reload();
  }
}
