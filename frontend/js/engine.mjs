// The engine's life-cycle snapshot in words a user understands.

const BUSY = new Set(['preparing', 'starting', 'probing', 'initializing', 'stabilizing', 'recovering']);
const STOPPING = new Set(['stopping', 'cleaning']);

// {tone: 'ok'|'busy'|'off'|'bad', word, detail, canStart, canRestart}
export function engineView(snapshot) {
  const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const phase = s.phase || 'stopped';
  const failure = s.failure && typeof s.failure === 'object' ? s.failure : null;
  const reason = failure && failure.message ? String(failure.message) : '';
  if (phase === 'running') {
    return { tone: 'ok', word: 'Engine ready', detail: 'The download engine is running.', canStart: false, canRestart: true };
  }
  if (BUSY.has(phase)) {
    const attempt = Number(s.attempt) || 0;
    const retry = phase === 'recovering' || attempt > 1;
    const word = retry ? 'Engine restarting…' : 'Engine starting…';
    let detail = retry ? `The download engine is starting again (attempt ${attempt} of ${s.maxAttempts || 5}).`
                       : 'The download engine is starting.';
    if (retry && reason) detail += ` Last problem: ${reason}`;
    return { tone: 'busy', word, detail, canStart: false, canRestart: false };
  }
  if (STOPPING.has(phase)) {
    return { tone: 'busy', word: 'Engine stopping…', detail: 'The download engine is stopping.', canStart: false, canRestart: false };
  }
  if (phase === 'failed') {
    return {
      tone: 'bad',
      word: 'Engine stopped',
      detail: `The download engine stopped: ${reason || 'it could not be started.'}`,
      canStart: true,
      canRestart: true,
    };
  }
  return { tone: 'off', word: 'Engine off', detail: 'The download engine is not running.', canStart: true, canRestart: false };
}

export const isEngineRunning = (snapshot) => Boolean(snapshot && snapshot.phase === 'running');

// The engine answers and the program's services run on it: from the
// stabilizing phase on, which only confirms over a second or so that the
// engine stays up, the task list can be read.
export const isEngineAnswering = (snapshot) => Boolean(snapshot && (snapshot.phase === 'running' || snapshot.phase === 'stabilizing'));
