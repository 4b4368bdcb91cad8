// The shared command error in words, and the two answers the page acts on:
// a command this build lacks, and an engine method the engine lacks.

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
