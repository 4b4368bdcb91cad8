// The task list's work per refresh with 10,000 tasks: building the row
// models, counting the filters, sorting and diffing against the previous
// refresh; for a change of a few tasks, counting from the row models
// and placing the changed rows in the sorted view; and the list's whole work
// for one changed task, with the walks over all rows and kept row by row. Run: node bench/frontend_list_bench.mjs   (prints milliseconds;
// the list stays smooth while a refresh costs well under one frame budget
// per 1,000 rows).
import { rowModel, filterCounts, modelCounts, sortRows, placeRows, diffRows, totals, ListSummary } from '../frontend/js/tasks.mjs';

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

// One task changes: what the page's list does before the rows are painted.
// Walked: the view filtered, counts twice, totals, the view's gid set and
// the list's gid → position map, each over all 10,000 rows.
const summary = new ListSummary(models);
let view = sortRows(models, 'name', 'asc');
const one = (r) => {
  const gid = models[(r * 37) % COUNT].gid;
  const old = byGid.get(gid);
  const next = { ...old, done: old.done + 1, progress: (old.progress + 1) % 100 };
  return { gid, old, next };
};
time('one change, walked', (r) => {
  const { gid, next } = one(r);
  byGid.set(gid, next);
  const all = [...byGid.values()];
  view = placeRows(view, new Set([gid]), byGid, () => true, 'name', 'asc');
  const present = new Set(view.map((m) => m.gid));
  const index = new Map(view.map((m, i) => [m.gid, i]));
  return [modelCounts(all), modelCounts(all), totals(all), present.size, index.size];
});
view = sortRows([...byGid.values()], 'name', 'asc');
time('one change, row by row', (r) => {
  const { gid, old, next } = one(r);
  byGid.set(gid, next);
  summary.replace(old, next);
  view = placeRows(view, new Set([gid]), byGid, () => true, 'name', 'asc', new Map([[gid, old]]));
  return [summary.counts(), summary.counts(), summary.totals()];
});
