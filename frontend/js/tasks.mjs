// What the task list shows of an engine task: its name, a readable state,
// the error reason, filters with counts, search, sorting and the diff of two
// refreshes. Pure functions over the task views the back end sends.

import { num, formatBytes, formatSpeed, formatEta, formatDoneOfTotal, percent, formatTime, formatShortTime } from './format.mjs';
import { awaitsMediaSelection } from './media.mjs';
import { t } from './i18n.mjs';

const METADATA_PREFIX = '[METADATA]';

function basename(path) {
  const parts = String(path).split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

function decodeSafely(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The name a magnet link announces with dn=, if any.
export function magnetName(uri) {
  const match = /^magnet:\?(.*)$/i.exec(String(uri || ''));
  if (!match) return '';
  for (const part of match[1].split('&')) {
    const [key, value = ''] = part.split('=');
    if (key === 'dn' && value) return decodeSafely(value.replace(/\+/g, ' '));
  }
  return '';
}

// The last path segment of a URL, decoded; the host when the path is empty.
export function uriName(uri) {
  const text = String(uri || '');
  if (/^magnet:/i.test(text)) return magnetName(text);
  try {
    const url = new URL(text);
    if (url.protocol === 'ed2k:') {
      const fields = text.split('|');
      return fields[1] === 'file' && fields[2] ? decodeSafely(fields[2]) : '';
    }
    return decodeSafely(basename(url.pathname)) || url.host;
  } catch {
    return basename(text);
  }
}

function firstUri(task) {
  for (const file of task.files || []) {
    for (const u of file.uris || []) if (u && u.uri) return u.uri;
  }
  return '';
}

// True while a magnet link's metadata is being fetched.
export function isMetadataTask(task) {
  const first = (task.files || [])[0];
  return Boolean(first && String(first.path || '').startsWith(METADATA_PREFIX));
}

export function taskName(task) {
  const bt = task.bittorrent;
  if (bt && bt.info && bt.info.name) return bt.info.name;
  const first = (task.files || [])[0];
  if (first && first.path) {
    const path = String(first.path);
    if (path.startsWith(METADATA_PREFIX)) {
      const rest = path.slice(METADATA_PREFIX.length);
      return magnetName(rest) || rest || task.gid;
    }
    // A multi-file task names its top directory inside the download directory.
    const dir = String(task.dir || '').replace(/\/+$/, '');
    if ((task.files || []).length > 1 && dir && path.startsWith(`${dir}/`)) {
      return path.slice(dir.length + 1).split('/')[0];
    }
    return basename(path);
  }
  return uriName(firstUri(task)) || task.gid || '';
}

export const STATE_WORDS = Object.freeze({
  metadata: 'Fetching metadata…',
  choosing: 'Choose files',
  streams: 'Choose streams',
  downloading: 'Downloading',
  seeding: 'Seeding',
  verifying: 'Checking files…',
  waiting: 'Waiting',
  paused: 'Paused',
  done: 'Done',
  failed: 'Failed',
  removed: 'Removed',
});

// One of the keys of STATE_WORDS.
export function taskState(task) {
  if (task.selectionPrompt) return 'choosing';
  // A captured stream waits for its tracks; a stopped task is judged by its status.
  if (awaitsMediaSelection(task) && !['error', 'complete', 'removed'].includes(task.status)) return 'streams';
  switch (task.status) {
    case 'active':
      if (isMetadataTask(task)) return 'metadata';
      if (task.seeder === 'true') return 'seeding';
      if (num(task.verifiedLength) > 0 || task.verifyIntegrityPending === 'true') return 'verifying';
      return 'downloading';
    case 'waiting':
      return isMetadataTask(task) ? 'metadata' : 'waiting';
    case 'paused':
      return 'paused';
    case 'complete':
      return 'done';
    case 'error':
      return 'failed';
    case 'removed':
      return 'removed';
    default:
      return 'waiting';
  }
}

// STATE_WORDS are the English words; the shown ones come from the catalogue.
export const stateWordOf = (key) => t(`state.${key}`);
export const stateWord = (task) => stateWordOf(taskState(task));
export const filterWord = (filter) => t(`filter.${filter}`);

// The engine's error codes in words (its exit-status table).
const ERROR_CODES = Object.freeze({
  1: 'An unknown error occurred',
  2: 'The connection timed out',
  3: 'The file was not found on the server',
  4: 'The file was not found on any of its sources',
  5: 'The download was too slow and was stopped',
  6: 'A network problem occurred',
  8: 'The server does not support resuming',
  9: 'There is not enough disk space',
  11: 'The same file is already being downloaded',
  12: 'The same torrent is already being downloaded',
  13: 'The file already exists',
  14: 'The file could not be renamed',
  15: 'The existing file could not be opened',
  16: 'The file could not be created',
  17: 'The file could not be written',
  18: 'The directory could not be created',
  19: 'The server name could not be resolved',
  21: 'The FTP server refused a command',
  22: 'The server sent an unexpected answer',
  23: 'There were too many redirects',
  24: 'The server needs a user name and password',
  25: 'The torrent file could not be read',
  26: 'The torrent file is damaged',
  27: 'The magnet link is not valid',
  28: 'An option was not accepted',
  29: 'The server is busy',
  32: 'The checksum did not match',
});

// Why a failed task failed, in words: the engine's message, prefixed by the
// meaning of its code when the message does not already say it.
// Whether a login went with a task (gid → true or false), where the page
// knows it: a refusal reads differently from a login that was never sent.
export const loginsSent = new Map();

export function errorReason(task) {
  if (task.status !== 'error') return '';
  const message = String(task.errorMessage || '').trim();
  const code = Number(task.errorCode);
  const disk = diskReason(code, message, task.dir);
  if (disk) return disk;
  const meaning = code === 24 && loginsSent.get(task.gid) === true ? t('error.loginRefused') : ERROR_CODES[code] ? t(`error.code.${code}`) : '';
  const plain = plainEngineMessage(message);
  if (plain && (!meaning || code === 1)) return plain;
  if (meaning && code !== 1) return meaning;
  return t('error.failed');
}

// A full disk or a folder that cannot be written, whatever the code says: the
// engine reports a full disk as a cache flush failure (code 9 or a file write
// code), a folder it may not write into as a file or folder it could not
// create ("Download aborted.") or in the system's own words.
function diskReason(code, message, dir) {
  if (code === 9 || /no space left|not enough disk space|disk cache flush failure|disk is full/i.test(message)) return t('error.message.diskFull');
  const otherCause = plainEngineMessage(message) !== '';
  if (/read-only file system|permission denied|access denied|cannot be written/i.test(message) || ((code === 16 || code === 18) && !otherCause)) {
    const folder = String(dir || '').trim();
    return folder ? t('error.message.folderReadOnly', { dir: folder }) : t('error.message.permission');
  }
  return '';
}

// The engine's own messages (system and library texts) in the words a user
// reads; a message none of these fits is left to the code's meaning.
const ENGINE_MESSAGES = [
  [/connection refused/i, 'error.message.refused'],
  [/timed? ?out/i, 'error.message.timeout'],
  [/could not resolve|name or service not known|no address associated|temporary failure in name resolution|name resolution/i, 'error.message.resolve'],
  [/network is unreachable|no route to host|host is unreachable/i, 'error.message.unreachable'],
  [/connection reset|connection closed|eof|end of file|broken pipe/i, 'error.message.closed'],
  [/ssl|tls|certificate|handshake/i, 'error.message.tls'],
  [/no space left/i, 'error.message.space'],
  [/permission denied|access denied/i, 'error.message.permission'],
  [/\b404\b|not found/i, 'error.message.notFound'],
  [/\b401\b|authori[sz]ation/i, 'error.message.login'],
  [/\b403\b|forbidden/i, 'error.message.forbidden'],
  [/\b5\d\d\b/, 'error.message.server'],
];

export function plainEngineMessage(message) {
  for (const [pattern, id] of ENGINE_MESSAGES) if (pattern.test(message)) return t(id);
  return '';
}

// --- filters --------------------------------------------------------------------

export const FILTERS = Object.freeze(['all', 'active', 'waiting', 'paused', 'finished', 'failed', 'seeding']);
export const FILTER_WORDS = Object.freeze({
  all: 'All', active: 'Active', waiting: 'Waiting', paused: 'Paused', finished: 'Finished', failed: 'Failed', seeding: 'Seeding',
});

export function matchesFilter(task, filter) {
  return stateMatches(taskState(task), filter);
}

// Whether a row in this state (a key of STATE_WORDS) belongs under the filter.
export function stateMatches(state, filter) {
  switch (filter) {
    case 'active': return state === 'downloading' || state === 'metadata' || state === 'verifying';
    case 'waiting': return state === 'waiting' || state === 'choosing' || state === 'streams';
    case 'paused': return state === 'paused';
    case 'finished': return state === 'done' || state === 'seeding';
    case 'failed': return state === 'failed';
    case 'seeding': return state === 'seeding';
    default: return true;
  }
}

export function filterCounts(tasks) {
  const counts = Object.fromEntries(FILTERS.map((f) => [f, 0]));
  for (const task of tasks) {
    for (const f of FILTERS) if (matchesFilter(task, f)) counts[f] += 1;
  }
  return counts;
}

// The same counts from row models, whose state is already worked out.
export function modelCounts(models) {
  const byState = new Map();
  for (const m of models) byState.set(m.stateKey, (byState.get(m.stateKey) || 0) + 1);
  return stateCounts(byState);
}

function stateCounts(byState) {
  const counts = Object.fromEntries(FILTERS.map((f) => [f, 0]));
  for (const [state, n] of byState) {
    for (const f of FILTERS) if (stateMatches(state, f)) counts[f] += n;
  }
  return counts;
}

// What the filters, the status bar and the toolbar say of the whole list
// (counts per state, the speed sums, how many tasks run), kept up to date
// row by row: a change of one task costs the same with ten tasks or 10,000.
// Speeds are whole bytes per second, so the sums stay exact.
export class ListSummary {
  constructor(models = []) {
    this.byState = new Map();
    this.down = 0;
    this.up = 0;
    this.running = 0;
    for (const m of models) this.add(m);
  }

  add(m) {
    this.byState.set(m.stateKey, (this.byState.get(m.stateKey) || 0) + 1);
    this.down += m.down;
    this.up += m.up;
    if (m.status === 'active') this.running += 1;
  }

  remove(m) {
    const left = (this.byState.get(m.stateKey) || 0) - 1;
    if (left > 0) this.byState.set(m.stateKey, left);
    else this.byState.delete(m.stateKey);
    this.down -= m.down;
    this.up -= m.up;
    if (m.status === 'active') this.running -= 1;
  }

  // The row `before` became `after`; either may be absent (a row that came or went).
  replace(before, after) {
    if (before) this.remove(before);
    if (after) this.add(after);
  }

  counts() {
    return stateCounts(this.byState);
  }

  totals() {
    return { down: this.down, up: this.up };
  }

  // Whether some row is in one of these states (keys of STATE_WORDS).
  anyIn(states) {
    for (const state of this.byState.keys()) if (states.has(state)) return true;
    return false;
  }
}

// Every word of the query must appear in the name (case and accents ignored).
export function matchesSearch(name, query) {
  const fold = (s) => String(s).normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  const words = fold(query).split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const hay = fold(name);
  return words.every((w) => hay.includes(w));
}

// --- rows -----------------------------------------------------------------------

// The display model of one row; `added` is when the list first saw the task
// (or its recorded birth), which keeps the default order stable.
export function rowModel(task, added = 0) {
  const total = num(task.totalLength);
  const done = num(task.completedLength);
  // A paused or stopped task's last figures are the engine's memory, not a speed.
  const moving = task.status === 'active';
  const down = moving ? num(task.downloadSpeed) : 0;
  const up = moving ? num(task.uploadSpeed) : 0;
  const key = taskState(task);
  const running = key === 'downloading' || key === 'metadata';
  return {
    gid: task.gid,
    status: task.status,
    name: taskName(task),
    stateKey: key,
    state: stateWordOf(key),
    error: errorReason(task),
    size: total,
    sizeText: total > 0 ? formatBytes(total) : '',
    done,
    doneText: done > 0 ? formatBytes(done) : '',
    doneOfTotal: formatDoneOfTotal(done, total),
    progress: key === 'done' || key === 'seeding' ? 100 : percent(done, total),
    down,
    downText: down > 0 ? formatSpeed(down) : '',
    up,
    upText: up > 0 ? formatSpeed(up) : '',
    eta: running && down > 0 && total > done ? (total - done) / down : Infinity,
    etaText: running ? formatEta(total - done, down) : '',
    added,
    addedText: added ? formatShortTime(added) : '',
    addedTitle: added ? formatTime(added) : '',
  };
}

// The fields a row shows; a refresh touches only those that changed.
export const ROW_FIELDS = Object.freeze(['name', 'sizeText', 'doneText', 'progress', 'downText', 'upText', 'etaText', 'state', 'error', 'addedText', 'addedTitle']);

// What changed between two lists of row models, keyed by gid.
export function diffRows(previous, next) {
  const before = new Map(previous.map((r) => [r.gid, r]));
  const seen = new Set();
  const added = [];
  const changed = new Map();
  for (const row of next) {
    seen.add(row.gid);
    const old = before.get(row.gid);
    if (!old) {
      added.push(row.gid);
      continue;
    }
    const fields = ROW_FIELDS.filter((f) => old[f] !== row[f]);
    if (fields.length) changed.set(row.gid, fields);
  }
  const removed = previous.filter((r) => !seen.has(r.gid)).map((r) => r.gid);
  return { added, removed, changed };
}

// --- sorting --------------------------------------------------------------------

export const SORT_KEYS = Object.freeze(['name', 'size', 'done', 'progress', 'down', 'up', 'eta', 'state', 'added']);

const STATE_ORDER = ['choosing', 'streams', 'metadata', 'downloading', 'verifying', 'seeding', 'waiting', 'paused', 'failed', 'done', 'removed'];
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function compareBy(key) {
  switch (key) {
    case 'name': return (a, b) => collator.compare(a.name, b.name);
    case 'state': return (a, b) => STATE_ORDER.indexOf(a.stateKey) - STATE_ORDER.indexOf(b.stateKey);
    case 'eta': return (a, b) => (a.eta === b.eta ? 0 : a.eta < b.eta ? -1 : 1);
    default: return (a, b) => (a[key] || 0) - (b[key] || 0);
  }
}

function rowOrder(key, direction) {
  const primary = compareBy(SORT_KEYS.includes(key) ? key : 'added');
  const sign = direction === 'desc' ? -1 : 1;
  return (a, b) => sign * primary(a, b) || (a.added - b.added) || (a.gid < b.gid ? -1 : a.gid > b.gid ? 1 : 0);
}

// Sorted copy; ties keep the order of addition, then the gid, so rows never
// swap places between two refreshes with equal values.
export function sortRows(rows, key = 'added', direction = 'asc') {
  return [...rows].sort(rowOrder(key, direction));
}

// The sorted view after a few rows changed, without sorting it all again:
// the rows of `gids` leave it, and those of them that `keep` still wants come
// back (from `models`, gid → model) at their place in the order. The result
// equals filtering and sorting the whole list anew. With `before` (gid → the
// model each row had when the view was ordered), a row that leaves is found
// by halving instead of by a walk over the whole view.
export function placeRows(view, gids, models, keep, key = 'added', direction = 'asc', before = null) {
  const order = rowOrder(key, direction);
  const at = (list, m) => {
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (order(list[mid], m) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  let out;
  if (before) {
    out = view.slice();
    for (const gid of gids) {
      const old = before.get(gid);
      if (!old) continue;
      const i = at(out, old);
      if (i < out.length && out[i].gid === gid) out.splice(i, 1);
    }
  } else out = view.filter((m) => !gids.has(m.gid));
  const back = [];
  for (const gid of gids) {
    const m = models.get(gid);
    if (m && keep(m)) back.push(m);
  }
  back.sort(order);
  for (const m of back) out.splice(at(out, m), 0, m);
  return out;
}

// Totals for the status bar.
export function totals(rows) {
  let down = 0;
  let up = 0;
  for (const r of rows) {
    down += r.down;
    up += r.up;
  }
  return { down, up };
}

// A torrent that waits for its choice of files: only a task list tells whether
// the user is to be asked (the file-choice prompt).
export function isSelectionPending(task) {
  if (task.status !== 'waiting' && task.status !== 'paused') return false;
  const state = task.bittorrent && task.bittorrent.fileSelectionState;
  return state === 'awaiting' || state === 'ready';
}

// A magnet's finished metadata task is bookkeeping: the task it was followed
// by is the download the user sees.
export function isBookkeeping(task) {
  return task.status === 'complete' && isMetadataTask(task) && Array.isArray(task.followedBy) && task.followedBy.length > 0;
}

// Merges a list of the running tasks into the known ones (gid → task).
// Answers the gids it updated, or null when only a full list can tell what
// happened: a task that ran has left the running list (finished, failed,
// paused or removed), or a running task is not known yet.
export function mergeActive(known, active) {
  const seen = new Set(active.map((t) => t.gid));
  for (const [gid, task] of known) {
    if (task.status === 'active' && !seen.has(gid)) return null;
  }
  if (active.some((t) => !known.has(t.gid))) return null;
  for (const task of active) {
    // The running list carries no file-choice flag; the full list's stays.
    known.set(task.gid, { ...task, selectionPrompt: Boolean(known.get(task.gid).selectionPrompt) });
  }
  return active.map((t) => t.gid);
}

// The most task IDs one batch removal takes (the back end refuses more).
export const REMOVE_BATCH_LIMIT = 1000;

// Removes `tasks` in batches the back end accepts, one after the other,
// telling `progress(done, total)` before each batch and at the end. Resolves
// to one result for all of them: the {gid, message} of every task that could
// not be removed (a batch whose call failed counts all its tasks, with the
// call's text).
export async function removeInBatches(invoke, tasks, deleteMode, progress = () => {}) {
  const failed = [];
  for (let start = 0; start < tasks.length; start += REMOVE_BATCH_LIMIT) {
    const batch = tasks.slice(start, start + REMOVE_BATCH_LIMIT);
    progress(start, tasks.length);
    try {
      const result = await invoke('aria2_batch_delete_tasks', { tasks: batch.map((t) => ({ gid: t.gid, deleteMode })) });
      for (const f of (result && Array.isArray(result.failed) ? result.failed : [])) {
        failed.push(f && typeof f === 'object' ? { gid: f.gid, message: f.message || '' } : { gid: f, message: '' });
      }
    } catch (failure) {
      const message = failure && typeof failure.words === 'string' ? failure.words : failure && failure.text ? failure.text : String(failure);
      for (const t of batch) failed.push({ gid: t.gid, message });
    }
  }
  progress(tasks.length, tasks.length);
  return { failed };
}
