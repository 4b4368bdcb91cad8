// The task list's work per refresh with 10,000 tasks: building the row
// models, counting the filters, sorting and diffing against the previous
// refresh; and, for a change of a few tasks, counting from the row models
// and placing the changed rows in the sorted view. Run: node bench/frontend_list_bench.mjs   (prints milliseconds;
// the list stays smooth while a refresh costs well under one frame budget
// per 1,000 rows).
import { rowModel, filterCounts, modelCounts, sortRows, placeRows, diffRows } from '../frontend/js/tasks.mjs';

const COUNT = 10000;
const ROUNDS = 20;
const states = ['active', 'waiting', 'paused', 'complete', 'error'];

function tasks(tick) {
  return Array.from({ length: COUNT }, (_, i) => ({
    gid: i.toString(16).padStart(16, '0'),
    status: states[i % states.length],
    totalLength: String(1e9),
    completedLength: String((i * 1000 + tick * 4096) % 1e9),
    downloadSpeed: String(i % 7 ? 0 : 1000 + tick),
    uploadSpeed: '0',
    errorCode: i % 5 === 4 ? '3' : undefined,
    dir: '/downloads',
    files: [{ index: '1', path: `/downloads/file-${i}.bin`, length: String(1e9), completedLength: '0', selected: 'true', uris: [] }],
  }));
}

function time(label, fn) {
  const runs = [];
  let out;
  for (let r = 0; r < ROUNDS; r += 1) {
    const t0 = performance.now();
    out = fn(r);
    runs.push(performance.now() - t0);
  }
  runs.sort((a, b) => a - b);
  console.log(`${label.padEnd(28)} median ${runs[ROUNDS >> 1].toFixed(2)} ms   max ${runs[ROUNDS - 1].toFixed(2)} ms`);
  return out;
}

const lists = Array.from({ length: ROUNDS + 1 }, (_, t) => tasks(t));
let previous = lists[0].map((t, i) => rowModel(t, i + 1));
time('row models (10,000)', (r) => lists[r + 1].map((t, i) => rowModel(t, i + 1)));
time('filter counts (10,000)', (r) => filterCounts(lists[r + 1]));
const models = lists[1].map((t, i) => rowModel(t, i + 1));
time('sort by name (10,000)', () => sortRows(models, 'name', 'asc'));
time('sort by speed (10,000)', () => sortRows(models, 'down', 'desc'));
time('diff two refreshes (10,000)', (r) => {
  const next = lists[r + 1].map((t, i) => rowModel(t, i + 1));
  const d = diffRows(previous, next);
  previous = next;
  return d;
});
time('filter counts from models', () => modelCounts(models));
const byGid = new Map(models.map((m) => [m.gid, m]));
const byName = sortRows(models, 'name', 'asc');
time('place 5 changed rows by name', (r) => {
  const gids = new Set([0, 7, 700, 7000, 9999].map((i) => models[(i + r) % COUNT].gid));
  return placeRows(byName, gids, byGid, () => true, 'name', 'asc');
});
