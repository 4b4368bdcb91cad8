// The history page's view of the stored records: search, sort and pages,
// done here over the list `history_get_records` answers.

import { formatBytes, toMillis } from './format.mjs';
import { t } from './i18n.mjs';
import { uriName } from './tasks.mjs';

export const HISTORY_STATUS_WORDS = Object.freeze({
  complete: 'Done', error: 'Failed', removed: 'Removed', unknown: 'Unknown',
});
export const HISTORY_KIND_WORDS = Object.freeze({ uri: 'Link', bt: 'Torrent', ed2k: 'ed2k', media: 'Media' });

export function historyStatusWord(status) {
  const key = HISTORY_STATUS_WORDS[status] ? status : 'unknown';
  return HISTORY_STATUS_WORDS[status] || !status ? t(`history.word.${key}`) : status;
}

// The file path of a record, from its "files" in meta, or dir + name.
export function historyFilePath(record) {
  try {
    const meta = JSON.parse(record.meta || '{}');
    const files = meta && Array.isArray(meta.files) ? meta.files : [];
    const first = files.find((f) => f && typeof f.path === 'string' && f.path);
    if (first && files.length === 1) return first.path;
  } catch {
    // an unreadable meta gives no path from it
  }
  if (record.dir && record.name) return `${String(record.dir).replace(/\/+$/, '')}/${record.name}`;
  return '';
}

// What a history row offers, in order: open the file (a finished one), show
// it in its folder (a failed one opens the folder it was to be saved in),
// retry (a failed one with a link), remove from the history.
export function historyActions(record) {
  const path = historyFilePath(record);
  const failed = record.status === 'error';
  const out = [];
  if (path && record.status === 'complete') out.push({ name: 'open', path });
  if (failed && record.dir) out.push({ name: 'folder', path: record.dir, open: true });
  else if (path || record.dir) out.push({ name: 'folder', path: path || record.dir });
  if (failed && record.uri) out.push({ name: 'retry' });
  out.push({ name: 'remove' });
  return out;
}

// A failed download recorded before its file had a name shows its link's name.
export function shownName(record) {
  const name = String(record.name || '');
  return (!name || name === 'Unknown') && record.uri ? uriName(record.uri) || name : name;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const when = (r) => toMillis(r.completed_at) ?? toMillis(r.added_at) ?? toMillis(r.created_at) ?? 0;

const COMPARE = {
  name: (a, b) => collator.compare(a.name || '', b.name || ''),
  size: (a, b) => (a.total_length || 0) - (b.total_length || 0),
  status: (a, b) => collator.compare(historyStatusWord(a.status), historyStatusWord(b.status)),
  completed: (a, b) => when(a) - when(b),
};

// {rows, total, pages, page}: the records matching `query` (name or URL) and
// `status` ('' for all), sorted, cut to page `page` (from 1) of `pageSize`.
export function historyView(records, { query = '', status = '', sort = 'completed', direction = 'desc', page = 1, pageSize = 50 } = {}) {
  const words = String(query).toLowerCase().split(/\s+/).filter(Boolean);
  const matching = records.filter((r) => {
    // A magnet's metadata step is no download of its own (older versions recorded it).
    if (String(r.name || '').startsWith('[METADATA]')) return false;
    if (status && r.status !== status) return false;
    const hay = `${r.name || ''} ${r.uri || ''}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
  const cmp = COMPARE[sort] || COMPARE.completed;
  const sign = direction === 'asc' ? 1 : -1;
  matching.sort((a, b) => sign * cmp(a, b) || (b.id || 0) - (a.id || 0));
  const size = Math.max(1, pageSize);
  const pages = Math.max(1, Math.ceil(matching.length / size));
  const current = Math.min(Math.max(1, page), pages);
  return { rows: matching.slice((current - 1) * size, current * size), total: matching.length, pages, page: current };
}

export const historySizeText = (r) => (r.total_length ? formatBytes(r.total_length) : '');
