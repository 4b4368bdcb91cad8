// The strip of banners under the toolbar: what the program reports on its
// own and the user should see without being stopped. Every banner has a
// close button; none takes the focus or blocks the window. A banner is keyed,
// so a repeated report updates its banner instead of stacking a copy.

import { el } from './ui.mjs';
import { t } from './i18n.mjs';

export class Banners {
  constructor(box) {
    this.box = box;
    this.items = new Map();
    this.dismissed = new Set();
  }

  // {key, tone: 'info'|'warn'|'bad', title, text, facts, lines, actions: [{label, run}]}
  // Returns the banner's element, or null when the user dismissed this key.
  show(spec) {
    if (this.dismissed.has(spec.key)) return null;
    const tone = spec.tone || 'info';
    const old = this.items.get(spec.key);
    const body = el('div', { class: 'banner-body', title: [spec.title, spec.text].filter(Boolean).join('\n') },
      el('strong', { class: 'banner-title' }, spec.title,
        spec.count > 1 ? el('span', { class: 'banner-count' }, ` (${spec.count} times)`) : null),
      spec.text ? el('span', { class: 'banner-text' }, spec.text) : null);
    const buttons = (spec.actions || []).map((a) => el('button', { type: 'button', dataset: { action: a.id || '' }, onclick: a.run }, a.label));
    // The engine's lines and the like: behind a button, so a small window
    // keeps the banner to its sentence and its buttons.
    let more = null;
    if (spec.lines && spec.lines.length) {
      const id = `banner-more-${(this.serial = (this.serial || 0) + 1)}`;
      const open = Boolean(old && old.querySelector('.banner-more:not([hidden])'));
      more = el('div', { class: 'banner-more', id, hidden: !open },
        spec.facts ? el('p', { class: 'banner-facts' }, spec.facts) : null,
        el('pre', { class: 'banner-lines', tabindex: '0', 'aria-label': spec.linesLabel || 'Details' }, spec.lines.join('\n')));
      const toggle = el('button', {
        type: 'button', dataset: { action: 'details' }, 'aria-expanded': open ? 'true' : 'false', 'aria-controls': id,
        title: spec.linesLabel || 'Details',
        onclick: () => {
          const show = more.hidden;
          more.hidden = !show;
          toggle.setAttribute('aria-expanded', show ? 'true' : 'false');
          toggle.textContent = show ? t('banner.hideDetails') : t('banner.details');
        },
      }, open ? t('banner.hideDetails') : t('banner.details'));
      buttons.unshift(toggle);
    } else if (spec.facts) {
      body.append(el('span', { class: 'banner-facts' }, ` (${spec.facts})`));
    }
    const close = el('button', {
      type: 'button', class: 'icon banner-close', title: t('banner.dismiss'), 'aria-label': t('banner.dismiss.label', { title: spec.title }),
      onclick: () => this.dismiss(spec.key),
    }, '✕');
    const node = el('div', {
      class: `banner ${tone}`, role: tone === 'bad' ? 'alert' : 'status', dataset: { key: spec.key, tone },
    }, body, buttons.length ? el('div', { class: 'banner-actions' }, ...buttons) : null, close, more);
    if (old) old.replaceWith(node);
    else this.box.append(node);
    this.items.set(spec.key, node);
    return node;
  }

  has(key) {
    return this.items.has(key);
  }

  // Removes a banner without remembering it (what it described is over).
  remove(key) {
    const node = this.items.get(key);
    if (!node) return;
    const hadFocus = node.contains(document.activeElement);
    node.remove();
    this.items.delete(key);
    if (hadFocus) this.focusAfter();
  }

  // The user closed it: the same report does not come back.
  dismiss(key) {
    this.dismissed.add(key);
    this.remove(key);
  }

  // Removes every banner whose key starts with `prefix`.
  removeWhere(prefix) {
    for (const key of [...this.items.keys()]) if (key.startsWith(prefix)) this.remove(key);
  }

  // The focus goes to the next banner's close button, else back to the list.
  focusAfter() {
    const next = this.box.querySelector('.banner-close');
    if (next) next.focus();
    else document.getElementById('task-list')?.focus();
  }
}
