// The page's copy of the engine's tasks, kept in step by asking only for what
// changed. The whole list ("all", thousands of tasks) is read once and again
// only when nothing smaller can tell what happened; in between:
// - a task the program announces (tasks:changed and the life-cycle events
//   carry its gid) is read by its gid;
// - a task not seen before is looked for among the running, waiting and
//   paused tasks (where a new download is, hidden tasks left out and the file
//   choice filled in);
// - while downloads run, only the running tasks are read, and a task that
//   left them is read by its gid.
// Every read answers a change: {full: true} after a whole list, otherwise
// {full: false, updated: Set of gids, removed: Set of gids}.
// Before the first whole list, `firstPage` reads a screenful to show while
// the whole list is on its way.

import { isBookkeeping, isSelectionPending } from './tasks.mjs';

// Beyond this many tasks to read one by one, one whole list is cheaper.
export const ITEM_LIMIT = 32;

const LIVE = new Set(['active', 'waiting', 'paused']);

const fullChange = () => ({ full: true, updated: new Set(), removed: new Set() });
const emptyChange = () => ({ full: false, updated: new Set(), removed: new Set() });

export class TaskStore {
  // `call(cmd, args)` answers the command's result or throws.
  constructor(call) {
    this.call = call;
    this.tasks = new Map();
    // Reads started so far, those still out, and each forgotten gid with the
    // number of the last read started before it was forgotten: what such a
    // read still lists has left the engine since (see `read`).
    this.reads = 0;
    this.out = new Set();
    this.gone = new Map();
  }

  // The answer to `cmd` (a task list or one task) without the tasks forgotten
  // after the call was made: a list asked just before a removal would bring
  // the removed task back, and nothing but a later whole list would take it
  // away again. A forgotten single task answers null.
  async read(cmd, args) {
    const started = ++this.reads;
    this.out.add(started);
    let answer;
    try {
      answer = await this.call(cmd, args);
    } finally {
      this.out.delete(started);
    }
    const stale = (task) => task !== null && typeof task === 'object' && (this.gone.get(task.gid) ?? 0) >= started;
    const kept = Array.isArray(answer) ? answer.filter((t) => !stale(t)) : stale(answer) ? null : answer;
    // A forgotten gid matters only while a read older than its forgetting is out.
    const oldest = this.out.size ? Math.min(...this.out) : this.reads + 1;
    for (const [gid, last] of this.gone) if (last < oldest) this.gone.delete(gid);
    return kept;
  }

  async full() {
    const list = await this.read('aria2_fetch_task_list', { type: 'all' });
    this.tasks = new Map(list.filter((t) => !isBookkeeping(t)).map((t) => [t.gid, t]));
    return fullChange();
  }

  // A first look while the whole list is read: the running tasks and the
  // first `rows` waiting and stopped ones (the engine keeps both in the order
  // they came), at most a few screens' worth whatever the list's length. The
  // copy stays as it is: only the whole list says what the engine holds.
  // Answers {tasks (each gid once), more: whether a list had more than was
  // read}, or null when a read fails.
  async firstPage(rows) {
    const limit = Math.max(1, Math.ceil(Number(rows) || 1));
    let lists;
    try {
      lists = await Promise.all([
        this.read('aria2_fetch_active_task_list'),
        this.read('aria2_fetch_task_list', { type: 'waiting', limit }),
        this.read('aria2_fetch_task_list', { type: 'stopped', limit }),
      ]);
    } catch {
      return null;
    }
    if (!lists.every(Array.isArray)) return null;
    const tasks = new Map();
    for (const task of lists.flat()) {
      if (task && typeof task.gid === 'string' && !tasks.has(task.gid) && !isBookkeeping(task)) tasks.set(task.gid, task);
    }
    const more = lists[1].length >= limit || lists[2].length >= limit;
    return { tasks: [...tasks.values()], more };
  }

  // The running tasks, while something runs.
  async running() {
    const list = await this.read('aria2_fetch_active_task_list');
    const change = emptyChange();
    const seen = new Set();
    for (const task of list) {
      seen.add(task.gid);
      const known = this.tasks.get(task.gid);
      // The running list carries no file-choice flag; the last list's stays.
      this.tasks.set(task.gid, known ? { ...task, selectionPrompt: Boolean(known.selectionPrompt) } : task);
      change.updated.add(task.gid);
    }
    const left = [];
    for (const [gid, task] of this.tasks) if (task.status === 'active' && !seen.has(gid)) left.push(gid);
    if (!left.length) return change;
    return merge(change, await this.changed(left));
  }

  // Tasks the program announced by gid.
  async changed(gids) {
    const wanted = [...new Set(gids)].filter((g) => typeof g === 'string' && g);
    if (!wanted.length) return emptyChange();
    if (wanted.length > ITEM_LIMIT) return this.full();
    const known = wanted.filter((g) => this.tasks.has(g));
    const unknown = wanted.filter((g) => !this.tasks.has(g));
    const change = emptyChange();
    const read = await this.items(known);
    // A task the engine no longer knows: only the whole list says what is left.
    if (!read) return this.full();
    let live = unknown.length > 0;
    read.forEach((task, i) => {
      const gid = known[i];
      if (isBookkeeping(task)) {
        // Its follower, the download itself, is new: the live list has it.
        this.tasks.delete(gid);
        change.removed.add(gid);
        live = true;
        return;
      }
      const before = this.tasks.get(gid);
      this.tasks.set(gid, { ...task, selectionManaged: Boolean(before.selectionManaged) });
      change.updated.add(gid);
      if (isSelectionPending(task)) live = true;
    });
    if (!live) return change;
    return merge(change, await this.live(unknown));
  }

  // The running, waiting and paused tasks: new ones join, and a `wanted` gid
  // that is not there needs the whole list (a new download that already
  // finished, or a task that left the engine).
  async live(wanted) {
    const list = await this.read('aria2_fetch_task_list', { type: 'active' });
    const change = emptyChange();
    const seen = new Set();
    for (const task of list) {
      seen.add(task.gid);
      this.tasks.set(task.gid, task);
      change.updated.add(task.gid);
    }
    const left = [];
    for (const [gid, task] of this.tasks) if (LIVE.has(task.status) && !seen.has(gid)) left.push(gid);
    if (wanted.some((g) => !seen.has(g))) return this.full();
    if (left.length > ITEM_LIMIT) return this.full();
    const read = await this.items(left);
    if (!read) return this.full();
    for (let i = 0; i < left.length; i += 1) {
      const task = read[i];
      // Still live but not listed: hidden from the list now.
      if (LIVE.has(task.status) || isBookkeeping(task)) {
        this.tasks.delete(left[i]);
        change.removed.add(left[i]);
        change.updated.delete(left[i]);
      } else {
        this.tasks.set(left[i], { ...task, selectionManaged: Boolean(this.tasks.get(left[i]).selectionManaged) });
        change.updated.add(left[i]);
      }
    }
    return change;
  }

  // The tasks of these gids, read one by one; null when one cannot be read.
  async items(gids) {
    const read = await Promise.all(gids.map((gid) => this.read('aria2_fetch_task_item', { gid }).catch(() => null)));
    return read.every((task, i) => task && typeof task === 'object' && task.gid === gids[i]) ? read : null;
  }

  // Tasks that left the engine on the user's word (deletion announces nothing).
  forget(gids) {
    const change = emptyChange();
    for (const gid of gids) {
      if (this.out.size) this.gone.set(gid, this.reads);
      if (this.tasks.delete(gid)) change.removed.add(gid);
    }
    return change;
  }
}

function merge(into, more) {
  if (more.full) return more;
  for (const gid of more.removed) {
    into.updated.delete(gid);
    into.removed.add(gid);
  }
  for (const gid of more.updated) {
    into.removed.delete(gid);
    into.updated.add(gid);
  }
  return into;
}
