// What the main window's modules share: the task store, the page's state
// (`app`), and the parts start-up builds (the list, the details pane, the
// dialogs and pages), which main.mjs attaches once they exist.

import { call } from './api.mjs';
import { ListSummary } from './tasks.mjs';
import { TaskStore } from './taskstore.mjs';

export const store = new TaskStore(call);

export const app = {
  get tasks() {
    return store.tasks;
  },
  set tasks(tasks) {
    store.tasks = tasks;
  },
  // Every row model by gid, and what the whole list adds up to.
  modelByGid: new Map(),
  summary: new ListSummary(),
  births: new Map(),
  // The latest birth given this run (see recordBirths).
  lastBirth: 0,
  // Resolves once the recorded births are in `births` (the first list's order needs them).
  birthsLoaded: null,
  birthsAsked: new Set(),
  view: [],
  filter: 'all',
  query: '',
  sort: { key: 'added', direction: 'asc' },
  engine: null,
  // What the running engine can do ({name: boolean}); null while unknown.
  capabilities: null,
  stat: null,
  page: 'downloads',
  refreshing: false,
  lastRefresh: 0,
  lastStat: 0,
  pollTimer: null,
  listed: false,
};


// The page's parts, built once at start-up (main.mjs) and shared by the
// modules that drive them.
export let list = null;
export let details = null;
export let addDialog = null;
export let history = null;
export let prompts = null;
export let streams = null;
export let externalInputs = null;
export let notices = null;
export let settings = null;

export function attachParts(parts) {
  ({ list, details, addDialog, history, prompts, streams, externalInputs, notices, settings } = parts);
}
