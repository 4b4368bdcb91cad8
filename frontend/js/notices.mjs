// What the back end reports on its own, in words a user understands: the
// power-off countdown, the update dialog's states, the engine's failure with
// its last error lines, torrent file choices that failed, damaged settings
// files and moved ports. Pure functions: the unit tests run them under Node.

import { formatBytes } from './format.mjs';
import { t, tn, formatNumber, currentLocale, DEFAULT_LOCALE } from './i18n.mjs';

// --- power-off ------------------------------------------------------------------
// The back end powers off by itself 70 s after its request when nobody
// answers; the page asks sooner, so its own countdown decides.

export const POWER_OFF_SECONDS = 60;

// Whole seconds left of a countdown of `total` seconds begun at `startedMs`.
export function secondsLeft(startedMs, nowMs, total = POWER_OFF_SECONDS) {
  const elapsed = Math.max(0, nowMs - startedMs);
  return Math.max(0, Math.ceil(total - elapsed / 1000));
}

export function powerOffText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s === 0) return t('power.now');
  return tn('power.countdown', s);
}

// --- update progress -------------------------------------------------------------

// Folds one update-progress payload into {total, downloaded, finished}.
export function foldUpdateProgress(state, payload) {
  const s = { total: 0, downloaded: 0, finished: false, ...(state || {}) };
  const p = payload && typeof payload === 'object' ? payload : {};
  const data = p.data && typeof p.data === 'object' ? p.data : {};
  const count = (v) => (Number.isFinite(v) && v >= 0 ? v : 0);
  if (p.event === 'Started') return { total: count(data.content_length), downloaded: 0, finished: false };
  if (p.event === 'Progress') return { ...s, downloaded: Math.max(s.downloaded, count(data.downloaded)) };
  if (p.event === 'Finished') return { ...s, finished: true };
  return s;
}

// {percent: 0–100 or null when the length is unknown, text}
export function progressView(state) {
  const total = (state && state.total) || 0;
  const downloaded = (state && state.downloaded) || 0;
  if (total <= 0) return { percent: null, text: t('updates.downloaded', { size: formatBytes(downloaded) }) };
  const percent = Math.min(100, Math.floor((downloaded / total) * 100));
  return { percent, text: t('updates.progress', { done: formatBytes(Math.min(downloaded, total)), total: formatBytes(total), percent: formatNumber(percent) }) };
}

// The offer check_for_update answered, for the dialog.
export function offerView(offer) {
  const o = offer && typeof offer === 'object' ? offer : {};
  const version = typeof o.version === 'string' ? o.version : '';
  // "2025-03-01 8:05:00.0 +00:00:00": the calendar date is what a reader wants.
  const day = typeof o.date === 'string' ? (o.date.match(/^\d{4}-\d{2}-\d{2}/) || [''])[0] : '';
  const beta = o.channel === 'beta';
  const parts = [t(beta ? 'updates.availableBeta' : 'updates.available', { version })];
  if (day) parts.push(t('updates.released', { day }));
  const notes = typeof o.body === 'string' ? o.body.trim() : '';
  return { version, text: parts.join(' '), notes };
}

// The update dialog in each of its states: what it says and which buttons it
// offers. `primary` is the forward action, `secondary` always leads out.
export function updateDialogView(u) {
  const s = u || { phase: 'idle' };
  const offer = offerView(s.offer);
  const progress = progressView(s.progress);
  const base = { busy: false, channel: false, notes: '', progress: null, problem: s.problem || '' };
  switch (s.phase) {
    case 'checking':
      return { ...base, busy: true, title: t('updates.checking.title'), text: t('updates.checking.text'), primary: null, secondary: { label: t('updates.close'), action: 'close' } };
    case 'current':
      return { ...base, channel: true, title: t('updates.current.title'), text: t('updates.current.text'), primary: { label: t('updates.checkAgain'), action: 'check' }, secondary: { label: t('updates.close'), action: 'close' } };
    case 'offer':
      return { ...base, title: t('updates.offer.title'), text: offer.text, notes: offer.notes, primary: { label: t('updates.download'), action: 'download' }, secondary: { label: t('updates.later'), action: 'close' } };
    case 'downloading':
      return { ...base, busy: true, title: t('updates.downloading.title', { version: offer.version }), text: t('updates.downloading.text'), progress, primary: null, secondary: { label: t('updates.cancel'), action: 'cancel' } };
    case 'ready':
      return { ...base, title: t('updates.ready.title', { version: offer.version }), text: t('updates.ready.text'), notes: offer.notes, primary: { label: t('updates.install'), action: 'install' }, secondary: { label: t('updates.later'), action: 'close' } };
    case 'installing':
      return { ...base, busy: true, title: t('updates.installing.title', { version: offer.version }), text: t('updates.installing.text'), primary: null, secondary: { label: t('updates.hide'), action: 'close' } };
    case 'installed':
      return { ...base, title: t('updates.installed.title', { version: offer.version }), text: t('updates.installed.text'), primary: { label: t('updates.restart'), action: 'restart' }, secondary: { label: t('updates.later'), action: 'close' } };
    case 'failed':
      // After a failed check, download or install: the problem says which.
      return { ...base, channel: !s.offer, title: s.failedTitle || t('updates.failed.title'), text: '', primary: { label: t('updates.tryAgain'), action: s.retry || 'check' }, secondary: { label: t('updates.close'), action: 'close' } };
    default:
      return { ...base, channel: true, title: t('updates.idle.title'), text: t('updates.idle.text'), primary: { label: t('updates.checkNow'), action: 'check' }, secondary: { label: t('updates.close'), action: 'close' } };
  }
}

// --- engine failure ------------------------------------------------------------------

export const TAIL_LINES = 24;
export const TAIL_LINE_CHARS = 400;

// The engine's last error lines as shown: control characters and terminal
// colour codes removed, blank lines at either end dropped, at most `lines`
// lines (the newest) of at most `chars` characters each.
export function trimStderrTail(tail, { lines = TAIL_LINES, chars = TAIL_LINE_CHARS } = {}) {
  if (!Array.isArray(tail)) return [];
  const clean = tail
    .filter((l) => typeof l === 'string')
    // eslint-disable-next-line no-control-regex
    .map((l) => l.replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, '').replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '').replace(/\t/g, '  ').trimEnd())
    .map((l) => ([...l].length > chars ? `${[...l].slice(0, chars - 1).join('')}…` : l));
  let first = 0;
  let last = clean.length;
  while (first < last && !clean[first].trim()) first += 1;
  while (last > first && !clean[last - 1].trim()) last -= 1;
  return clean.slice(Math.max(first, last - lines), last);
}

// The stages the engine's supervisor names, each with its own title.
const STAGES = new Set(['configuration', 'spawn', 'probe', 'contract', 'initialization', 'stability', 'runtime', 'shutdown', 'recovery']);

// The banner for an engine that gave up, or null when the engine has not failed.
// `key` tells one failure from the next, so a dismissed one stays dismissed.
export function engineFailureView(snapshot) {
  const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
  if (s.phase !== 'failed') return null;
  const f = s.failure && typeof s.failure === 'object' ? s.failure : {};
  const facts = [];
  if (Number.isInteger(f.exitCode)) facts.push(t('notice.engine.exitCode', { code: f.exitCode }));
  if (Number.isInteger(f.signal)) facts.push(t('notice.engine.signal', { signal: f.signal }));
  const message = typeof f.message === 'string' && f.message ? f.message : t('notice.engine.notStarted');
  return {
    key: `engine:${s.operationId ?? ''}:${s.revision ?? ''}`,
    title: STAGES.has(f.stage) ? t(`notice.engine.title.${f.stage}`) : t('notice.engine.title'),
    text: message,
    facts: facts.join(', '),
    tail: trimStderrTail(f.stderrTail),
  };
}

// --- torrent file choice ------------------------------------------------------------------

export function btSelectionView(payload) {
  let reason = '';
  if (typeof payload === 'string') reason = payload;
  else if (payload && typeof payload === 'object') reason = String(payload.message || payload.error || '');
  reason = reason.trim();
  const where = t('notice.bt.where', { details: t('action.details'), files: t('details.tab.files') });
  return {
    key: `bt-selection:${reason}`,
    title: t('notice.bt.title'),
    text: reason ? t('notice.bt.textReason', { reason: reason.replace(/\.$/, ''), where }) : t('notice.bt.text', { where }),
  };
}

// --- damaged settings ------------------------------------------------------------------

const STORES = { 'config.json': 'config', 'system.json': 'system', 'user.json': 'user' };

export function settingsDamagedView(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const file = typeof p.file === 'string' && p.file ? p.file : '';
  const reason = typeof p.reason === 'string' && p.reason ? ` (${p.reason})` : '';
  const unread = t(`notice.settings.text.${STORES[file] || (file ? 'file' : 'unknown')}`, { file, reason });
  const kept = typeof p.backupPath === 'string' && p.backupPath ? ` ${t('notice.settings.kept', { path: p.backupPath })}` : '';
  return {
    key: `settings:${p.backupPath || file || 'A settings file'}`,
    title: t('notice.settings.title'),
    text: `${unread}${kept}`,
    backupPath: typeof p.backupPath === 'string' ? p.backupPath : '',
  };
}

// --- ports -----------------------------------------------------------------------------

const PORT_KINDS = new Set(['rpc', 'extensionApi', 'bt', 'ed2k', 'ed2kUdp']);
const portWord = (kind) => t(`notice.port.kind.${PORT_KINDS.has(kind) ? kind : 'generic'}`);
const validPort = (n) => Number.isInteger(n) && n > 0 && n < 65536;

// "a, b and c" in the locale's words; English keeps its list without the serial comma.
function listOf(items) {
  try {
    return new Intl.ListFormat(currentLocale() === DEFAULT_LOCALE ? 'en-GB' : currentLocale(), { type: 'conjunction' }).format(items);
  } catch {
    return items.join(', ');
  }
}

export function portSwitchedView(payload) {
  const changes = (Array.isArray(payload) ? payload : []).filter((c) => c && validPort(c.oldPort) && validPort(c.newPort));
  if (!changes.length) return null;
  const moves = changes.map((c) => t('notice.port.move', { port: portWord(c.kind), from: c.oldPort, to: c.newPort }));
  const extension = changes.some((c) => c.kind === 'extensionApi') ? ` ${t('notice.port.extensionToo')}` : '';
  return {
    key: `ports:${changes.map((c) => `${c.kind}:${c.newPort}`).join(',')}`,
    title: tn('notice.port.changedTitle', changes.length),
    text: `${tn('notice.port.moved', changes.length, { list: listOf(moves) })}${extension}`,
  };
}

const FAILURE_CAUSES = { disabled: 'notice.port.failed.disabled', noAvailablePort: 'notice.port.failed.noAvailablePort' };

export function portSwitchFailedView(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const number = validPort(p.port) ? p.port : null;
  const port = number === null ? portWord(p.kind) : t('notice.port.numbered', { kind: portWord(p.kind), number });
  const cause = t(FAILURE_CAUSES[p.reason] || 'notice.port.failed.bind', { port });
  const effect = PORT_KINDS.has(p.kind) ? t(`notice.port.effect.${p.kind}`) : '';
  return {
    key: `port-failed:${p.kind}:${p.port}:${p.reason}`,
    title: number === null ? t('notice.port.unavailableAny') : t('notice.port.unavailable', { number }),
    text: `${cause} ${effect} ${t('notice.port.choose')}`.replace(/\s+/g, ' ').trim(),
  };
}
