// A torrent's files as the folders they sit in: the tree the Files tab and
// the file-choice dialog show, with sizes, progress and the choice summed up
// per folder. Pure functions: the unit tests run them under Node.

import { num } from './format.mjs';

const METADATA_PREFIX = '[METADATA]';
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// A file's path inside the task's download folder.
export function relativePath(task, path) {
  const dir = String(task.dir || '').replace(/\/+$/, '');
  const text = String(path || '');
  return dir && text.startsWith(`${dir}/`) ? text.slice(dir.length + 1) : text;
}

// The files a user can see and choose: no metadata placeholder, no empty path.
export function realFiles(task) {
  return (task.files || []).filter((f) => f && f.path && !String(f.path).startsWith(METADATA_PREFIX));
}

// The tree of `task`'s files. Every node is {name, path, depth, length, done,
// files, chosen, children}: `files` and `chosen` count the files below it and
// those of them that are chosen; a file's node also has `index` and
// `selected`. Folders come before files, each sorted by name as people sort
// (case ignored, numbers by value). `chosen(file)` says whether a file counts
// as chosen (the engine's own flag by default).
export function fileTree(task, chosen = (f) => f.selected !== 'false') {
  const root = folder('', '', -1);
  for (const f of realFiles(task)) {
    const parts = relativePath(task, f.path).split('/').filter(Boolean);
    if (!parts.length) continue;
    let node = root;
    for (let i = 0; i < parts.length - 1; i += 1) {
      let next = node.children.find((c) => c.children && c.name === parts[i]);
      if (!next) {
        next = folder(parts[i], parts.slice(0, i + 1).join('/'), i);
        node.children.push(next);
      }
      node = next;
    }
    const on = chosen(f);
    node.children.push({
      name: parts[parts.length - 1],
      path: parts.join('/'),
      depth: parts.length - 1,
      index: Number(f.index),
      selected: on,
      length: num(f.length),
      done: num(f.completedLength),
      files: 1,
      chosen: on ? 1 : 0,
      children: null,
    });
  }
  sum(root);
  return root;
}

function folder(name, path, depth) {
  return { name, path, depth, length: 0, done: 0, files: 0, chosen: 0, children: [] };
}

function sum(node) {
  if (!node.children) return;
  node.children.sort((a, b) => (Boolean(b.children) - Boolean(a.children)) || collator.compare(a.name, b.name));
  for (const c of node.children) {
    sum(c);
    node.length += c.length;
    node.done += c.done;
    node.files += c.files;
    node.chosen += c.chosen;
  }
}

// The nodes in the order they show, each once, skipping what is inside a
// collapsed folder (`collapsed` holds folder paths).
export function flatten(root, collapsed = new Set()) {
  const out = [];
  const walk = (node) => {
    for (const c of node.children) {
      out.push(c);
      if (c.children && !collapsed.has(c.path)) walk(c);
    }
  };
  walk(root);
  return out;
}

// 'all', 'none' or 'some': the check box state of a folder.
export function choiceState(node) {
  if (node.chosen === 0) return 'none';
  return node.chosen === node.files ? 'all' : 'some';
}

// The indices of every file below `node`.
export function indicesBelow(node) {
  if (!node.children) return [node.index];
  return node.children.flatMap(indicesBelow);
}
