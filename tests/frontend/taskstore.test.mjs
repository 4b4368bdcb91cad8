import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TaskStore, ITEM_LIMIT } from '../../frontend/js/taskstore.mjs';
import { rowModel, sortRows, placeRows, modelCounts, filterCounts, stateMatches, matchesSearch } from '../../frontend/js/tasks.mjs';

// An engine of task views behind the page's list commands, as the back end
// answers them: "all" every task, "active" the running, waiting and paused
// ones with the file-choice flag, the running list without it, and single
// tasks by gid (hidden ones too, without the flag); "waiting" and "stopped"
// the first `limit` of theirs. Every call is recorded.
class Engine {
  constructor(tasks) {
    this.tasks = new Map(tasks.map((t) => [t.gid, t]));
    this.hidden = new Set();
    this.prompt = new Set();
    this.calls = [];
  }

  view(t, flags) {
    return { ...t, selectionPrompt: flags && this.prompt.has(t.gid), selectionManaged: false };
  }

  listed() {
    return [...this.tasks.values()].filter((t) => !this.hidden.has(t.gid));
  }

  call = async (cmd, args = {}) => {
    this.calls.push(args.type ? `${cmd}:${args.type}` : args.gid ? `${cmd}:${args.gid}` : cmd);
    switch (cmd) {
      case 'aria2_fetch_task_list':
        if (args.type === 'all') return this.listed().map((t) => this.view(t, true));
        if (args.type === 'active') return this.listed().filter((t) => ['active', 'waiting', 'paused'].includes(t.status)).map((t) => this.view(t, true));
        if (args.type === 'waiting') return this.listed().filter((t) => ['waiting', 'paused'].includes(t.status)).slice(0, args.limit).map((t) => this.view(t, true));
        if (args.type === 'stopped') return this.listed().filter((t) => ['complete', 'error', 'removed'].includes(t.status)).slice(0, args.limit).map((t) => this.view(t, true));
        break;
      case 'aria2_fetch_active_task_list':
        return this.listed().filter((t) => t.status === 'active').map((t) => this.view(t, false));
      case 'aria2_fetch_task_item': {
        const t = this.tasks.get(args.gid);
        if (!t) throw { text: `GID ${args.gid} is not found` };
        return this.view(t, false);
      }
      default:
        break;
    }
    throw { text: `unexpected ${cmd}` };
  };
}

const task = (gid, status, over = {}) => ({
  gid, status, totalLength: '1000', completedLength: status === 'complete' ? '1000' : '100', downloadSpeed: status === 'active' ? '50' : '0', uploadSpeed: '0',
  dir: '/d', files: [{ index: '1', path: `/d/${gid}.bin`, length: '1000', completedLength: '0', selected: 'true', uris: [] }], ...over,
});

async function loaded(tasks) {
  const engine = new Engine(tasks);
  const store = new TaskStore(engine.call);
  assert.equal((await store.full()).full, true);
  engine.calls = [];
  return { engine, store };
}

const sorted = (set) => [...set].sort();

test('an announced change of a known task reads that task alone and keeps the list flags', async () => {
  const many = Array.from({ length: 500 }, (_, i) => task(`g${i}`, 'complete'));
  const { engine, store } = await loaded([...many, task('p1', 'paused')]);
  store.tasks.get('p1').selectionManaged = true;
  engine.tasks.get('p1').status = 'waiting';
  const change = await store.changed(['p1', 'p1']);
  assert.deepEqual(engine.calls, ['aria2_fetch_task_item:p1']);
  assert.deepEqual({ full: change.full, updated: sorted(change.updated), removed: sorted(change.removed) }, { full: false, updated: ['p1'], removed: [] });
  assert.equal(store.tasks.get('p1').status, 'waiting');
  assert.equal(store.tasks.get('p1').selectionManaged, true, 'a single read does not know the media set');
});

test('a new task is found among the live tasks, a hidden one stays out, and a new finished one needs the whole list', async () => {
  const { engine, store } = await loaded([task('a', 'complete'), task('b', 'paused')]);
  engine.tasks.set('n', task('n', 'active'));
  engine.tasks.set('h', task('h', 'active'));
  engine.hidden.add('h');
  let change = await store.changed(['n']);
  assert.deepEqual(engine.calls, ['aria2_fetch_task_list:active']);
  assert.equal(change.full, false);
  assert.ok(change.updated.has('n'));
  assert.equal(store.tasks.has('h'), false);

  // Finished before the page asked: not live, so the whole list tells.
  engine.calls = [];
  engine.tasks.set('q', task('q', 'complete'));
  change = await store.changed(['q']);
  assert.deepEqual(engine.calls, ['aria2_fetch_task_list:active', 'aria2_fetch_task_list:all']);
  assert.equal(change.full, true);
  assert.ok(store.tasks.has('q'));
  assert.equal(store.tasks.has('h'), false);
});

test('a torrent that waits for its file choice is read from a list, which carries the prompt flag', async () => {
  const { engine, store } = await loaded([task('t', 'active')]);
  engine.tasks.set('t', task('t', 'paused', { bittorrent: { fileSelectionState: 'awaiting', info: { name: 'album' } } }));
  engine.prompt.add('t');
  const change = await store.changed(['t']);
  assert.deepEqual(engine.calls, ['aria2_fetch_task_item:t', 'aria2_fetch_task_list:active']);
  assert.ok(change.updated.has('t'));
  assert.equal(store.tasks.get('t').selectionPrompt, true);
});

test('the running tasks are merged; one that left them is read by its gid, one the engine lost brings the whole list', async () => {
  const { engine, store } = await loaded([task('r1', 'active'), task('r2', 'active'), task('w', 'waiting'), task('d', 'complete')]);
  store.tasks.get('r1').selectionPrompt = true;
  engine.tasks.get('r1').completedLength = '700';
  engine.tasks.get('r2').status = 'complete';
  let change = await store.running();
  assert.deepEqual(engine.calls, ['aria2_fetch_active_task_list', 'aria2_fetch_task_item:r2']);
  assert.deepEqual(sorted(change.updated), ['r1', 'r2']);
  assert.equal(store.tasks.get('r1').completedLength, '700');
  assert.equal(store.tasks.get('r1').selectionPrompt, true, 'the running list has no file-choice flag of its own');
  assert.equal(store.tasks.get('r2').status, 'complete');

  engine.calls = [];
  engine.tasks.delete('r1');
  change = await store.running();
  assert.deepEqual(engine.calls, ['aria2_fetch_active_task_list', 'aria2_fetch_task_item:r1', 'aria2_fetch_task_list:all']);
  assert.equal(change.full, true);
  assert.equal(store.tasks.has('r1'), false);
});

test('a live task that left the live list is read again: finished it stays, still live (now hidden) it goes', async () => {
  const { engine, store } = await loaded([task('a', 'waiting'), task('b', 'paused'), task('c', 'complete')]);
  engine.tasks.get('a').status = 'error';
  engine.hidden.add('b');
  engine.tasks.set('n', task('n', 'waiting'));
  const change = await store.changed(['n']);
  assert.deepEqual(engine.calls.slice(0, 1), ['aria2_fetch_task_list:active']);
  assert.deepEqual(sorted(engine.calls.slice(1)), ['aria2_fetch_task_item:a', 'aria2_fetch_task_item:b']);
  assert.deepEqual(sorted(change.updated), ['a', 'n']);
  assert.deepEqual(sorted(change.removed), ['b']);
  assert.equal(store.tasks.get('a').status, 'error');
});

test('many announced tasks at once are one whole list; a finished magnet metadata task leaves for its follower', async () => {
  const { engine, store } = await loaded([task('m', 'active', { files: [{ path: '[METADATA]abc', uris: [] }] })]);
  const gids = Array.from({ length: ITEM_LIMIT + 1 }, (_, i) => `x${i}`);
  assert.equal((await store.changed(gids)).full, true);

  engine.calls = [];
  engine.tasks.set('m', { ...engine.tasks.get('m'), status: 'complete', followedBy: ['f'] });
  engine.tasks.set('f', task('f', 'paused', { bittorrent: { fileSelectionState: 'awaiting' } }));
  engine.prompt.add('f');
  const change = await store.changed(['m']);
  assert.deepEqual(engine.calls, ['aria2_fetch_task_item:m', 'aria2_fetch_task_list:active']);
  assert.deepEqual(sorted(change.removed), ['m']);
  assert.ok(change.updated.has('f'));
  assert.equal(store.tasks.get('f').selectionPrompt, true);
  assert.equal(store.tasks.has('m'), false);

  assert.deepEqual(sorted(store.forget(['f', 'zz']).removed), ['f']);
  assert.equal(store.tasks.size, 0);
});

test('a list asked before a removal does not bring the removed task back; one asked after is trusted', async () => {
  const { engine, store } = await loaded([task('a', 'error'), task('b', 'complete'), task('c', 'active')]);
  // The engine answers at once; the answers reach the store only when let through.
  const call = engine.call;
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  store.call = async (cmd, args) => {
    const answer = await call(cmd, args);
    await gate;
    return answer;
  };
  const whole = store.full();
  const running = store.running();
  const item = store.items(['a']);
  engine.tasks.delete('a');
  engine.tasks.delete('c');
  assert.deepEqual(sorted([...store.forget(['a', 'c']).removed]), ['a', 'c']);
  release();
  await whole;
  assert.deepEqual(sorted(store.tasks.keys()), ['b']);
  assert.deepEqual(sorted((await running).updated), []);
  assert.equal(await item, null, 'a forgotten task read by its gid is not there');
  assert.deepEqual(sorted(store.tasks.keys()), ['b']);

  store.call = call;
  engine.tasks.set('a', task('a', 'waiting'));
  await store.full();
  assert.deepEqual(sorted(store.tasks.keys()), ['a', 'b']);
  assert.equal(store.gone.size, 0, 'nothing older than the forgetting is out any more');
});

test('the first page reads a screenful of each list, whatever the length, and leaves the copy alone', async () => {
  const many = [];
  for (let i = 0; i < 3000; i += 1) many.push(task(`s${i}`, i % 50 === 7 ? 'error' : 'complete'));
  for (let i = 0; i < 1000; i += 1) many.push(task(`w${i}`, i % 2 ? 'waiting' : 'paused'));
  const metadata = task('m', 'complete', { bittorrent: {}, followedBy: ['r1'], files: [{ index: '1', path: '[METADATA]abc', length: '0', completedLength: '0', selected: 'true', uris: [] }] });
  const engine = new Engine([metadata, task('r1', 'active'), task('r2', 'active'), ...many]);
  const store = new TaskStore(engine.call);
  const first = await store.firstPage(12.5);
  assert.deepEqual(engine.calls, ['aria2_fetch_active_task_list', 'aria2_fetch_task_list:waiting', 'aria2_fetch_task_list:stopped']);
  assert.equal(first.more, true);
  const gids = first.tasks.map((t) => t.gid);
  // The metadata task is the first of the 13 stopped ones read.
  assert.equal(gids.length, 2 + 13 + 12, 'every running task, and the first 13 waiting and stopped ones');
  assert.deepEqual(gids.slice(0, 4), ['r1', 'r2', 'w0', 'w1']);
  assert.ok(!gids.includes('m'), 'a finished metadata task gives way to its follower');
  assert.equal(new Set(gids).size, gids.length);
  assert.equal(store.tasks.size, 0, 'only the whole list fills the copy');

  // A read that fails gives no first page; an empty engine an empty one.
  const failing = new TaskStore(async (cmd) => {
    if (cmd === 'aria2_fetch_active_task_list') throw { text: 'engine gone' };
    return [];
  });
  assert.equal(await failing.firstPage(10), null);
  assert.deepEqual(await new TaskStore(new Engine([]).call).firstPage(10), { tasks: [], more: false });
  // Lists shorter than the read are whole: nothing more to come.
  const short = await new TaskStore(new Engine([task('a', 'active'), task('w', 'waiting'), task('d', 'complete')]).call).firstPage(2);
  assert.deepEqual(short.tasks.map((t) => t.gid), ['a', 'w', 'd']);
  assert.equal(short.more, false);
});

test('placing changed rows gives the same view as filtering and sorting anew', () => {
  const states = ['active', 'waiting', 'paused', 'complete', 'error'];
  const tasks = Array.from({ length: 200 }, (_, i) => task(`g${String(i).padStart(3, '0')}`, states[i % 5], {
    completedLength: String((i * 37) % 1000), downloadSpeed: String(i % 5 ? 0 : (i * 13) % 97),
    files: [{ path: `/d/${['beta', 'Alpha', 'gamma'][i % 3]}-${i % 17}.bin`, uris: [] }],
  }));
  const models = new Map(tasks.map((t, i) => [t.gid, rowModel(t, 1000 + (i % 7))]));
  const rows = [
    ['added', 'asc', 'all', ''], ['name', 'desc', 'all', ''], ['down', 'desc', 'active', ''], ['progress', 'asc', 'all', 'alpha'], ['state', 'asc', 'finished', ''],
  ];
  for (const [key, direction, filter, query] of rows) {
    const keep = (m) => stateMatches(m.stateKey, filter) && matchesSearch(m.name, query);
    const current = new Map(models);
    let view = sortRows([...current.values()].filter(keep), key, direction);
    // Some rows change state, speed and name; one leaves, one arrives.
    const touched = new Set(['g003', 'g010', 'g011', 'g150', 'g199', 'new']);
    for (const [n, gid] of ['g003', 'g010', 'g011', 'g150'].entries()) {
      current.set(gid, rowModel(task(gid, states[(n + 2) % 5], { downloadSpeed: String(n * 40), files: [{ path: `/d/alpha-${n}.bin`, uris: [] }] }), current.get(gid).added));
    }
    current.delete('g199');
    current.set('new', rowModel(task('new', 'active'), 1003));
    view = placeRows(view, touched, current, keep, key, direction);
    assert.deepEqual(view.map((m) => m.gid), sortRows([...current.values()].filter(keep), key, direction).map((m) => m.gid), `${key} ${direction} ${filter} ${query}`);
  }
  const all = tasks.map((t) => rowModel(t));
  assert.deepEqual(modelCounts(all), filterCounts(tasks));
});
