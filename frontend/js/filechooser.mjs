// A torrent's files as a tree of rows: a check box beside each name (a
// folder's box chooses everything inside it), the whole name wrapped rather
// than cut, and each file's size and progress. The Files tab and the
// file-choice dialog both show it.

import { el } from './ui.mjs';
import { fileTree, flatten, choiceState, indicesBelow, realFiles } from './filetree.mjs';
import { formatBytes, percent, formatPercent } from './format.mjs';
import { t } from './i18n.mjs';

export class FileChooser {
  // `choosable`: check boxes are shown; `progress`: the done column is;
  // `onChange()` runs after every change of the choice.
  constructor(container, { choosable = true, progress = true, onChange = () => undefined } = {}) {
    this.container = container;
    this.choosable = choosable;
    this.progress = progress;
    this.onChange = onChange;
    this.collapsed = new Set();
    this.task = null;
    this.chosen = new Set();
  }

  // Shows `task`'s files; `chosen` (indices) is the choice to start from,
  // the engine's own flags when absent.
  show(task, chosen = null) {
    this.task = task;
    this.chosen = new Set(chosen || realFiles(task).filter((f) => f.selected !== 'false').map((f) => Number(f.index)));
    this.render();
  }

  tree() {
    return fileTree(this.task, (f) => this.chosen.has(Number(f.index)));
  }

  // Every file's index that is chosen, in index order.
  indices() {
    return [...this.chosen].sort((a, b) => a - b);
  }

  // {files, chosen, length (chosen bytes)}.
  summary() {
    let length = 0;
    const walk = (n) => {
      if (!n.children) {
        if (n.selected) length += n.length;
        return;
      }
      n.children.forEach(walk);
    };
    const root = this.tree();
    walk(root);
    return { files: root.files, chosen: root.chosen, length };
  }

  setAll(on) {
    this.chosen = new Set(on ? indicesBelow(this.tree()) : []);
    this.syncBoxes();
    this.onChange();
  }

  render() {
    const nodes = flatten(this.tree(), this.collapsed);
    const head = el('div', { class: 'ft-row ft-head', role: 'row' },
      el('span', { class: 'ft-name' }, t('files.col.name')), el('span', { class: 'ft-size' }, t('files.col.size')), this.progress ? el('span', { class: 'ft-done' }, t('files.col.done')) : null);
    this.container.classList.add('file-tree');
    this.container.classList.toggle('no-progress', !this.progress);
    this.container.setAttribute('role', 'tree');
    this.container.replaceChildren(head, ...nodes.map((n) => this.row(n)));
    this.syncBoxes();
  }

  row(node) {
    const folder = Boolean(node.children);
    const parts = [];
    if (folder) {
      const open = !this.collapsed.has(node.path);
      parts.push(el('button', {
        type: 'button', class: 'ft-toggle', 'aria-label': t(open ? 'files.collapse' : 'files.expand', { name: node.name }), 'aria-expanded': open ? 'true' : 'false',
        onclick: () => {
          if (open) this.collapsed.add(node.path);
          else this.collapsed.delete(node.path);
          this.render();
        },
      }, open ? '▾' : '▸'));
    } else parts.push(el('span', { class: 'ft-toggle', 'aria-hidden': 'true' }));
    const text = el('span', { class: 'ft-text', title: node.path }, folder ? `${node.name}/` : node.name);
    let name;
    if (this.choosable) {
      const box = el('input', {
        type: 'checkbox', dataset: folder ? { folder: node.path } : { index: String(node.index), length: String(node.length) },
        onchange: (e) => this.toggle(node, e.target.checked),
      });
      name = el('label', { class: 'ft-name' }, ...parts, box, text);
    } else name = el('span', { class: 'ft-name' }, ...parts, text);
    const done = this.progress ? el('span', { class: 'ft-done', dataset: { donePath: node.path } }, this.doneCell(node)) : null;
    return el('div', {
      class: `ft-row${folder ? ' ft-folder' : ''}`, role: 'treeitem', 'aria-level': String(node.depth + 1), style: `--depth: ${node.depth}`,
      dataset: { path: node.path },
    }, name, el('span', { class: 'ft-size' }, formatBytes(node.length)), done);
  }

  doneCell(node) {
    if (!node.children && !node.selected) return el('span', { class: 'muted' }, t('files.skipped'));
    const p = percent(node.done, node.length);
    return [el('span', { class: 'ft-bar', 'aria-hidden': 'true' }, el('span', { style: `width: ${p}%` })), el('span', { class: 'ft-pct' }, formatPercent(p))];
  }

  toggle(node, on) {
    for (const i of indicesBelow(node)) {
      if (on) this.chosen.add(i);
      else this.chosen.delete(i);
    }
    this.syncBoxes();
    this.onChange();
  }

  // The boxes show the choice; a folder with some files chosen is mixed.
  syncBoxes() {
    if (!this.choosable) return;
    const byPath = new Map(flatten(this.tree(), this.collapsed).map((n) => [n.path, n]));
    for (const row of this.container.querySelectorAll('.ft-row[data-path]')) {
      const node = byPath.get(row.dataset.path);
      const box = row.querySelector('input[type=checkbox]');
      if (!node || !box) continue;
      const state = node.children ? choiceState(node) : node.selected ? 'all' : 'none';
      box.checked = state === 'all';
      box.indeterminate = state === 'some';
      const label = t(node.children ? 'files.chooseFolder' : 'files.chooseFile', { name: node.name });
      if (box.getAttribute('aria-label') !== label) box.setAttribute('aria-label', label);
    }
  }

  // New progress figures for the same files; the choice stays as it is.
  updateProgress(task) {
    if (!this.progress) return;
    this.task = { ...task };
    const byPath = new Map(flatten(this.tree(), new Set()).map((n) => [n.path, n]));
    for (const cell of this.container.querySelectorAll('[data-done-path]')) {
      const node = byPath.get(cell.dataset.donePath);
      if (!node) continue;
      // The engine's own flag decides "Skipped": the user's unapplied choice does not.
      const shown = node.children ? node : { ...node, selected: this.task.files.some((f) => Number(f.index) === node.index && f.selected !== 'false') };
      const p = percent(shown.done, shown.length);
      const pct = cell.querySelector('.ft-pct');
      if (pct && shown.selected !== false) {
        pct.textContent = formatPercent(p);
        cell.querySelector('.ft-bar span').style.width = `${p}%`;
      } else cell.replaceChildren(...[this.doneCell(shown)].flat());
    }
  }
}
