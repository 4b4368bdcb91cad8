// The history page: finished and failed downloads from the database, with
// search, status filter, sorting, pages, open file or folder, remove and clear.

import { $, el, note, attempt, failureSays, dialogResult } from './ui.mjs';
import { call, isAbsent } from './api.mjs';
import { historyView, historyStatusWord, historyActions, historySizeText, shownName } from './history.mjs';
import { formatTime } from './format.mjs';
import { t, tn, formatNumber } from './i18n.mjs';

const PAGE_SIZE = 50;

export class HistoryPage {
  // `retryRecord(record)` downloads a failed record's link again; true when it did.
  constructor({ retryRecord = async () => false } = {}) {
    this.retryRecord = retryRecord;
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
      note(t('common.failedAbout', { about: t('nav.history'), error: failure.missing ? t('historyPage.none') : failureSays(failure) }), { error: true });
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
    $('history-page-text').textContent = `${t('history.page', { page: formatNumber(view.page), pages: formatNumber(view.pages) })} · ${tn('history.records', view.total)}`;
    $('history-prev').disabled = view.page <= 1;
    $('history-next').disabled = view.page >= view.pages;
    $('history-empty').hidden = view.total > 0;
    $('history-empty').textContent = this.records.length ? t('history.noMatch') : t('history.emptyLong');
    for (const th of document.querySelectorAll('#history-table th[data-sort]')) {
      const on = th.dataset.sort === this.state.sort;
      th.setAttribute('aria-sort', on ? (this.state.direction === 'asc' ? 'ascending' : 'descending') : 'none');
    }
    $('history-rows').replaceChildren(...view.rows.map((r) => this.row(r)));
  }

  row(record) {
    const actions = el('td', { class: 'h-actions' });
    for (const action of historyActions(record)) {
      if (action.name === 'open' && !isAbsent('open_path_normalized')) {
        actions.append(el('button', { type: 'button', class: 'link', title: t('history.open.title', { path: action.path }), onclick: () => attempt('open_path_normalized', { path: action.path }, t('main.about.open', { name: record.name })) }, t('history.open')));
      } else if (action.name === 'folder' && !isAbsent(action.open ? 'open_path_normalized' : 'show_item_in_dir')) {
        actions.append(el('button', { type: 'button', class: 'link', dataset: { action: 'folder' }, title: action.open ? t('history.open.title', { path: action.path }) : t('action.openFolder'), onclick: () => this.reveal(record, action) }, t('history.folder')));
      } else if (action.name === 'retry') {
        actions.append(el('button', { type: 'button', class: 'link', dataset: { action: 'retry' }, title: t('history.retry.title'), onclick: () => this.retry(record) }, t('action.retry')));
      } else if (action.name === 'remove') {
        actions.append(el('button', { type: 'button', class: 'link', title: t('history.remove.title'), onclick: () => this.remove(record) }, t('remove.ok')));
      }
    }
    return el('tr', { dataset: { gid: record.gid, status: record.status } },
      el('td', { class: 'h-name ellipsis', title: record.uri ? `${shownName(record)}\n${record.uri}` : shownName(record) }, shownName(record)),
      el('td', { class: 'h-size num' }, historySizeText(record)),
      el('td', { class: `h-status s-${record.status}` }, historyStatusWord(record.status)),
      el('td', { class: 'h-when' }, formatTime(record.completed_at || record.added_at || record.created_at)),
      actions);
  }

  async retry(record) {
    if (await this.retryRecord(record)) this.reload();
  }

  async reveal(record, { path, open }) {
    try {
      await call(open ? 'open_path_normalized' : 'show_item_in_dir', { path });
    } catch (failure) {
      note(failure.missing ? t('main.folder.cannot') : t('common.failedAbout', { about: t('main.about.folder', { name: record.name }), error: failureSays(failure) }), { error: true });
      if (failure.missing) this.render();
    }
  }

  async remove(record) {
    const ok = await attempt('history_remove_record', { gid: record.gid }, t('historyPage.remove.about', { name: record.name }));
    if (ok === undefined) return;
    note(t('historyPage.removed', { name: record.name }));
    this.reload();
  }

  async clear() {
    const status = this.state.status;
    $('confirm-title').textContent = t('historyPage.clear.title');
    $('confirm-text').textContent = status ? t('historyPage.clear.some', { status: historyStatusWord(status) }) : t('historyPage.clear.all');
    $('confirm-ok').textContent = t('historyPage.clear.ok');
    if ((await dialogResult($('confirm-dialog'))) !== 'ok') return;
    const ok = await attempt('history_clear_records', { status: status || null }, t('historyPage.clear.about'));
    if (ok !== undefined) note(t('historyPage.cleared'));
    this.reload();
  }
}
