import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clickSelect, moveCursor, pruneSelection, visibleRange } from '../../frontend/js/selection.mjs';
import { engineView, isEngineAnswering } from '../../frontend/js/engine.mjs';
import { errorText, isMissingCommand, isUnsupported } from '../../frontend/js/errors.mjs';
import { historyView, historyFilePath, historyActions, shownName } from '../../frontend/js/history.mjs';

const order = ['a', 'b', 'c', 'd', 'e'];
const sel = (s) => [...s.selected].sort().join('');

test('click, Ctrl+click and Shift+click select as in a file manager', () => {
  let s = clickSelect({}, order, 'b');
  assert.equal(sel(s), 'b');
  s = clickSelect(s, order, 'd', { shift: true });
  assert.equal(sel(s), 'bcd');
  assert.equal(s.anchor, 'b', 'Shift keeps the anchor');
  s = clickSelect(s, order, 'a', { shift: true });
  assert.equal(sel(s), 'ab', 'a new Shift range replaces the old one');
  s = clickSelect(s, order, 'e', { ctrl: true });
  assert.equal(sel(s), 'abe');
  s = clickSelect(s, order, 'a', { ctrl: true });
  assert.equal(sel(s), 'be', 'Ctrl toggles');
  s = clickSelect(s, order, 'c', { shift: true, ctrl: true });
  assert.equal(sel(s), 'abce', 'Ctrl+Shift adds the range from the anchor (the last Ctrl+click, a)');
});

test('arrow keys move the cursor within bounds; Shift extends', () => {
  let s = moveCursor({ selected: new Set() }, order, 1);
  assert.equal(s.cursor, 'a', 'down from nothing starts at the top');
  s = moveCursor(s, order, 100);
  assert.equal(s.cursor, 'e');
  s = moveCursor(s, order, -2, { shift: true });
  assert.equal(sel(s), 'cde');
  assert.deepEqual(moveCursor(s, [], 1), { selected: new Set(), anchor: null, cursor: null });
});

test('a refresh drops vanished rows from the selection', () => {
  const s = pruneSelection({ selected: new Set(['a', 'x']), anchor: 'x', cursor: 'a' }, new Set(['a', 'b']));
  assert.deepEqual([...s.selected], ['a']);
  assert.equal(s.anchor, null);
  assert.equal(s.cursor, 'a');
});

test('only the rows in view (plus overscan) are drawn, even for 10,000 tasks', () => {
  assert.deepEqual(visibleRange(0, 400, 40, 10000, 5), { start: 0, end: 16 });
  assert.deepEqual(visibleRange(40 * 5000, 400, 40, 10000, 5), { start: 4995, end: 5016 });
  assert.deepEqual(visibleRange(40 * 9999, 400, 40, 10000, 5), { start: 9994, end: 10000 });
  assert.deepEqual(visibleRange(-50, 400, 40, 3, 5), { start: 0, end: 3 });
  assert.deepEqual(visibleRange(0, 400, 40, 0), { start: 0, end: 0 });
});

test('engine phases read as plain words, failures with their reason', () => {
  assert.equal(engineView({ phase: 'running' }).word, 'Engine ready');
  for (const phase of ['preparing', 'starting', 'probing', 'initializing', 'stabilizing']) {
    assert.equal(engineView({ phase, attempt: 1 }).word, 'Engine starting…', phase);
  }
  const retry = engineView({ phase: 'recovering', attempt: 2, maxAttempts: 5, failure: { message: 'port busy' } });
  assert.equal(retry.word, 'Engine restarting…');
  assert.match(retry.detail, /attempt 2 of 5.*port busy/);
  const failed = engineView({ phase: 'failed', failure: { stage: 'spawn', message: 'vantoro exited with code 1' } });
  assert.equal(failed.tone, 'bad');
  assert.equal(failed.detail, 'The download engine stopped: vantoro exited with code 1');
  assert.equal(failed.canRestart, true);
  assert.equal(engineView(null).word, 'Engine off');
  assert.equal(engineView({ phase: 'stopping' }).word, 'Engine stopping…');
});

test('the task list can be read once the engine answers, not before and not while it stops', () => {
  const answering = ['running', 'stabilizing'];
  for (const phase of ['stopped', 'preparing', 'starting', 'probing', 'initializing', 'recovering', 'stopping', 'cleaning', 'failed', ...answering]) {
    assert.equal(isEngineAnswering({ phase }), answering.includes(phase), phase);
  }
  assert.equal(isEngineAnswering(null), false);
});

test('command errors read as text; missing commands and unsupported methods are recognised', () => {
  assert.equal(errorText({ Engine: 'nope' }), 'nope');
  assert.equal(errorText({ Aria2: { message: 'deep' } }), 'deep');
  assert.equal(errorText('plain'), 'plain');
  assert.equal(errorText({ a: 1, b: 2 }), '{"a":1,"b":2}');
  assert.equal(isMissingCommand('Command show_item_in_dir not found'), true);
  assert.equal(isMissingCommand('“read_local_file” is not available in this build yet'), true);
  assert.equal(isMissingCommand({ Io: 'Command x not found' }), false);
  assert.equal(isUnsupported({ Aria2: 'aria2.getBtTrackers is unsupported: this engine does not support it' }), true);
  assert.equal(isUnsupported({ Aria2: 'GID not found' }), false);
});

test('history is searched, filtered, sorted and paged; pages clamp to the last one', () => {
  const records = Array.from({ length: 7 }, (_, i) => ({
    id: i + 1, gid: `g${i}`, name: `file ${i}.iso`, uri: `http://host/${i}`, status: i % 3 === 0 ? 'error' : 'complete',
    total_length: 100 * (7 - i), completed_at: `2024-01-0${i + 1} 10:00:00`, meta: null, dir: '/dl',
  }));
  const first = historyView(records, { pageSize: 3 });
  assert.deepEqual(first.rows.map((r) => r.gid), ['g6', 'g5', 'g4'], 'newest first by default');
  assert.equal(first.pages, 3);
  assert.equal(historyView(records, { pageSize: 3, page: 99 }).page, 3);
  assert.deepEqual(historyView(records, { status: 'error' }).rows.map((r) => r.gid).sort(), ['g0', 'g3', 'g6']);
  assert.deepEqual(historyView(records, { query: 'FILE 2' }).rows.map((r) => r.gid), ['g2']);
  assert.deepEqual(historyView(records, { query: 'host/5' }).rows.map((r) => r.gid), ['g5']);
  assert.deepEqual(historyView(records, { sort: 'size', direction: 'asc' }).rows[0].gid, 'g6');
  assert.equal(historyView([], {}).pages, 1);
});

test('a history record names its file from meta, else from folder and name', () => {
  assert.equal(historyFilePath({ dir: '/dl', name: 'a.iso', meta: '{"files":[{"path":"/dl/real.iso","selected":"true"}]}' }), '/dl/real.iso');
  assert.equal(historyFilePath({ dir: '/dl/', name: 'a.iso', meta: 'not json' }), '/dl/a.iso');
  assert.equal(historyFilePath({ dir: '/dl', name: 'album', meta: '{"files":[{"path":"/dl/album/1"},{"path":"/dl/album/2"}]}' }), '/dl/album');
  assert.equal(historyFilePath({ name: 'x' }), '');
});

test('a failed history row offers Retry and opens the folder it was to be saved in', () => {
  const names = (r) => historyActions(r).map((a) => (a.name === 'folder' ? `folder:${a.path}${a.open ? ':open' : ''}` : a.name));
  const rows = [
    [{ status: 'complete', dir: '/dl', name: 'a.iso', uri: 'http://h/a.iso' }, ['open', 'folder:/dl/a.iso', 'remove']],
    [{ status: 'error', dir: '/dl', name: 'b.iso', uri: 'http://h/b.iso' }, ['folder:/dl:open', 'retry', 'remove']],
    [{ status: 'error', dir: '', name: 'c.iso', uri: 'http://h/c.iso' }, ['retry', 'remove']],
    [{ status: 'error', dir: '/dl', name: 'd', uri: '' }, ['folder:/dl:open', 'remove']],
    [{ status: 'removed', dir: '/dl', name: 'e.iso', uri: 'http://h/e.iso' }, ['folder:/dl/e.iso', 'remove']],
  ];
  for (const [record, expected] of rows) assert.deepEqual(names(record), expected, record.name);
});

test('a history record without a name of its own shows its link’s name', () => {
  assert.equal(shownName({ name: 'Unknown', uri: 'http://h/dir/later.bin' }), 'later.bin');
  assert.equal(shownName({ name: 'a.iso', uri: 'http://h/b.iso' }), 'a.iso');
  assert.equal(shownName({ name: 'Unknown', uri: '' }), 'Unknown');
});
