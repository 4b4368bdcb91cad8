// The shared command error in words, and the two answers the page acts on:
// a command this build lacks, and an engine method the engine lacks.

import { t } from './i18n.mjs';

// "Command x not found" (the dispatcher) or "… is not available" (a facility
// whose back end is not built).
export function isMissingCommand(error) {
  return typeof error === 'string' && (/^Command \S+ not found$/.test(error) || /is not available/.test(error));
}

// The error object is {"Kind": "text"} (or {"Kind": {"message": …}}).
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object') {
    const entries = Object.entries(error);
    if (entries.length === 1) {
      const [, detail] = entries[0];
      if (typeof detail === 'string') return detail;
      if (detail && typeof detail.message === 'string') return detail.message;
    }
    return JSON.stringify(error);
  }
  return String(error);
}

// The engine refused a method it does not implement.
export function isUnsupported(error) {
  return /unsupported|does not support|not supported/i.test(errorText(error));
}

// --- the back end's failures in the user's language ----------------------------
// The back end words its failures in English for its logs. The page shows a
// failure it knows in the user's language: by the engine's error kind, the
// system's error number ("(os error 13)") or the fixed text of a refusal.
// Anything else keeps the back end's own words, which still say what failed.

const EXACT = new Map([
  ['Engine is not running', 'engine.off.detail'],
  ['Engine not running', 'engine.off.detail'],
  ['Enter a filename without a path or reserved characters', 'error.be.filenameRefused'],
  ['Download history is not ready yet', 'error.be.historyNotReady'],
  ['Finish the task before renaming its file', 'error.be.finishFirst'],
  ['Database is unavailable', 'error.be.database'],
  ['Unsupported download URL', 'error.be.unsupportedUrl'],
  ['Path is empty', 'error.be.pathEmpty'],
]);

const OS_ERRORS = new Map([
  [1, 'error.os.denied'],
  [2, 'error.os.noEntry'],
  [13, 'error.os.denied'],
  [17, 'error.os.exists'],
  [20, 'error.os.noEntry'],
  [28, 'error.message.diskFull'],
  [30, 'error.os.readOnly'],
  [36, 'error.os.nameTooLong'],
  [122, 'error.message.diskFull'],
]);

// The catalogue id of a failure the page knows, or '' for one it does not.
export function failureId(error) {
  const text = errorText(error);
  if (EXACT.has(text)) return EXACT.get(text);
  const kind = error && typeof error === 'object' && !Array.isArray(error) ? Object.keys(error)[0] : '';
  const detail = kind ? error[kind] : null;
  if (kind === 'Rpc' && detail && detail.data && detail.data.kind === 'unsupported') return 'error.be.unsupported';
  if (kind === 'Rpc' && /^GID [0-9a-f]+ is not found$/i.test(text)) return 'error.be.taskGone';
  if (kind === 'Aria2' && /^error sending request for url /.test(text)) return 'error.be.engineUnreachable';
  const os = /\(os error (\d+)\)\s*$/.exec(text);
  if (os && OS_ERRORS.has(Number(os[1]))) return OS_ERRORS.get(Number(os[1]));
  if (/^Not allowed to (open|write) /.test(text)) return 'error.be.notAllowed';
  return '';
}

// The failure in words for the user: the catalogue's when the page knows it.
export function failureWords(error) {
  const id = failureId(error);
  return id ? t(id) : errorText(error);
}
