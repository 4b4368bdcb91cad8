// The window's keys: each shortcut of shortcuts.mjs bound to what it does
// where the focus is.

import { call } from './api.mjs';
import { $ } from './ui.mjs';
import { activate, closePopups, removeTasks, showContextMenu, togglePause } from './actions.mjs';
import { onSearch, selectedTasks, setSelection } from './downloads.mjs';
import { addDialog, app, details, list } from './page.mjs';
import { moveCursor } from './selection.mjs';
import { isShortcut } from './shortcuts.mjs';

export function inField(target) {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
}

// The cursor's moves in the list, by shortcut: rows to go, given the list's order.
const MOVES = [
  ['down', () => 1],
  ['up', () => -1],
  ['pageDown', () => list.pageRows()],
  ['pageUp', () => -list.pageRows()],
  ['first', (order) => -order.length],
  ['last', (order) => order.length],
];

export function onKeyDown(event) {
  if (isShortcut(event, 'reload')) {
    event.preventDefault();
    return;
  }
  if (document.querySelector('dialog[open]')) return;
  if (isShortcut(event, 'quit')) {
    event.preventDefault();
    call('plugin:process|exit', { code: 0 }).catch(() => undefined);
    return;
  }
  if (isShortcut(event, 'add')) {
    event.preventDefault();
    addDialog.open();
    return;
  }
  if (isShortcut(event, 'search')) {
    event.preventDefault();
    if (app.page === 'history') $('history-search').focus();
    else $('search').focus();
    return;
  }
  if (!$('context-menu').hidden && (isShortcut(event, 'down') || isShortcut(event, 'up'))) {
    event.preventDefault();
    const items = [...$('context-menu').querySelectorAll('button')];
    const at = items.indexOf(document.activeElement);
    const next = (at + (isShortcut(event, 'down') ? 1 : -1) + items.length) % items.length;
    items[next].focus();
    return;
  }
  if (isShortcut(event, 'escape')) {
    if (!$('context-menu').hidden || !$('engine-menu').hidden) {
      closePopups();
      if (app.page === 'downloads') list.body.focus();
    }
    else if (event.target === $('search') && $('search').value) {
      $('search').value = '';
      onSearch();
    } else if (!$('details').hidden) details.close();
    else if (app.page === 'downloads' && list.selection.selected.size && !inField(event.target)) {
      setSelection({ selected: new Set(), anchor: null, cursor: null });
    }
    return;
  }
  if (inField(event.target) || app.page !== 'downloads') return;
  if (event.target instanceof HTMLButtonElement && (event.key === ' ' || event.key === 'Enter')) return;
  const order = list.order();
  for (const [name, rows] of MOVES) {
    if (!isShortcut(event, name)) continue;
    event.preventDefault();
    setSelection(moveCursor(list.selection, order, rows(order), { shift: event.shiftKey }));
    if (document.activeElement !== list.body) list.body.focus();
    return;
  }
  if (isShortcut(event, 'selectAll')) {
    event.preventDefault();
    setSelection({ selected: new Set(order), anchor: order[0] ?? null, cursor: list.selection.cursor ?? order[0] ?? null });
  } else if (isShortcut(event, 'togglePause')) {
    event.preventDefault();
    togglePause();
  } else if (isShortcut(event, 'remove')) {
    event.preventDefault();
    removeTasks(selectedTasks());
  } else if (isShortcut(event, 'activate')) {
    event.preventDefault();
    activate();
  } else if (isShortcut(event, 'contextMenu')) {
    event.preventDefault();
    const node = list.nodes.get(list.selection.cursor);
    const box = (node || list.body).getBoundingClientRect();
    showContextMenu(box.left + 40, box.top + box.height / 2);
  }
}
