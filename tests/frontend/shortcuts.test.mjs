import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SHORTCUTS, isShortcut, keyLabel } from '../../frontend/js/shortcuts.mjs';

const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });

test('each key event is the shortcut the window documents, and no other', () => {
  const rows = [
    [key('n', { ctrlKey: true }), 'add'],
    [key('N', { ctrlKey: true, shiftKey: true }), 'add'],
    [key('n', { metaKey: true }), 'add'],
    [key('q', { ctrlKey: true }), 'quit'],
    [key('f', { ctrlKey: true }), 'search'],
    [key('a', { ctrlKey: true }), 'selectAll'],
    [key(' '), 'togglePause'],
    [key('Delete'), 'remove'],
    [key('Delete', { shiftKey: true }), 'remove'],
    [key('Enter'), 'activate'],
    [key('Escape'), 'escape'],
    [key('F5'), 'reload'],
    [key('r', { ctrlKey: true }), 'reload'],
    [key('F10', { shiftKey: true }), 'contextMenu'],
    [key('ContextMenu'), 'contextMenu'],
    [key('ArrowDown', { shiftKey: true }), 'down'],
    [key('Home'), 'first'],
  ];
  for (const [event, name] of rows) assert.ok(isShortcut(event, name), `${JSON.stringify(event)} is ${name}`);
  // Keys that look close but are not the shortcut.
  const not = [
    [key('n'), 'add'],
    [key(' ', { ctrlKey: true }), 'togglePause'],
    [key('F10'), 'contextMenu'],
    [key('Enter'), 'addNow'],
    [key('a'), 'selectAll'],
  ];
  for (const [event, name] of not) assert.ok(!isShortcut(event, name), `${JSON.stringify(event)} is not ${name}`);
  // Ctrl+Enter adds from the add dialog, and in the list it still opens the details.
  assert.ok(isShortcut(key('Enter', { ctrlKey: true }), 'addNow') && isShortcut(key('Enter', { ctrlKey: true }), 'activate'));
  assert.throws(() => isShortcut(key('x'), 'nothing'), /no shortcut nothing/);
});

test('menus label a shortcut by its first chord', () => {
  assert.deepEqual(['add', 'togglePause', 'remove', 'activate', 'contextMenu', 'addNow'].map(keyLabel), ['Ctrl+N', 'Space', 'Delete', 'Enter', 'ContextMenu', 'Ctrl+Enter']);
  assert.equal(keyLabel('nothing'), null);
  for (const [name, chords] of Object.entries(SHORTCUTS)) assert.ok(chords.length > 0, name);
});
