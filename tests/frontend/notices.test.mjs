import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  POWER_OFF_SECONDS, secondsLeft, powerOffText, foldUpdateProgress, progressView, offerView, updateDialogView,
  trimStderrTail, engineFailureView, btSelectionView, settingsDamagedView, portSwitchedView, portSwitchFailedView,
} from '../../frontend/js/notices.mjs';

test('the power-off countdown counts whole seconds down to zero and never below', () => {
  assert.ok(POWER_OFF_SECONDS < 70, 'the page decides before the back end powers off on its own');
  const start = 1_000_000;
  for (const [elapsed, left] of [[0, 60], [1, 60], [999, 60], [1000, 59], [59_001, 1], [60_000, 0], [500_000, 0], [-5000, 60]]) {
    assert.equal(secondsLeft(start, start + elapsed), left, `after ${elapsed} ms`);
  }
  assert.equal(powerOffText(60), 'All downloads are done. The computer powers off in 60 seconds.');
  assert.equal(powerOffText(1), 'All downloads are done. The computer powers off in 1 second.');
  assert.equal(powerOffText(0), 'All downloads are done. The computer is powering off now.');
  assert.equal(powerOffText('x'), powerOffText(0));
});

test('update progress folds the events into a percent, or bytes when no length was announced', () => {
  let s = foldUpdateProgress(undefined, { event: 'Started', data: { content_length: 300 } });
  s = foldUpdateProgress(s, { event: 'Progress', data: { chunk_length: 100, downloaded: 100 } });
  assert.deepEqual(progressView(s), { percent: 33, text: '100 B of 300 B (33%)' });
  s = foldUpdateProgress(s, { event: 'Progress', data: { chunk_length: 200, downloaded: 300 } });
  s = foldUpdateProgress(s, { event: 'Finished' });
  assert.equal(s.finished, true);
  assert.deepEqual(progressView(s), { percent: 100, text: '300 B of 300 B (100%)' });

  // No length: no percent, the bytes count up.
  let u = foldUpdateProgress({}, { event: 'Started', data: { content_length: 0 } });
  u = foldUpdateProgress(u, { event: 'Progress', data: { chunk_length: 2048, downloaded: 2048 } });
  assert.deepEqual(progressView(u), { percent: null, text: '2.0 KiB downloaded' });

  // A server that sends more than it announced never shows more than 100 %;
  // an event out of order or malformed never moves the count back.
  let o = foldUpdateProgress({}, { event: 'Started', data: { content_length: 100 } });
  o = foldUpdateProgress(o, { event: 'Progress', data: { downloaded: 150 } });
  assert.equal(progressView(o).percent, 100);
  assert.equal(progressView(o).text, '100 B of 100 B (100%)');
  for (const bad of [null, 'x', { event: 'Progress', data: { downloaded: -5 } }, { event: 'Progress', data: { downloaded: 10 } }, { event: 'Unknown' }]) {
    assert.equal(foldUpdateProgress(o, bad).downloaded, 150, JSON.stringify(bad));
  }
});

test('an offer shows its version, beta channel, release day and notes', () => {
  assert.deepEqual(offerView({ version: '2.1.0', body: '  Faster lists.\n', date: '2025-03-01 8:05:00.0 +00:00:00', channel: 'stable', requestedChannel: 'beta' }),
    { version: '2.1.0', text: 'Version 2.1.0 is available. Released 2025-03-01.', notes: 'Faster lists.' });
  assert.deepEqual(offerView({ version: '2.2.0-beta.1', body: null, date: null, channel: 'beta' }),
    { version: '2.2.0-beta.1', text: 'Version 2.2.0-beta.1 (beta) is available.', notes: '' });
});

test('every state of the update dialog has a way out', () => {
  const offer = { version: '2.1.0', body: 'Notes', channel: 'stable' };
  const rows = [
    [{ phase: 'idle' }, 'check', 'close'],
    [{ phase: 'checking' }, null, 'close'],
    [{ phase: 'current' }, 'check', 'close'],
    [{ phase: 'offer', offer }, 'download', 'close'],
    [{ phase: 'downloading', offer, progress: { total: 10, downloaded: 5 } }, null, 'cancel'],
    [{ phase: 'ready', offer }, 'install', 'close'],
    [{ phase: 'installing', offer }, null, 'close'],
    [{ phase: 'installed', offer }, 'restart', 'close'],
    [{ phase: 'failed', offer, retry: 'install', problem: 'Update installation failed: disk full' }, 'install', 'close'],
  ];
  for (const [state, primary, secondary] of rows) {
    const v = updateDialogView(state);
    assert.equal(v.primary ? v.primary.action : null, primary, state.phase);
    assert.equal(v.secondary ? v.secondary.action : null, secondary, state.phase);
    assert.ok(v.title, state.phase);
  }
  assert.equal(updateDialogView({ phase: 'downloading', offer, progress: { total: 10, downloaded: 5 } }).progress.percent, 50);
  assert.equal(updateDialogView({ phase: 'offer', offer }).notes, 'Notes');
  assert.equal(updateDialogView({ phase: 'failed', problem: 'Kestrune update signing is not configured' }).problem, 'Kestrune update signing is not configured');
  // The channel choice is offered only before an offer exists.
  assert.equal(updateDialogView({ phase: 'failed' }).channel, true);
  assert.equal(updateDialogView({ phase: 'failed', offer }).channel, false);
});

test('the stderr tail keeps the newest lines, cleaned and cut to a readable width', () => {
  const lines = Array.from({ length: 30 }, (_, i) => `line ${i}`);
  assert.deepEqual(trimStderrTail(lines), lines.slice(6));
  assert.deepEqual(trimStderrTail(lines, { lines: 2 }), ['line 28', 'line 29']);
  assert.deepEqual(trimStderrTail(['', '  ', '\x1b[31mERROR\x1b[0m bad\tvalue\r', 'bell\x07 here', 42, null, '   ', '']),
    ['ERROR bad  value', 'bell here']);
  const long = trimStderrTail(['é'.repeat(500)], { chars: 10 })[0];
  assert.equal([...long].length, 10);
  assert.ok(long.endsWith('…'));
  for (const none of [undefined, null, 'text', {}]) assert.deepEqual(trimStderrTail(none), []);
  // Blank lines inside the tail stay: they separate the engine's messages.
  assert.deepEqual(trimStderrTail(['a', '', 'b']), ['a', '', 'b']);
});

test('an engine that gave up becomes a failure view with its stage, exit and tail; other phases none', () => {
  const snapshot = {
    phase: 'failed', revision: 7, operationId: 3,
    failure: { stage: 'spawn', message: 'Engine exited with code 28', retryable: false, exitCode: 28, signal: null, stderrTail: ['', 'Exception: option max-tries: must be a number', ''] },
  };
  assert.deepEqual(engineFailureView(snapshot), {
    key: 'engine:3:7',
    title: 'The download engine stopped while it was launched',
    text: 'Engine exited with code 28',
    facts: 'exit code 28',
    tail: ['Exception: option max-tries: must be a number'],
  });
  const bare = engineFailureView({ phase: 'failed', failure: null });
  assert.equal(bare.title, 'The download engine stopped');
  assert.equal(bare.text, 'It could not be started.');
  assert.deepEqual(bare.tail, []);
  assert.equal(engineFailureView({ phase: 'failed', failure: { stage: 'runtime', signal: 9 } }).facts, 'signal 9');
  for (const phase of ['running', 'starting', 'recovering', 'stopped']) assert.equal(engineFailureView({ phase, failure: snapshot.failure }), null, phase);
  assert.equal(engineFailureView(null), null);
});

test('reports from the back end read as sentences, whatever their payload holds', () => {
  assert.equal(btSelectionView('Task is not awaiting file selection.').text,
    'Kestrune could not start the files of a torrent: Task is not awaiting file selection. It waits for your choice in Details → Files.');
  assert.equal(btSelectionView({ message: 'Engine error: gone' }).text.includes('Engine error: gone'), true);
  assert.equal(btSelectionView(null).text, 'Kestrune could not start the files of a torrent. It waits for your choice in Details → Files.');

  const damaged = settingsDamagedView({ file: 'config.json', backupPath: '/d/config.json.damaged-20260102T030405Z', reason: 'not valid JSON' });
  assert.equal(damaged.text, 'Your preferences (config.json) could not be read (not valid JSON), so Kestrune started with the defaults. The damaged file was kept as /d/config.json.damaged-20260102T030405Z.');
  assert.equal(damaged.key, 'settings:/d/config.json.damaged-20260102T030405Z');
  assert.equal(settingsDamagedView({}).text, 'A settings file could not be read, so Kestrune started with the defaults.');

  assert.equal(portSwitchedView([{ kind: 'bt', oldPort: 29120, newPort: 29000 }]).text,
    'Another program was using a port Kestrune needs, so it moved the BitTorrent port from 29120 to 29000. The settings were updated.');
  const two = portSwitchedView([{ kind: 'rpc', oldPort: 29100, newPort: 29001 }, { kind: 'extensionApi', oldPort: 29110, newPort: 29002 }]);
  assert.equal(two.title, 'Ports were changed');
  assert.match(two.text, /the download engine control port from 29100 to 29001 and the browser extension port from 29110 to 29002\./);
  assert.match(two.text, /Set the new port in the browser extension too\.$/);
  for (const empty of [[], null, [{ kind: 'bt', oldPort: 'x', newPort: 1 }]]) assert.equal(portSwitchedView(empty), null);

  const failures = [
    [{ kind: 'extensionApi', port: 29110, reason: 'bindFailed', source: 'startup' }, 'Kestrune could not listen on the browser extension port 29110. The browser extension cannot reach Kestrune. Choose another port in the settings.'],
    [{ kind: 'bt', port: 29120, reason: 'disabled', source: 'startup' }, 'Another program is using the BitTorrent port 29120, and automatic port changes are turned off. Other BitTorrent peers may not reach Kestrune. Choose another port in the settings.'],
    [{ kind: 'rpc', port: 29100, reason: 'noAvailablePort', source: 'startup' }, 'Another program is using the download engine control port 29100, and no free port was left in the range set for automatic changes. The download engine may not start. Choose another port in the settings.'],
    [{ kind: 'odd', reason: 'odd' }, 'Kestrune could not listen on the port. Choose another port in the settings.'],
  ];
  for (const [payload, text] of failures) assert.equal(portSwitchFailedView(payload).text, text, JSON.stringify(payload));
  assert.equal(portSwitchFailedView(failures[0][0]).title, 'Port 29110 is not available');
});
