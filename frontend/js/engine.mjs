// The engine's life-cycle snapshot in words a user understands.

import { t, formatNumber } from './i18n.mjs';

const BUSY = new Set(['preparing', 'starting', 'probing', 'initializing', 'stabilizing', 'recovering']);
const STOPPING = new Set(['stopping', 'cleaning']);

// {tone: 'ok'|'busy'|'off'|'bad', word, detail, canStart, canRestart}
export function engineView(snapshot) {
  const s = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const phase = s.phase || 'stopped';
  const failure = s.failure && typeof s.failure === 'object' ? s.failure : null;
  const reason = failure && failure.message ? String(failure.message) : '';
  if (phase === 'running') {
    return { tone: 'ok', word: t('engine.ready'), detail: t('engine.ready.detail'), canStart: false, canRestart: true };
  }
  if (BUSY.has(phase)) {
    const attempt = Number(s.attempt) || 0;
    const retry = phase === 'recovering' || attempt > 1;
    const word = retry ? t('engine.restarting') : t('engine.starting');
    let detail = retry ? t('engine.restarting.detail', { attempt: formatNumber(attempt), max: formatNumber(s.maxAttempts || 5) })
                       : t('engine.starting.detail');
    if (retry && reason) detail += ` ${t('engine.lastProblem', { why: reason })}`;
    return { tone: 'busy', word, detail, canStart: false, canRestart: false };
  }
  if (STOPPING.has(phase)) {
    return { tone: 'busy', word: t('engine.stopping'), detail: t('engine.stopping.detail'), canStart: false, canRestart: false };
  }
  if (phase === 'failed') {
    return {
      tone: 'bad',
      word: t('engine.stopped'),
      detail: t('engine.stopped.detail', { why: reason || t('engine.stopped.noStart') }),
      canStart: true,
      canRestart: true,
    };
  }
  return { tone: 'off', word: t('engine.off'), detail: t('engine.off.detail'), canStart: true, canRestart: false };
}

export const isEngineRunning = (snapshot) => Boolean(snapshot && snapshot.phase === 'running');

// The engine answers and the program's services run on it: from the
// stabilizing phase on, which only confirms over a second or so that the
// engine stays up, the task list can be read.
export const isEngineAnswering = (snapshot) => Boolean(snapshot && (snapshot.phase === 'running' || snapshot.phase === 'stabilizing'));
