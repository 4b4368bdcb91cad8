// Multi-selection in an ordered list, as file managers do it: a click selects
// one row, Ctrl toggles one, Shift extends from the anchor to the clicked row.

// Returns {selected: Set, anchor, cursor}. `order` is the visible gid order.
export function clickSelect(state, order, gid, { shift = false, ctrl = false } = {}) {
  const selected = new Set(state.selected || []);
  let anchor = state.anchor;
  if (shift && anchor !== undefined && anchor !== null && order.includes(anchor)) {
    const a = order.indexOf(anchor);
    const b = order.indexOf(gid);
    const [from, to] = a < b ? [a, b] : [b, a];
    const range = order.slice(from, to + 1);
    const base = ctrl ? selected : new Set();
    for (const g of range) base.add(g);
    return { selected: base, anchor, cursor: gid };
  }
  if (ctrl) {
    if (selected.has(gid)) selected.delete(gid);
    else selected.add(gid);
    return { selected, anchor: gid, cursor: gid };
  }
  return { selected: new Set([gid]), anchor: gid, cursor: gid };
}

// Moves the cursor by `delta` rows (arrow keys, Page Up/Down, Home/End);
// with Shift the selection follows from the anchor.
export function moveCursor(state, order, delta, { shift = false } = {}) {
  if (!order.length) return { selected: new Set(), anchor: null, cursor: null };
  const at = order.indexOf(state.cursor);
  const start = at < 0 ? (delta > 0 ? -1 : order.length) : at;
  const next = Math.max(0, Math.min(order.length - 1, start + delta));
  const gid = order[next];
  if (shift) return clickSelect({ ...state, anchor: state.anchor ?? state.cursor ?? gid }, order, gid, { shift: true });
  return { selected: new Set([gid]), anchor: gid, cursor: gid };
}

// Keeps only gids still present (after a refresh or a filter change).
export function pruneSelection(state, present) {
  const has = (g) => present.has(g);
  return {
    selected: new Set([...(state.selected || [])].filter(has)),
    anchor: has(state.anchor) ? state.anchor : null,
    cursor: has(state.cursor) ? state.cursor : null,
  };
}

// The index range of rows to draw for a scroll position, with `overscan`
// rows above and below so fast scrolling shows no gaps.
export function visibleRange(scrollTop, viewportHeight, rowHeight, count, overscan = 6) {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0 };
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const shown = Math.ceil(Math.max(0, viewportHeight) / rowHeight) + 1;
  const start = Math.max(0, Math.min(count, first) - overscan);
  const end = Math.min(count, first + shown + overscan);
  return { start, end };
}
