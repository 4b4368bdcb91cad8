// Small DOM helpers shared by the page's parts: element building, the status
// message, the command call with its error handling, and the clipboard.

import { call } from './api.mjs';
import { t } from './i18n.mjs';

export const $ = (id) => document.getElementById(id);

// el('button', {class: 'x', onclick: fn, title: 't'}, 'text', child…)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// --- the status message --------------------------------------------------------
// One message at a time; it names what it is about and clears itself, so a
// message never outlives what it describes.

let noteTimer = null;
export function note(text, { error = false, ms } = {}) {
  const bar = $('status');
  clearTimeout(noteTimer);
  bar.textContent = text;
  bar.title = text;
  bar.classList.toggle('error', error);
  noteTimer = setTimeout(() => {
    bar.textContent = '';
    bar.title = '';
    bar.classList.remove('error');
  }, ms ?? (error ? 12000 : 5000));
}

// --- commands --------------------------------------------------------------------

// What a caught failure says to the user: a thrown page error has no words of its own.
export const failureSays = (failure) => (failure && typeof failure.words === 'string' ? failure.words : failure && failure.text ? failure.text : String(failure));

// Calls a command and reports its failure in the status bar as "`about`:
// why" (`about` names the subject in the user's language); resolves to
// undefined on failure.
export async function attempt(cmd, args, about) {
  try {
    return await call(cmd, args);
  } catch (failure) {
    note(t('common.failedAbout', { about, error: failureSays(failure) }), { error: true });
    return undefined;
  }
}

// --- clipboard --------------------------------------------------------------------

export function copyText(text) {
  const area = el('textarea', { class: 'offscreen', readonly: true });
  area.value = text;
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  if (!ok && navigator.clipboard) return navigator.clipboard.writeText(text).then(() => true, () => false);
  return Promise.resolve(ok);
}

// Base64 of an ArrayBuffer, in chunks (String.fromCharCode has an argument limit).
export function base64(buffer) {
  const view = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < view.length; i += 0x8000) text += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(text);
}

export function openDialog(dialog) {
  if (!dialog.open) dialog.showModal();
}

// Resolves with the dialog's returnValue when it closes.
export function dialogResult(dialog) {
  return new Promise((resolve) => {
    dialog.returnValue = '';
    dialog.addEventListener('close', () => resolve(dialog.returnValue), { once: true });
    openDialog(dialog);
  });
}
