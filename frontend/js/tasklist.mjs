// The task list: a virtual list that draws only the rows in view (10,000
// tasks scroll as smoothly as ten), keeps each row's element keyed by gid and
// updates only the cells that changed, so focus and selection survive every
// refresh. The list element itself holds the focus; the cursor row carries
// the focus ring.

import { el } from './ui.mjs';
import { t } from './i18n.mjs';
import { formatPercent } from './format.mjs';
import { visibleRange } from './selection.mjs';

export const COLUMNS = Object.freeze([
  { key: 'name', label: 'Name', cls: 'c-name' },
  { key: 'size', label: 'Size', cls: 'c-size num' },
  { key: 'done', label: 'Done', cls: 'c-done num' },
  { key: 'progress', label: 'Progress', cls: 'c-progress' },
  { key: 'down', label: '↓ Speed', cls: 'c-down num' },
  { key: 'up', label: '↑ Speed', cls: 'c-up num' },
  { key: 'eta', label: 'Time left', cls: 'c-eta num' },
  { key: 'state', label: 'State', cls: 'c-state' },
  { key: 'added', label: 'Added', cls: 'c-added' },
]);

const ROW_HEIGHT = 40;

function subline(row) {
  if (row.error) return row.error;
  const parts = [row.state];
  if (row.doneOfTotal) parts.push(row.doneOfTotal);
  if (row.downText) parts.push(`↓ ${row.downText}`);
  if (row.etaText) parts.push(row.etaText);
  return parts.join(' · ');
}

export class TaskList {
  constructor({ body, rows, head, onSort, onRowMouse, onRowContext, onRowActivate }) {
    this.body = body;
    this.rowsEl = rows;
    this.head = head;
    this.models = [];
    // gid → position, built when first asked after the rows changed: a
    // refresh of one row would otherwise pay for a map of all of them.
    this.positions = null;
    this.nodes = new Map();
    this.selection = { selected: new Set(), anchor: null, cursor: null };
    this.sort = { key: 'added', direction: 'asc' };
    this.onSort = onSort;
    this.onRowMouse = onRowMouse;
    this.onRowContext = onRowContext;
    this.onRowActivate = onRowActivate;
    this.frame = 0;
    this.buildHead();
    body.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.schedule()).observe(body);
    rows.addEventListener('mousedown', (e) => this.rowEvent(e, this.onRowMouse));
    rows.addEventListener('dblclick', (e) => this.rowEvent(e, this.onRowActivate));
    rows.addEventListener('contextmenu', (e) => this.rowEvent(e, this.onRowContext));
  }

  rowEvent(event, handler) {
    const node = event.target instanceof Element ? event.target.closest('.row') : null;
    if (node && handler) handler(node.dataset.gid, event);
  }

  buildHead() {
    this.head.replaceChildren(...COLUMNS.map((c) => el('button', {
      type: 'button',
      class: `col ${c.cls}`,
      dataset: { sort: c.key },
      title: t(`column.${c.key}.sort`),
      onclick: () => this.onSort(c.key),
    }, el('span', { class: 'col-label' }, t(`column.${c.key}`)), el('span', { class: 'arrow', 'aria-hidden': 'true' }))));
  }

  setSort(sort) {
    this.sort = sort;
    for (const button of this.head.children) {
      const on = button.dataset.sort === sort.key;
      button.classList.toggle('sorted', on);
      button.setAttribute('aria-sort', on ? (sort.direction === 'asc' ? 'ascending' : 'descending') : 'none');
      button.querySelector('.arrow').textContent = on ? (sort.direction === 'asc' ? '▲' : '▼') : '';
    }
  }

  // The rows to show, in order (already filtered and sorted).
  setModels(models) {
    this.models = models;
    this.positions = null;
    const height = `${models.length * ROW_HEIGHT}px`;
    if (this.rowsEl.style.height !== height) this.rowsEl.style.height = height;
    this.render();
  }

  setSelection(selection) {
    this.selection = selection;
    this.render();
  }

  order() {
    return this.models.map((m) => m.gid);
  }

  pageRows() {
    return Math.max(1, Math.floor(this.body.clientHeight / ROW_HEIGHT) - 1);
  }

  // How many rows the list's height shows (a partly shown one counts).
  rowsInView() {
    return Math.ceil((this.body.clientHeight || 600) / ROW_HEIGHT) + 1;
  }

  // Where the row of `gid` is in the order, or undefined.
  position(gid) {
    if (!this.positions) this.positions = new Map(this.models.map((m, i) => [m.gid, i]));
    return this.positions.get(gid);
  }

  // Scrolls just enough to show the row of `gid`.
  reveal(gid) {
    const i = this.position(gid);
    if (i === undefined) return;
    const top = i * ROW_HEIGHT;
    const head = 0;
    if (top < this.body.scrollTop + head) this.body.scrollTop = top - head;
    else if (top + ROW_HEIGHT > this.body.scrollTop + this.body.clientHeight) this.body.scrollTop = top + ROW_HEIGHT - this.body.clientHeight;
    this.render();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  render() {
    const { start, end } = visibleRange(this.body.scrollTop, this.body.clientHeight || 600, ROW_HEIGHT, this.models.length);
    const wanted = new Set();
    for (let i = start; i < end; i += 1) wanted.add(this.models[i].gid);
    // Rows that left the view are recycled for rows that entered it.
    const spare = [];
    for (const [gid, node] of this.nodes) {
      if (!wanted.has(gid)) {
        this.nodes.delete(gid);
        spare.push(node);
      }
    }
    for (let i = start; i < end; i += 1) {
      const model = this.models[i];
      let node = this.nodes.get(model.gid);
      if (!node) {
        node = spare.pop() || this.makeRow();
        node.model = null;
        this.nodes.set(model.gid, node);
        if (!node.isConnected) this.rowsEl.append(node);
      }
      this.paint(node, model, i);
    }
    for (const node of spare) node.remove();
    const cursor = this.selection.cursor;
    const active = cursor && this.nodes.has(cursor) ? `row-${cursor}` : null;
    if (this.body.getAttribute('aria-activedescendant') !== active) {
      if (active) this.body.setAttribute('aria-activedescendant', active);
      else this.body.removeAttribute('aria-activedescendant');
    }
  }

  makeRow() {
    const cells = {};
    const node = el('div', { class: 'row', role: 'option' });
    for (const c of COLUMNS) {
      const cell = el('span', { class: `cell ${c.cls}` });
      cells[c.key] = cell;
      node.append(cell);
    }
    cells.nameText = el('span', { class: 'name-text' });
    cells.sub = el('span', { class: 'sub' });
    cells.name.append(cells.nameText, cells.sub);
    cells.fill = el('span', { class: 'fill' });
    cells.pct = el('span', { class: 'pct' });
    cells.progress.append(el('span', { class: 'bar', 'aria-hidden': 'true' }, cells.fill), cells.pct);
    node.cells = cells;
    return node;
  }

  paint(node, m, i) {
    const old = node.model || {};
    const c = node.cells;
    const set = (cell, text) => {
      if (cell.textContent !== text) cell.textContent = text;
    };
    if (old.gid !== m.gid) {
      node.dataset.gid = m.gid;
      node.id = `row-${m.gid}`;
    }
    if (old.top !== i) {
      node.style.transform = `translateY(${i * ROW_HEIGHT}px)`;
    }
    if (old.name !== m.name) {
      set(c.nameText, m.name);
      c.name.title = m.name;
    }
    const sub = subline(m);
    if (old.sub !== sub) {
      set(c.sub, sub);
      c.sub.title = sub;
    }
    if (old.stateKey !== m.stateKey) {
      node.dataset.state = m.stateKey;
      node.dataset.status = m.status;
    } else if (node.dataset.status !== m.status) node.dataset.status = m.status;
    if (Boolean(old.error) !== Boolean(m.error) || !node.model) c.sub.classList.toggle('error', Boolean(m.error));
    set(c.size, m.sizeText);
    set(c.done, m.doneText);
    if (old.progress !== m.progress) {
      c.fill.style.width = `${m.progress}%`;
      set(c.pct, formatPercent(m.progress));
    }
    set(c.down, m.downText);
    set(c.up, m.upText);
    set(c.eta, m.etaText);
    set(c.state, m.state);
    // The state word of a narrow column may be cut: the tooltip has it whole.
    if (old.error !== m.error || old.state !== m.state) c.state.title = m.error || m.state;
    if (old.doneOfTotal !== m.doneOfTotal) c.done.title = m.doneOfTotal;
    set(c.added, m.addedText);
    if (old.addedTitle !== m.addedTitle) c.added.title = m.addedTitle;
    const selected = this.selection.selected.has(m.gid);
    const cursor = this.selection.cursor === m.gid;
    if (node.selected !== selected) {
      node.selected = selected;
      node.classList.toggle('selected', selected);
      node.setAttribute('aria-selected', selected ? 'true' : 'false');
    }
    if (node.cursor !== cursor) {
      node.cursor = cursor;
      node.classList.toggle('cursor', cursor);
    }
    node.model = { ...m, sub, top: i };
  }
}
