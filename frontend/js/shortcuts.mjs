// Every keyboard shortcut of the window in one table: which keys do what,
// and the label a menu shows beside an action. A chord names its key (the
// event's `key`, letters in either case) and, where it matters, whether Ctrl
// (or Cmd) and Shift must be held (true) or must not be (false); a modifier
// it leaves out may be either.
//
//   if (isShortcut(event, 'add')) addDialog.open();
//   keyLabel('remove')   // "Delete"

export const SHORTCUTS = Object.freeze({
  // The web view's own reload is never wanted: the page holds live state.
  reload: [{ key: 'F5' }, { key: 'BrowserRefresh' }, { key: 'r', ctrl: true }],
  quit: [{ key: 'q', ctrl: true }],
  add: [{ key: 'n', ctrl: true }],
  search: [{ key: 'f', ctrl: true }],
  // Closes a menu, clears the search, closes the details or clears the selection.
  escape: [{ key: 'Escape' }],
  // The list: the cursor moves (Shift extends the selection).
  down: [{ key: 'ArrowDown' }],
  up: [{ key: 'ArrowUp' }],
  pageDown: [{ key: 'PageDown' }],
  pageUp: [{ key: 'PageUp' }],
  first: [{ key: 'Home' }],
  last: [{ key: 'End' }],
  selectAll: [{ key: 'a', ctrl: true }],
  togglePause: [{ key: ' ', ctrl: false }],
  remove: [{ key: 'Delete' }],
  activate: [{ key: 'Enter' }],
  contextMenu: [{ key: 'ContextMenu' }, { key: 'F10', shift: true }],
  // The add dialog adds from any of its fields.
  addNow: [{ key: 'Enter', ctrl: true }],
  // The details pane's tabs.
  nextTab: [{ key: 'ArrowRight' }],
  previousTab: [{ key: 'ArrowLeft' }],
});

function matches(event, chord) {
  const key = chord.key.length === 1 ? String(event.key).toLowerCase() === chord.key : event.key === chord.key;
  if (!key) return false;
  const ctrl = Boolean(event.ctrlKey || event.metaKey);
  if (chord.ctrl !== undefined && chord.ctrl !== ctrl) return false;
  if (chord.shift !== undefined && chord.shift !== Boolean(event.shiftKey)) return false;
  return true;
}

// Whether the key event is the shortcut `name`.
export function isShortcut(event, name) {
  const chords = SHORTCUTS[name];
  if (!chords) throw new Error(`no shortcut ${name}`);
  return chords.some((chord) => matches(event, chord));
}

// The shortcut's first chord as a menu shows it: "Ctrl+N", "Space", "Delete".
export function keyLabel(name) {
  const chord = SHORTCUTS[name] && SHORTCUTS[name][0];
  if (!chord) return null;
  const key = chord.key === ' ' ? 'Space' : chord.key.length === 1 ? chord.key.toUpperCase() : chord.key;
  return `${chord.ctrl ? 'Ctrl+' : ''}${chord.shift ? 'Shift+' : ''}${key}`;
}
