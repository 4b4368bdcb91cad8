import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loginsSent, taskName, taskState, stateWord, errorReason, filterCounts, matchesFilter, matchesSearch, rowModel, diffRows, sortRows, mergeActive, placeRows, modelCounts, totals, stateMatches, ListSummary, SORT_KEYS, STATE_WORDS, REMOVE_BATCH_LIMIT, removeInBatches } from '../../frontend/js/tasks.mjs';

// A task view as the back end sends it (engine numbers are decimal texts).
function task(over = {}) {
  return {
    gid: 'a1', status: 'active', totalLength: '1000', completedLength: '250', downloadSpeed: '100', uploadSpeed: '0',
    dir: '/dl', files: [{ index: '1', path: '/dl/file.iso', length: '1000', completedLength: '250', selected: 'true', uris: [{ uri: 'http://h/file.iso', status: 'used' }] }],
    bittorrent: null, selectionPrompt: false, ...over,
  };
}

test('names come from the torrent, the file, the metadata placeholder, the link, then the gid', () => {
  const rows = [
    [task({ bittorrent: { info: { name: 'Big Torrent' } } }), 'Big Torrent'],
    [task(), 'file.iso'],
    [task({ files: [{ path: '[METADATA]magnet:?xt=urn:btih:abc&dn=Nice%20Name', uris: [] }] }), 'Nice Name'],
    [task({ files: [{ path: '[METADATA]0123abcd', uris: [] }] }), '0123abcd'],
    [task({ files: [{ path: '', uris: [{ uri: 'https://example.com/dir/My%20File.zip?x=1' }] }] }), 'My File.zip'],
    [task({ files: [{ path: '', uris: [{ uri: 'https://example.com/' }] }] }), 'example.com'],
    [task({ files: [{ path: '/dl/Album/01.flac' }, { path: '/dl/Album/02.flac' }] }), 'Album'],
    [task({ files: [] }), 'a1'],
  ];
  for (const [t, expected] of rows) assert.equal(taskName(t), expected);
});

test('engine states become readable words', () => {
  const rows = [
    [{}, 'Downloading'],
    [{ files: [{ path: '[METADATA]x' }] }, 'Fetching metadata…'],
    [{ seeder: 'true' }, 'Seeding'],
    [{ status: 'waiting' }, 'Waiting'],
    [{ status: 'paused' }, 'Paused'],
    [{ status: 'complete' }, 'Done'],
    [{ status: 'error' }, 'Failed'],
    [{ status: 'removed' }, 'Removed'],
    [{ status: 'paused', selectionPrompt: true }, 'Choose files'],
    [{ verifiedLength: '10' }, 'Checking files…'],
  ];
  for (const [over, word] of rows) assert.equal(stateWord(task(over)), word, JSON.stringify(over));
  for (const [over] of rows) assert.doesNotMatch(stateWord(task(over)), /active|complete|error|METADATA/);
});

test('a failed task says why in plain words: no engine message reaches the user', () => {
  assert.equal(errorReason(task()), '');
  const rows = [
    ['3', 'The response status is not successful. status=404', 'The file was not found on the server'],
    ['9', '', 'The disk is full'],
    ['17', 'Write disk cache flush failure index=4', 'The disk is full'],
    ['1', 'Failed to write into the file /d/a, cause: No space left on device', 'The disk is full'],
    ['16', 'Failed to open the file /d/a, cause: Read-only file system', 'The folder /d cannot be written'],
    ['16', 'Failed to make the directory /d, cause: Permission denied', 'The folder /d cannot be written'],
    ['16', 'Download aborted.', 'The folder /d cannot be written'],
    ['18', 'Download aborted.', 'The folder /d cannot be written'],
    ['17', 'Download aborted.', 'The file could not be written'],
    ['1', 'Failed to establish connection, cause: Connection refused', 'The server refused the connection'],
    ['1', 'SSL/TLS handshake failure: unable to get local issuer certificate', 'A secure connection to the server could not be made'],
    ['1', 'Resource not found (the engine told us nothing)', 'The file was not found on the server'],
    ['1', 'something the table has never seen', 'The download failed'],
    ['77', 'odd', 'The download failed'],
    ['19', 'Could not resolve host: example.invalid', 'The server name could not be resolved'],
  ];
  for (const [errorCode, errorMessage, expected] of rows) {
    assert.equal(errorReason(task({ status: 'error', errorCode, errorMessage, dir: '/d' })), expected, errorMessage);
  }
  assert.equal(errorReason(task({ status: 'error' })), 'The download failed');
  assert.equal(errorReason(task({ status: 'error', errorCode: '1', errorMessage: 'Permission denied', dir: '' })), 'The folder cannot be written to');
});

test('filters count each task where it belongs; seeding counts as finished too', () => {
  const tasks = [
    task({ gid: '1' }), task({ gid: '2', status: 'waiting' }), task({ gid: '3', status: 'paused' }),
    task({ gid: '4', status: 'complete' }), task({ gid: '5', status: 'error' }), task({ gid: '6', seeder: 'true' }),
    task({ gid: '7', status: 'paused', selectionPrompt: true }),
  ];
  assert.deepEqual(filterCounts(tasks), { all: 7, active: 1, waiting: 2, paused: 1, finished: 2, failed: 1, seeding: 1 });
  assert.equal(matchesFilter(tasks[5], 'active'), false);
});

test('search matches every word, ignoring case and accents', () => {
  assert.equal(matchesSearch('Ubuntu 24.04 Desktop.iso', 'ubuntu iso'), true);
  assert.equal(matchesSearch('Café Müller.mp3', 'cafe muller'), true);
  assert.equal(matchesSearch('Report.pdf', 'report xls'), false);
  assert.equal(matchesSearch('anything', '   '), true);
});

test('rows keep their place: ties keep the order of addition, and direction flips the order', () => {
  const models = [
    rowModel(task({ gid: 'c', totalLength: '10' }), 3),
    rowModel(task({ gid: 'a', totalLength: '10' }), 1),
    rowModel(task({ gid: 'b', totalLength: '99' }), 2),
  ];
  assert.deepEqual(sortRows(models, 'added').map((m) => m.gid), ['a', 'b', 'c']);
  assert.deepEqual(sortRows(models, 'size', 'asc').map((m) => m.gid), ['a', 'c', 'b']);
  assert.deepEqual(sortRows(models, 'size', 'desc').map((m) => m.gid), ['b', 'a', 'c']);
  // A task that finishes keeps its place in the default order.
  const finished = [rowModel(task({ gid: 'a', status: 'complete' }), 1), models[2], models[0]];
  assert.deepEqual(sortRows(finished, 'added').map((m) => m.gid), ['a', 'b', 'c']);
  // Names sort naturally (2 before 10); an unknown key falls back to addition order.
  const named = [rowModel(task({ gid: 'x', bittorrent: { info: { name: 'part 10' } } }), 1), rowModel(task({ gid: 'y', bittorrent: { info: { name: 'part 2' } } }), 2)];
  assert.deepEqual(sortRows(named, 'name').map((m) => m.gid), ['y', 'x']);
  assert.deepEqual(sortRows(named, 'bogus').map((m) => m.gid), ['x', 'y']);
});

test('time left sorts unknown times last and shows only while downloading', () => {
  const fast = rowModel(task({ gid: 'f', downloadSpeed: '750' }), 1);
  const slow = rowModel(task({ gid: 's', downloadSpeed: '1' }), 2);
  const paused = rowModel(task({ gid: 'p', status: 'paused' }), 3);
  assert.equal(fast.etaText, '1 s');
  assert.equal(paused.etaText, '');
  assert.deepEqual(sortRows([paused, slow, fast], 'eta').map((m) => m.gid), ['f', 's', 'p']);
});

test('the diff names added, removed and changed rows with only the fields that changed', () => {
  const before = [rowModel(task({ gid: 'a' }), 1), rowModel(task({ gid: 'b' }), 2)];
  const after = [
    rowModel(task({ gid: 'a', completedLength: '500' }), 1),
    rowModel(task({ gid: 'c' }), 3),
  ];
  const diff = diffRows(before, after);
  assert.deepEqual(diff.added, ['c']);
  assert.deepEqual(diff.removed, ['b']);
  assert.deepEqual([...diff.changed.keys()], ['a']);
  assert.deepEqual(diff.changed.get('a'), ['doneText', 'progress', 'etaText']);
  assert.equal(diffRows(after, after).changed.size, 0);
});

test('a done task shows full progress even when the engine reports no size', () => {
  const m = rowModel(task({ status: 'complete', totalLength: '0', completedLength: '0', downloadSpeed: '0' }));
  assert.equal(m.progress, 100);
  assert.equal(m.downText, '');
  assert.equal(m.stateKey, 'done');
});

test('a poll of the running tasks merges only while it can tell the whole story', () => {
  const known = () => new Map([
    ['a', task({ gid: 'a' })],
    ['p', task({ gid: 'p', status: 'paused', selectionPrompt: true })],
    ['w', task({ gid: 'w', status: 'waiting' })],
  ]);
  const tasks = known();
  assert.deepEqual(mergeActive(tasks, [task({ gid: 'a', completedLength: '900' }), task({ gid: 'w' })]), ['a', 'w']);
  assert.equal(tasks.get('a').completedLength, '900');
  assert.equal(tasks.get('w').status, 'active', 'a waiting task that started is updated');
  assert.equal(tasks.get('p').selectionPrompt, true, 'tasks not in the poll keep their flags');
  assert.equal(mergeActive(known(), []), null, 'a running task left the list: it finished, failed or paused');
  assert.equal(mergeActive(known(), [task({ gid: 'a' }), task({ gid: 'new' })]), null, 'an unknown task needs the full list');
});

// The page keeps its view, counts and totals row by row as tasks change; after
// every change of the table they must equal what the whole list, filtered and
// sorted anew, says. Names, sizes and speeds repeat so that ties decide places.
test('a view kept row by row equals the whole list filtered and sorted anew', () => {
  const NAMES = ['alpha.iso', 'Alpha.iso', 'beta 2.zip', 'beta 10.zip', 'Café.mp3', 'cafe.mp3', 'delta'];
  const STATUSES = [{ status: 'active' }, { status: 'waiting' }, { status: 'paused' }, { status: 'complete' },
    { status: 'error', errorCode: '3' }, { status: 'active', seeder: 'true' }, { status: 'paused', selectionPrompt: true }];
  const make = (i, over = {}) => task({
    gid: `g${String(i).padStart(3, '0')}`, totalLength: String(1000 * (1 + (i % 4))), completedLength: String((i * 137) % 1000),
    downloadSpeed: String(i % 3 ? 0 : 100 * (1 + (i % 5))), uploadSpeed: String(i % 4 ? 0 : 7),
    files: [{ index: '1', path: `/dl/${NAMES[i % NAMES.length]}`, length: '1000', completedLength: '0', selected: 'true', uris: [] }],
    ...STATUSES[i % STATUSES.length], ...over,
  });
  // Each step: [what it does, gid → new task (null: the task leaves)].
  const steps = [
    ['progress moves', { g001: make(1, { completedLength: '999' }) }],
    ['a download pauses', { g000: make(0, { status: 'paused', downloadSpeed: '0' }) }],
    ['a paused one resumes fast', { g002: make(2, { status: 'active', downloadSpeed: '5000' }) }],
    ['one fails, one finishes', { g003: make(3, { status: 'error', errorCode: '9' }), g007: make(7, { status: 'complete' }) }],
    ['the name changes to a tie', { g004: make(4, { files: [{ index: '1', path: '/dl/alpha.iso', uris: [] }] }) }],
    ['a task leaves', { g005: null }],
    ['two tasks arrive', { g100: make(100), g101: make(101, { status: 'complete' }) }],
    ['the size becomes known', { g006: make(6, { totalLength: '0' }) }],
    ['one leaves, one changes, one arrives', { g010: null, g011: make(11, { status: 'paused' }), g102: make(102, { status: 'active', seeder: 'true' }) }],
    ['speeds drop to nothing', { g000: make(0, { status: 'paused', downloadSpeed: '0', uploadSpeed: '0' }), g012: make(12, { downloadSpeed: '0', uploadSpeed: '0' }) }],
    ['an unknown gid leaves', { zzz: null }],
  ];
  const views = [['all', ''], ['active', ''], ['finished', ''], ['paused', ''], ['all', 'alpha'], ['waiting', 'beta']];
  let checked = 0;
  for (const key of SORT_KEYS) {
    for (const direction of ['asc', 'desc']) {
      for (const [filter, query] of views) {
        const tasks = new Map(Array.from({ length: 30 }, (_, i) => [make(i).gid, make(i)]));
        const added = (gid) => Number.parseInt(gid.slice(1), 10) || 0;
        const keep = (m) => tasks.has(m.gid) && stateMatches(m.stateKey, filter) && matchesSearch(m.name, query);
        const models = new Map([...tasks.values()].map((t) => [t.gid, rowModel(t, added(t.gid))]));
        const summary = new ListSummary(models.values());
        let view = sortRows([...models.values()].filter(keep), key, direction);
        for (const [what, change] of steps) {
          const before = new Map(Object.keys(change).map((gid) => [gid, models.get(gid)]));
          for (const [gid, t] of Object.entries(change)) {
            const model = t && rowModel(t, added(gid));
            summary.replace(models.get(gid), model);
            if (t) {
              tasks.set(gid, t);
              models.set(gid, model);
            } else {
              tasks.delete(gid);
              models.delete(gid);
            }
          }
          view = placeRows(view, new Set(Object.keys(change)), models, keep, key, direction, before);
          const all = [...models.values()];
          const label = `${what}, by ${key} ${direction}, ${filter} “${query}”`;
          assert.deepEqual(view.map((m) => m.gid), sortRows(all.filter(keep), key, direction).map((m) => m.gid), label);
          assert.deepEqual(summary.counts(), modelCounts(all), label);
          assert.deepEqual(summary.totals(), totals(all), label);
          assert.equal(summary.running, all.filter((m) => m.status === 'active').length, label);
          for (const state of Object.keys(STATE_WORDS)) {
            assert.equal(summary.anyIn(new Set([state])), all.some((m) => m.stateKey === state), `${label}: ${state}`);
          }
          checked += 1;
        }
      }
    }
  }
  assert.equal(checked, SORT_KEYS.length * 2 * views.length * steps.length);
});

test('without the models the view was ordered by, placing rows walks the view and agrees', () => {
  const models = new Map([0, 1, 2, 3].map((i) => [`g${i}`, rowModel(task({ gid: `g${i}`, totalLength: String(10 * (4 - i)) }), i + 1)]));
  const view = sortRows([...models.values()], 'size', 'asc');
  const before = new Map([['g3', models.get('g3')]]);
  models.set('g3', rowModel(task({ gid: 'g3', totalLength: '1000' }), 4));
  const gids = new Set(['g3']);
  const walked = placeRows(view, gids, models, () => true, 'size', 'asc');
  const halved = placeRows(view, gids, models, () => true, 'size', 'asc', before);
  assert.deepEqual(walked.map((m) => m.gid), ['g2', 'g1', 'g0', 'g3']);
  assert.deepEqual(halved.map((m) => m.gid), walked.map((m) => m.gid));
  assert.deepEqual(view.map((m) => m.gid), ['g3', 'g2', 'g1', 'g0'], 'the view it was given stays as it was');
});

test('removing more tasks than one call takes goes in batches with one result', async () => {
  const tasks = Array.from({ length: 2500 }, (_, i) => ({ gid: i.toString(16).padStart(16, '0') }));
  const calls = [];
  const invoke = async (cmd, args) => {
    calls.push([cmd, args.tasks.length]);
    assert.ok(args.tasks.length <= REMOVE_BATCH_LIMIT);
    assert.ok(args.tasks.every((t) => t.deleteMode === 'trash'));
    // The second batch fails for one task, the third call fails whole.
    if (calls.length === 2) return { succeeded: [], failed: [{ gid: args.tasks[0].gid, message: 'busy' }] };
    if (calls.length === 3) throw { text: 'The download engine is not reachable' };
    return { succeeded: args.tasks.map((t) => t.gid), failed: [] };
  };
  const progress = [];
  const result = await removeInBatches(invoke, tasks, 'trash', (done, total) => progress.push([done, total]));
  assert.deepEqual(calls, [['aria2_batch_delete_tasks', 1000], ['aria2_batch_delete_tasks', 1000], ['aria2_batch_delete_tasks', 500]]);
  assert.deepEqual(progress, [[0, 2500], [1000, 2500], [2000, 2500], [2500, 2500]]);
  assert.equal(result.failed.length, 501);
  assert.deepEqual(result.failed[0], { gid: tasks[1000].gid, message: 'busy' });
  assert.equal(result.failed[1].message, 'The download engine is not reachable');
  assert.equal(result.failed[500].gid, tasks[2499].gid);

  const few = await removeInBatches(async () => ({ failed: [] }), tasks.slice(0, 3), null);
  assert.deepEqual(few, { failed: [] });
});

test('only a running task shows a speed: a paused or stopped one keeps none of its last figures', () => {
  for (const [status, down, up] of [['active', 100, 7], ['paused', 0, 0], ['waiting', 0, 0], ['complete', 0, 0], ['error', 0, 0]]) {
    const m = rowModel(task({ status, downloadSpeed: '100', uploadSpeed: '7' }));
    assert.deepEqual([m.down, m.up, m.downText === '', m.upText === ''], [down, up, down === 0, up === 0], status);
  }
  const summary = new ListSummary([rowModel(task({ status: 'paused', downloadSpeed: '5000' })), rowModel(task({ gid: 'b' }))]);
  assert.deepEqual(summary.totals(), { down: 100, up: 0 });
});

test('a 401 says a login is needed, unless one was sent and refused', () => {
  const failed = task({ gid: 'l1', status: 'error', errorCode: '24', errorMessage: '' });
  assert.equal(errorReason(failed), 'The server needs a user name and password');
  loginsSent.set('l1', true);
  assert.equal(errorReason(failed), 'The server refused the user name and password');
  loginsSent.delete('l1');
});
