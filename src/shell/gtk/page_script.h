/*
 * Gives page code a promise-based call into the shell and a subscription to named events. invoke
 * files its promise callbacks in `pending` under a fresh id and posts {id, cmd, args}; the shell
 * answers later through __KESTRUNE_IPC__, where reply looks up that id and settles the promise.
 * Events use the other table, `listeners`, which maps a name to a set of functions. The error and
 * link handlers at the end go out through the same invoke.
 */
#pragma once
// The script the shell puts into every page before the page's own scripts:
// window.__KESTRUNE__.invoke(cmd, args) -> Promise and .listen(event, fn),
// the reply and event entry points the shell calls, the opener's link
// handling, and uncaught page errors sent to the log channel. User scripts are not subject to the
// page's CSP.

namespace kestrune::gtk {

// The early return lets the script run twice in one page: without it, redefining __KESTRUNE_IPC__,
// which is not configurable, would throw. An id is removed before its promise settles, so after
// the reply to id 1 a second reply for 1 finds nothing and is ignored. event walks a copy of the
// set, so a listener may unsubscribe while it runs, and one that throws does not stop the rest.
// report swallows its own failed call because an unhandled rejection there would trigger report
// again.
inline constexpr const char* kPageScript = R"JS(
(() => {
  'use strict';
  if (window.__KESTRUNE__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const internal = Object.freeze({
    resolve(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    // The same as one JSON value: {id, ok, value}. The shell sends replies so,
    // as a single call with a JSON argument, which the script engine reads as
    // JSON rather than compiling it as a program.
    reply(message) {
      internal.resolve(message.id, message.ok, message.value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of [...set]) {
        try { fn({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__KESTRUNE_IPC__', { value: internal });

  const api = Object.freeze({
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          window.webkit.messageHandlers.kestrune.postMessage({ id, cmd, args });
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
  });
  Object.defineProperty(window, '__KESTRUNE__', { value: api });

  // Errors the page does not catch go to kestrune.log through the log channel.
  const report = (message, location) => {
    api.invoke('plugin:log|log', { level: 'error', message: String(message), location })
      .catch(() => undefined);
  };
  window.addEventListener('error', (event) => {
    report(event.message, `${event.filename}:${event.lineno}:${event.colno}`);
  });
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    report(`unhandled rejection: ${reason && reason.stack ? reason.stack : reason}`, '');
  });

  // Links meant for a browser open in the desktop's default handler.
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0) return;
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    const modified = event.ctrlKey || event.shiftKey;
    if (!modified && link.target !== '_blank') return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    api.invoke('plugin:opener|open_url', { url: url.href }).catch((e) => console.error(e));
  }, true);
})();
)JS";

}  // namespace kestrune::gtk
