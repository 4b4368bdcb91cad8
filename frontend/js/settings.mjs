// The settings page: one form per group, read from and written to the
// configuration stores (config.json's preferences, system.json's engine
// options) through the store commands, then `refresh_runtime_config`, then
// whatever applies the change at once (the running engine's options, the
// extension API, the log level, autostart). A form keeps what the user typed
// until it is saved: a failed save says what failed and loses nothing.
// Anything whose back end this build lacks says so in place of a control.

import { CAPABILITY_WORDS, capabilityProblem } from './capabilities.mjs';
import { t, tn, formatNumber, currentLocale } from './i18n.mjs';
import { $, el, note, dialogResult, failureSays } from './ui.mjs';
import { call } from './api.mjs';
import {
  GROUPS, dayName, PROTOCOLS, groupById, fieldId, readGroup, checkGroup, checkField, applyGroup, liveOptions,
  effectiveSpeedLimits, categoryToStored, newCategory, composeBackup, parseBackup, mergeTrackers,
} from './settingsmodel.mjs';

const NOT_AVAILABLE = () => t('settings.notAvailable');
const BACKUP_FILTERS = () => [{ name: t('settings.backup.filter'), extensions: ['json'] }];
// Sizes of a server.met and a nodes.dat that list nothing (their headers).
const ED2K_EMPTY_SERVER_MET = 5;
const ED2K_EMPTY_NODES_DAT = 12;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A failure's words; a missing command reads as "not available".
function why(failure) {
  if (failure instanceof Error) return failure.message;
  return failure && failure.missing ? NOT_AVAILABLE() : failureSays(failure);
}

// A text whose {name} placeholders are nodes (links): the pieces in order.
function credits(text, nodes) {
  return text.split(/(\{\w+\})/).filter(Boolean).map((piece) => nodes[piece.slice(1, -1)] || piece);
}

// A small report (an object of scalars, lists and objects) as a definition list.
function facts(object) {
  const list = el('dl', { class: 'facts' });
  for (const [key, value] of Object.entries(object || {})) {
    let text;
    if (value === null || value === undefined || value === '') text = '—';
    else if (Array.isArray(value)) text = value.length ? value.map((v) => (isObject(v) ? Object.values(v).join(' ') : String(v))).join(', ') : t('settings.facts.none');
    else if (isObject(value)) text = Object.entries(value).map(([k, v]) => `${k}: ${isObject(v) || Array.isArray(v) ? JSON.stringify(v) : v}`).join('; ');
    else if (typeof value === 'boolean') text = value ? t('settings.facts.yes') : t('settings.facts.no');
    else text = String(value);
    list.append(el('dt', {}, key.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/^./, (c) => c.toUpperCase())), el('dd', { title: text }, text));
  }
  return list;
}

const BROWSERS = { chrome: 'Chrome', edge: 'Edge', firefox: 'Firefox', chromium: 'Chromium', brave: 'Brave', vivaldi: 'Vivaldi' };
const words = (status) => String(status || 'unknown').replace(/_/g, ' ');

// The native-messaging status report: the helper program, then each
// browser's host manifest, then the last check at start-up.
function nativeMessagingReport(report) {
  if (!isObject(report) || !isObject(report.current)) return facts(report);
  const out = [];
  const launcher = isObject(report.current.launcher) ? report.current.launcher : {};
  out.push(el('p', {}, t('settings.native.helper', { status: words(launcher.status) }), launcher.path ? el('span', { class: 'where' }, ` — ${launcher.path}`) : null));
  const manifests = Array.isArray(report.current.manifests) ? report.current.manifests : [];
  out.push(el('ul', { class: 'plain report' }, manifests.map((m) => el('li', {},
    el('span', {}, `${BROWSERS[m.browser] || m.browser}: ${m.status === 'not_installed' ? t('settings.native.notInstalled') : words(m.status)}`),
    m.status !== 'not_installed' && m.path ? el('span', { class: 'where' }, m.path) : null))));
  const startup = isObject(report.startup) ? report.startup : null;
  if (startup) {
    const checked = isObject(startup.report) && startup.report.checked_at ? new Date(startup.report.checked_at) : null;
    out.push(el('p', { class: 'muted' }, checked && !Number.isNaN(checked.getTime()) ? t('settings.native.registeredAt', { status: words(startup.status), when: checked.toLocaleString(currentLocale()) }) : t('settings.native.registered', { status: words(startup.status) })));
  }
  return out;
}

function formatWhen(ms) {
  if (!ms) return 'never';
  try {
    return new Date(ms).toLocaleString();
  } catch {
    return String(ms);
  }
}

export class SettingsPage {
  // `capabilities()` tells what the running engine can do ({name: boolean}, or null while unknown).
  constructor({ engineCommand, capabilities } = {}) {
    this.engineCommand = engineCommand || ((cmd) => call(cmd, { cause: 'manualRestart' }));
    this.capabilities = capabilities || (() => null);
    this.stores = null;
    this.drafts = new Map();
    this.current = 'general';
    this.loading = null;
    this.portEvents = [];
    this.apiRefusal = null;
    this.nav = $('settings-nav');
    this.body = $('settings-body');
    for (const group of GROUPS) {
      this.nav.append(el('button', {
        type: 'button', class: 'nav-item', role: 'tab', id: `settings-tab-${group.id}`, dataset: { group: group.id },
        'aria-controls': 'settings-body', onclick: () => this.select(group.id),
      }, el('span', {}, group.title), el('span', { class: 'dirty-mark', 'aria-hidden': 'true' })));
    }
    this.nav.addEventListener('keydown', (event) => this.navKey(event));
  }

  // --- loading ----------------------------------------------------------------------------

  async load() {
    const stores = { prefs: {}, system: {}, autostart: undefined, available: true, problem: '' };
    try {
      const prefs = await call('plugin:store|get', { path: 'config.json', key: 'preferences' });
      stores.prefs = isObject(prefs) ? prefs : {};
      const system = await call('plugin:store|entries', { path: 'system.json' });
      stores.system = isObject(system) ? system : {};
    } catch (failure) {
      stores.available = false;
      stores.problem = failure.missing ? t('settings.cannotRead') : t('settings.readFailed', { why: failureSays(failure) });
    }
    try {
      stores.autostart = Boolean(await call('plugin:autostart|is_enabled'));
    } catch {
      stores.autostart = undefined;
    }
    this.stores = stores;
    return stores;
  }

  async show(groupId) {
    if (groupId) this.current = groupId;
    this.loading = this.load();
    await this.loading;
    // What is not being edited shows the stores as they are now.
    for (const [id, draft] of this.drafts) if (!draft.dirty) this.drafts.delete(id);
    this.render();
  }

  select(groupId, { focus = false } = {}) {
    this.current = groupId;
    this.render();
    if (focus) $(`settings-tab-${groupId}`)?.focus();
  }

  navKey(event) {
    const at = GROUPS.findIndex((g) => g.id === this.current);
    let next = -1;
    if (event.key === 'ArrowDown' || event.key === 'ArrowRight') next = (at + 1) % GROUPS.length;
    if (event.key === 'ArrowUp' || event.key === 'ArrowLeft') next = (at - 1 + GROUPS.length) % GROUPS.length;
    if (event.key === 'Home') next = 0;
    if (event.key === 'End') next = GROUPS.length - 1;
    if (next < 0) return;
    event.preventDefault();
    this.select(GROUPS[next].id, { focus: true });
  }

  values(group) {
    if (!this.drafts.has(group.id)) this.drafts.set(group.id, { values: readGroup(group, this.stores), dirty: false, problems: {}, status: null });
    return this.drafts.get(group.id);
  }

  // --- rendering ----------------------------------------------------------------------------

  render() {
    for (const button of this.nav.children) {
      const on = button.dataset.group === this.current;
      button.setAttribute('aria-selected', on ? 'true' : 'false');
      button.tabIndex = on ? 0 : -1;
      button.classList.toggle('dirty', Boolean(this.drafts.get(button.dataset.group)?.dirty));
      // The page may take its language after the tabs were made.
      button.firstChild.textContent = groupById(button.dataset.group).title;
    }
    const group = groupById(this.current);
    if (!this.stores) return;
    if (!this.stores.available) {
      this.body.replaceChildren(el('div', { class: 'settings-group', id: `group-${group.id}` },
        el('h2', {}, group.title),
        el('p', { class: 'unavailable', role: 'note' }, this.stores.problem)));
      return;
    }
    const draft = this.values(group);
    const form = el('form', { class: 'settings-group', id: `group-${group.id}`, novalidate: true, 'aria-labelledby': `group-title-${group.id}` });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.save(group.id);
    });
    form.append(el('h2', { id: `group-title-${group.id}` }, group.title));
    const grid = el('div', { class: 'fields' });
    for (const field of group.fields) {
      if (field.store === 'autostart' && this.stores.autostart === undefined) {
        grid.append(this.unavailableRow(field.label));
        continue;
      }
      if (['categories', 'profiles', 'rules'].includes(field.type)) continue;
      grid.append(...this.fieldRow(group, field, draft));
    }
    for (const [label, text] of group.unavailable || []) grid.append(this.unavailableRow(label, text));
    form.append(grid);
    const extra = this.extras(group, draft);
    if (extra) form.append(...extra);
    const status = el('p', { class: `group-status${draft.status?.error ? ' error' : ''}`, id: `group-status-${group.id}`, role: 'status', 'aria-live': 'polite' });
    if (draft.status) status.append(draft.status.text);
    if (draft.status?.restart) {
      status.append(' ', el('button', { type: 'button', id: 'settings-restart-engine', onclick: () => this.restartEngine(group.id) }, t('settings.restartEngine')));
    }
    form.append(el('div', { class: 'group-actions' },
      status,
      el('button', { type: 'button', id: `group-revert-${group.id}`, disabled: !draft.dirty, onclick: () => this.revert(group.id) }, t('settings.revert')),
      el('button', { type: 'submit', class: 'primary', id: `group-save-${group.id}`, disabled: !draft.dirty }, t('settings.save'))));
    // The keyboard focus stays where it was (a rebuilt Save button keeps it;
    // a disabled one hands it to the status line's group).
    const focused = this.body.contains(document.activeElement) ? document.activeElement.id : '';
    this.body.replaceChildren(form);
    if (focused) {
      const again = $(focused);
      if (again && !again.disabled) again.focus();
      else this.body.focus({ preventScroll: true });
    }
  }

  // Beside a setting the running engine does not act on: why.
  capabilityNote(field, id) {
    const text = field.capability ? capabilityProblem(this.capabilities(), field.capability) : '';
    return text ? el('p', { class: 'unavailable', id: `${id}-capability`, role: 'note' }, text) : null;
  }

  unavailableRow(label, text = NOT_AVAILABLE()) {
    return el('div', { class: 'field-row full unavailable-row' }, el('span', { class: 'label' }, label), el('span', { class: 'unavailable' }, text));
  }

  changed(group, key, value) {
    const draft = this.values(group);
    draft.values[key] = value;
    draft.dirty = true;
    delete draft.problems[key];
    if (draft.status && !draft.status.error) draft.status = null;
    const field = group.fields.find((f) => f.key === key);
    const problem = $(`${fieldId(field)}-problem`);
    if (problem) {
      problem.textContent = '';
      problem.hidden = true;
    }
    $(fieldId(field))?.removeAttribute('aria-invalid');
    for (const id of [`group-save-${group.id}`, `group-revert-${group.id}`]) {
      const button = $(id);
      if (button) button.disabled = false;
    }
    $(`settings-tab-${group.id}`)?.classList.add('dirty');
  }

  fieldRow(group, field, draft) {
    const id = fieldId(field);
    const value = draft.values[field.key];
    const problemText = draft.problems[field.key] || '';
    const problem = el('p', { class: 'problem', id: `${id}-problem`, hidden: !problemText }, problemText);
    const invalid = problemText ? 'true' : null;
    const set = (v) => this.changed(group, field.key, v);
    if (field.type === 'bool' || field.type === 'scope') {
      const box = el('input', { type: 'checkbox', id, checked: Boolean(value), 'aria-describedby': `${id}-problem`, 'aria-invalid': invalid, onchange: (e) => set(e.target.checked) });
      return [el('div', { class: 'field-row full' }, el('label', { class: 'check', for: id }, box, ` ${field.label}`), problem, this.capabilityNote(field, id))];
    }
    let control;
    if (field.type === 'select') {
      control = el('select', { id, 'aria-invalid': invalid, onchange: (e) => set(e.target.value) },
        field.choices.map(([v, label]) => el('option', { value: v, selected: v === value }, label)));
      if (!field.choices.some(([v]) => v === value)) control.prepend(el('option', { value, selected: true }, value));
    } else if (field.type === 'days') {
      control = el('div', { class: 'days', id, role: 'group', 'aria-label': field.label },
        [0, 1, 2, 3, 4, 5, 6].map((i) => el('label', { class: 'day' },
          el('input', { type: 'checkbox', checked: value === 0 || (value & (1 << i)) !== 0, dataset: { day: i }, onchange: () => {
            let mask = 0;
            for (const box of control.querySelectorAll('input')) if (box.checked) mask |= 1 << Number(box.dataset.day);
            set(mask === 127 ? 0 : mask);
          } }), ` ${dayName(i)}`)));
    } else if (field.type === 'lines') {
      control = el('textarea', { id, rows: 3, spellcheck: 'false', 'aria-invalid': invalid, oninput: (e) => set(e.target.value) });
      control.value = value;
    } else {
      const type = field.type === 'secret' ? 'password' : field.type === 'time' ? 'time' : 'text';
      control = el('input', {
        type, id, spellcheck: 'false', autocomplete: 'off', placeholder: field.placeholder || (field.def !== '' && field.store === 'system' ? t('settings.defaultValue', { value: field.def }) : null),
        inputmode: ['int', 'port'].includes(field.type) ? 'numeric' : null, 'aria-invalid': invalid, 'aria-describedby': `${id}-problem`,
        oninput: (e) => set(e.target.value),
        onchange: (e) => {
          const p = checkField(field, e.target.value);
          if (p) this.showProblem(group, field.key, p);
        },
      });
      control.value = value;
      if (['int', 'port', 'size', 'ratio', 'time'].includes(field.type)) control.classList.add('short');
      if (field.type === 'dir') control = this.dirLine(control, field, set);
      if (field.type === 'secret') control = this.secretLine(control, set);
    }
    return [el('label', { for: id, class: 'field-label' }, field.label), el('div', { class: 'field-control' }, control, problem)];
  }

  dirLine(input, field, set) {
    const choose = el('button', { type: 'button', id: `${input.id}-choose`, onclick: async () => {
      try {
        const picked = await call('plugin:dialog|open', { directory: true, multiple: false, defaultPath: input.value || null, title: field.label });
        const path = Array.isArray(picked) ? picked[0] : picked;
        if (typeof path === 'string' && path) {
          input.value = path;
          set(path);
        }
      } catch (failure) {
        if (failure.missing) choose.hidden = true;
        else note(t('common.failedAbout', { about: field.label, error: failureSays(failure) }), { error: true });
      }
    } }, t('settings.choose'));
    return el('div', { class: 'dir-line' }, input, choose);
  }

  secretLine(input, set) {
    const show = el('button', { type: 'button', 'aria-pressed': 'false', onclick: () => {
      const shown = input.type === 'text';
      input.type = shown ? 'password' : 'text';
      show.setAttribute('aria-pressed', shown ? 'false' : 'true');
      show.textContent = shown ? t('settings.secret.show') : t('settings.secret.hide');
    } }, t('settings.secret.show'));
    const make = el('button', { type: 'button', title: t('settings.secret.new.title'), onclick: () => {
      const bytes = new Uint8Array(18);
      crypto.getRandomValues(bytes);
      input.value = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
      set(input.value);
    } }, t('settings.secret.new'));
    return el('div', { class: 'dir-line' }, input, show, make);
  }

  showProblem(group, key, text) {
    const draft = this.values(group);
    draft.problems[key] = text;
    const field = group.fields.find((f) => f.key === key);
    const problem = $(`${fieldId(field)}-problem`);
    if (problem) {
      problem.textContent = text;
      problem.hidden = false;
    }
    $(fieldId(field))?.setAttribute('aria-invalid', 'true');
  }

  setStatus(groupId, text, { error = false, restart = null } = {}) {
    const draft = this.values(groupById(groupId));
    draft.status = { text, error, restart };
    if (this.current === groupId) this.render();
  }

  // --- saving --------------------------------------------------------------------------------

  revert(groupId) {
    this.drafts.delete(groupId);
    this.render();
  }

  async save(groupId) {
    const group = groupById(groupId);
    const draft = this.values(group);
    const values = draft.values;
    draft.problems = checkGroup(group, values);
    if (Object.keys(draft.problems).length) {
      draft.status = { text: t('settings.notSaved'), error: true };
      this.render();
      this.body.querySelector('[aria-invalid=true]')?.focus();
      return false;
    }
    // The back end's own checks, before anything is written.
    const refused = await this.backEndChecks(group, values);
    if (refused) {
      Object.assign(draft.problems, refused);
      draft.status = { text: t('settings.notSaved'), error: true };
      this.render();
      this.body.querySelector('[aria-invalid=true]')?.focus();
      return false;
    }
    const saveButton = $(`group-save-${groupId}`);
    if (saveButton) saveButton.disabled = true;
    // Fresh copies: a port switch may have changed the preferences meanwhile.
    let fresh;
    try {
      const prefs = await call('plugin:store|get', { path: 'config.json', key: 'preferences' });
      const system = await call('plugin:store|entries', { path: 'system.json' });
      fresh = { prefs: isObject(prefs) ? prefs : {}, system: isObject(system) ? system : {} };
    } catch (failure) {
      this.setStatus(groupId, t('settings.notSaved.read', { why: why(failure) }), { error: true });
      return false;
    }
    const result = applyGroup(group, values, fresh);
    try {
      await call('plugin:store|set', { path: 'config.json', key: 'preferences', value: result.prefs });
      await call('plugin:store|save', { path: 'config.json' });
    } catch (failure) {
      this.setStatus(groupId, t('settings.notSaved.why', { why: why(failure) }), { error: true });
      return false;
    }
    this.stores.prefs = result.prefs;
    if (result.changedSystem.length) {
      try {
        await call('replace_system_config', { config: result.system });
      } catch (failure) {
        this.setStatus(groupId, t('settings.savedNoEngine', { why: why(failure) }), { error: true });
        return false;
      }
    }
    this.stores.system = result.system;
    const notes = [];
    try {
      await call('refresh_runtime_config');
    } catch (failure) {
      this.setStatus(groupId, t('settings.savedNotTaken', { why: why(failure) }), { error: true });
      return false;
    }
    const restart = [...result.restartPrefs];
    await this.applyNow(group, values, result, notes, restart);
    this.drafts.delete(groupId);
    const draftAfter = this.values(group);
    let text = t('settings.saved');
    if (notes.length) text += ` ${notes.map((n) => n.text).join(' ')}`;
    if (restart.length) text += ` ${t('settings.mustRestart', { what: [...new Set(restart)].join(', ') })}`;
    draftAfter.status = { text, error: notes.some((n) => n.error), restart: restart.length ? restart : null };
    this.render();
    return true;
  }

  // Problems found by the back end's own checks, by field key, or null.
  async backEndChecks(group, values) {
    if (group.id === 'general' && values.fileCategories.length) {
      try {
        await call('validate_file_categories', { categories: values.fileCategories.map(categoryToStored), baseDir: values.dir.trim() });
      } catch (failure) {
        if (!failure.missing) return { fileCategories: failureSays(failure) };
      }
    }
    if (group.id === 'network' && values['no-proxy'].trim()) {
      try {
        const normalized = await call('normalize_proxy_bypass', { value: values['no-proxy'] });
        if (typeof normalized === 'string') values['no-proxy'] = normalized;
      } catch (failure) {
        if (!failure.missing) return { 'no-proxy': failureSays(failure) };
      }
    }
    return null;
  }

  // What applies a saved change at once; what cannot goes to `restart`.
  async applyNow(group, values, result, notes, restart) {
    const previous = this.stores.autostart;
    if (group.id === 'general' && this.stores.autostart !== undefined && values.autostart !== previous) {
      try {
        await call(values.autostart ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
        this.stores.autostart = values.autostart;
      } catch (failure) {
        notes.push({ text: t('settings.note.autostart', { why: why(failure) }), error: true });
      }
    }
    const { live, restart: later } = liveOptions(result.changedSystem, result.system, group);
    restart.push(...later);
    if (group.id === 'speed') Object.assign(live, effectiveSpeedLimits(values, new Date()));
    if (Object.keys(live).length) restart.push(...await this.changeEngineOptions(live, notes));
    if (group.id === 'browser' && result.changedPrefs.some((k) => ['extensionApiPort', 'allowRemoteAccess', 'extensionApiSecret'].includes(k))) {
      this.apiRefusal = null;
      try {
        const port = await call('restart_http_api', { port: Number(values.extensionApiPort) });
        if (this.apiRefusal) notes.push({ text: this.apiRefusal, error: true });
        else notes.push({ text: t('settings.note.apiPort', { port }), error: false });
      } catch (failure) {
        notes.push({ text: t('settings.note.api', { why: why(failure) }), error: true });
      }
    }
    if (group.id === 'advanced' && result.changedPrefs.includes('logLevel')) {
      try {
        await call('set_app_log_level', { level: values.logLevel });
      } catch (failure) {
        notes.push({ text: t('settings.note.logLevel', { why: why(failure) }), error: true });
      }
    }
    if (group.id === 'bittorrent' && result.changedPrefs.some((k) => k.startsWith('btPeerBlocklist'))) {
      try {
        await call('reconcile_bt_peer_blocklist');
      } catch (failure) {
        if (!failure.missing) notes.push({ text: t('settings.note.blocklist', { why: why(failure) }), error: true });
      }
    }
  }

  // Sends options to the running engine; answers the names it would not take.
  async changeEngineOptions(options, notes) {
    const later = { text: t('settings.engineLater'), error: false };
    const state = await call('engine_supervisor_state').catch(() => null);
    if (state && state.phase !== 'running') {
      notes.push(later);
      return [];
    }
    try {
      await call('aria2_change_global_option', { options });
      return [];
    } catch (failure) {
      if (failure.missing) {
        notes.push(later);
        return [];
      }
    }
    // One at a time, to find the ones the running engine refuses.
    const refused = [];
    for (const [key, value] of Object.entries(options)) {
      try {
        await call('aria2_change_global_option', { options: { [key]: value } });
      } catch {
        refused.push(key);
      }
    }
    return refused;
  }

  async restartEngine(groupId) {
    const draft = this.values(groupById(groupId));
    try {
      await this.engineCommand('engine_restart', 'manualRestart');
      draft.status = { text: t('settings.engineRestarting'), error: false };
    } catch (failure) {
      draft.status = { text: t('settings.engineRestartFailed', { why: why(failure) }), error: true, restart: draft.status?.restart };
    }
    this.render();
  }

  // --- group extras ---------------------------------------------------------------------------

  extras(group, draft) {
    switch (group.id) {
      case 'general': return [this.categoriesEditor(group, draft)];
      case 'downloads': return [this.userAgentEditor(group, draft)];
      case 'bittorrent': return [this.trackerTools(group, draft), this.blocklistSection(), this.upnpSection()];
      case 'network': return [this.systemProxySection(group), this.passwordsSection()];
      case 'browser': return [this.apiRefusalNote(), this.nativeMessagingSection(), this.handlersSection()];
      case 'ports': return [this.portEventsSection(), this.ed2kBootstrapSection()];
      case 'advanced': return [this.advancedActions(), this.aboutSection()];
      default: return null;
    }
  }

  section(title, id, ...children) {
    return el('section', { class: 'settings-section', id, 'aria-label': title }, el('h3', {}, title), ...children);
  }

  // A section that fills itself from a command; a missing command leaves the
  // "not available" text in its place.
  async fill(box, cmd, args, render) {
    try {
      const reply = await call(cmd, args);
      box.replaceChildren(...[render(reply)].flat());
    } catch (failure) {
      box.replaceChildren(el('p', { class: failure.missing ? 'unavailable' : 'problem' }, why(failure)));
    }
  }

  categoriesEditor(group, draft) {
    const cats = draft.values.fileCategories;
    const update = () => this.changed(group, 'fileCategories', cats);
    const problemText = draft.problems.fileCategories || '';
    const list = el('div', { class: 'categories', id: 'settings-categories' });
    cats.forEach((c, i) => {
      const input = (key, label, props = {}) => {
        const node = el(props.rows ? 'textarea' : 'input', { type: props.rows ? null : 'text', spellcheck: 'false', 'aria-label': t('settings.category.field', { field: label, n: i + 1 }), placeholder: props.placeholder || null, rows: props.rows || null, oninput: (e) => {
          c[key] = e.target.value;
          update();
        } });
        node.value = c[key];
        return node;
      };
      const select = (key, label, choices) => el('select', { 'aria-label': t('settings.category.field', { field: label, n: i + 1 }), onchange: (e) => {
        c[key] = e.target.value;
        update();
      } }, choices.map(([v, t]) => el('option', { value: v, selected: c[key] === v }, t)));
      list.append(el('fieldset', { class: 'category' },
        el('legend', {}, c.label || t('settings.category.n', { n: i + 1 })),
        el('div', { class: 'grid' },
          el('span', { class: 'label' }, t('settings.category.name')), input('label', t('settings.category.name')),
          el('span', { class: 'label' }, t('settings.category.folder')), el('div', { class: 'dir-line' }, input('directory', t('settings.category.folder')), select('directoryMode', t('settings.category.folderKind'), [['relative', t('settings.category.relative')], ['absolute', t('settings.category.absolute')]])),
          el('span', { class: 'label' }, t('settings.category.extensions')), input('extensions', t('settings.category.extensions'), { placeholder: t('settings.category.extensions.placeholder') }),
          el('span', { class: 'label' }, t('settings.category.addresses')), el('div', { class: 'dir-line' }, input('urlPatterns', t('settings.category.patterns'), { rows: 2, placeholder: t('settings.category.patterns.placeholder') }), select('urlPatternMode', t('settings.category.patternKind'), [['wildcard', t('settings.category.wildcard')], ['regex', t('settings.category.regex')]]))),
        el('div', { class: 'row-buttons' },
          el('button', { type: 'button', disabled: i === 0, onclick: () => {
            cats.splice(i - 1, 0, ...cats.splice(i, 1));
            update();
            this.render();
          } }, t('settings.category.up')),
          el('button', { type: 'button', class: 'danger', onclick: () => {
            cats.splice(i, 1);
            update();
            this.render();
          } }, t('settings.remove')))));
    });
    return this.section(t('settings.categories'), 'settings-categories-section',
      el('p', { class: 'muted' }, t('settings.categories.intro')),
      list,
      el('p', { class: 'problem', id: `${fieldId(group.fields.find((f) => f.key === 'fileCategories'))}-problem`, role: 'alert', hidden: !problemText }, problemText),
      el('button', { type: 'button', id: 'settings-add-category', onclick: () => {
        cats.push(newCategory());
        update();
        this.render();
      } }, t('settings.category.add')));
  }

  // Rows of small records edited in place: `columns` are
  // {key, label, type: 'text' | 'bool' | 'select', choices}.
  listEditor(group, draft, key, { words, columns, blank }) {
    const rows = draft.values[key];
    const update = () => this.changed(group, key, rows);
    const problemText = draft.problems[key] || '';
    const table = el('div', { class: 'record-list', id: `settings-${key}` });
    rows.forEach((row, i) => {
      const cells = columns.map((c) => {
        const label = words.cell(c.label, i + 1);
        if (c.type === 'bool') {
          return el('label', { class: 'check' }, el('input', { type: 'checkbox', checked: row[c.key], 'aria-label': label, onchange: (e) => {
            row[c.key] = e.target.checked;
            update();
          } }), ` ${c.label}`);
        }
        if (c.type === 'select') {
          const choices = c.choices();
          const node = el('select', { 'aria-label': label, onchange: (e) => {
            row[c.key] = e.target.value;
            update();
          } }, choices.map((v) => el('option', { value: v, selected: row[c.key] === v }, v)));
          if (!choices.includes(row[c.key])) node.prepend(el('option', { value: row[c.key], selected: true }, row[c.key] || '—'));
          return node;
        }
        const node = el('input', { type: 'text', spellcheck: 'false', 'aria-label': label, placeholder: c.label, oninput: (e) => {
          row[c.key] = e.target.value;
          update();
        } });
        node.value = row[c.key];
        return node;
      });
      table.append(el('div', { class: 'record' }, ...cells, el('button', { type: 'button', class: 'link', 'aria-label': words.remove(i + 1), onclick: () => {
        rows.splice(i, 1);
        update();
        this.render();
      } }, t('settings.remove'))));
    });
    const field = group.fields.find((f) => f.key === key);
    return [table,
      el('p', { class: 'problem', id: `${fieldId(field)}-problem`, role: 'alert', hidden: !problemText }, problemText),
      el('button', { type: 'button', id: `settings-add-${key}`, onclick: () => {
        rows.push(blank());
        update();
        this.render();
      } }, words.add())];
  }

  userAgentEditor(group, draft) {
    return this.section(t('settings.userAgents'), 'settings-user-agents-section',
      el('p', { class: 'muted' }, t('settings.userAgents.intro')),
      ...this.listEditor(group, draft, 'userAgentProfiles', {
        words: { cell: (field, n) => t('settings.profile.cell', { field, n }), remove: (n) => t('settings.profile.remove', { n }), add: () => t('settings.profile.add') },
        blank: () => ({ id: '', value: '' }),
        columns: [{ key: 'id', label: t('settings.profile.name') }, { key: 'value', label: t('settings.profile.value') }],
      }),
      ...this.listEditor(group, draft, 'userAgentRules', {
        words: { cell: (field, n) => t('settings.rule.cell', { field, n }), remove: (n) => t('settings.rule.remove', { n }), add: () => t('settings.rule.add') },
        blank: () => ({ enabled: true, hostPattern: '', profileId: draft.values.userAgentProfiles[0]?.id || '', overridePlugin: false }),
        columns: [
          { key: 'enabled', label: t('settings.rule.on'), type: 'bool' },
          { key: 'hostPattern', label: t('settings.rule.host') },
          { key: 'profileId', label: t('settings.rule.profile'), type: 'select', choices: () => draft.values.userAgentProfiles.map((p) => p.id).filter(Boolean) },
          { key: 'overridePlugin', label: t('settings.rule.override'), type: 'bool' },
        ],
      }));
  }

  trackerTools(group, draft) {
    const result = el('p', { class: 'muted', id: 'settings-tracker-result', role: 'status' });
    const button = el('button', { type: 'button', id: 'settings-fetch-trackers', onclick: async () => {
      const urls = draft.values.trackerSources.split('\n').map((s) => s.trim()).filter(Boolean);
      if (!urls.length) {
        result.textContent = t('settings.trackers.needList');
        return;
      }
      button.disabled = true;
      result.textContent = t('settings.fetching');
      try {
        const prefs = this.stores.prefs || {};
        const proxy = prefs.proxy && prefs.proxy.mode === 'manual' && Array.isArray(prefs.proxy.scope) && prefs.proxy.scope.includes('update-trackers') ? prefs.proxy.server : null;
        const reply = await call('fetch_tracker_sources', { urls, proxyServer: proxy });
        const before = draft.values['bt-tracker'];
        const merged = mergeTrackers(before, reply.data || []);
        const added = merged.split('\n').filter(Boolean).length - before.split('\n').filter(Boolean).length;
        if (merged !== before) this.changed(group, 'bt-tracker', merged);
        const failed = (reply.failures || []).map((f) => `${f.url}: ${f.reason}`);
        this.render();
        $('settings-tracker-result').textContent = [tn('settings.trackers.added', added), failed.length ? t('settings.trackers.failed', { what: failed.join('; ') }) : '', t('settings.trackers.saveToKeep')].filter(Boolean).join(' ');
      } catch (failure) {
        result.textContent = t('settings.trackers.problem', { why: why(failure) });
        button.disabled = false;
      }
    } }, t('settings.trackers.fetch'));
    return this.section(t('settings.trackers'), 'settings-trackers-section', el('div', { class: 'row-buttons start' }, button), result);
  }

  blocklistSection() {
    const box = el('div', { id: 'settings-blocklist-status' }, el('p', { class: 'muted' }, t('settings.reading')));
    const render = (s) => {
      if (!(isObject(s) && s.ruleCount !== undefined)) return el('p', { class: 'muted' }, t('settings.blocklist.none'));
      const line = el('p', {}, s.source ? tn('settings.blocklist.fromSource', s.ruleCount, { when: formatWhen(s.modified), source: s.source }) : tn('settings.blocklist.status', s.ruleCount, { when: formatWhen(s.modified) }));
      // The engine's own words when it does not apply the list.
      const refused = s.engineApplies === false
        ? (s.engineNote ? `${s.engineNote}.`.replace(/\.\.$/, '.') : CAPABILITY_WORDS.btPeerBlocklist)
        : capabilityProblem(this.capabilities(), 'btPeerBlocklist');
      return refused ? [line, el('p', { class: 'unavailable', id: 'settings-blocklist-engine', role: 'note' }, refused)] : line;
    };
    this.fill(box, 'get_bt_peer_blocklist_status', {}, render);
    const sync = el('button', { type: 'button', id: 'settings-blocklist-sync', onclick: async () => {
      sync.disabled = true;
      box.replaceChildren(el('p', { class: 'muted' }, t('settings.updating')));
      await this.fill(box, 'sync_bt_peer_blocklist', {}, render);
      sync.disabled = false;
    } }, t('settings.updateNow'));
    return this.section(t('settings.blocklist'), 'settings-blocklist-section', box, el('div', { class: 'row-buttons start' }, sync));
  }

  upnpSection() {
    const box = el('div', { id: 'settings-upnp-status' }, el('p', { class: 'muted' }, t('settings.reading')));
    const render = (s) => (isObject(s) && Array.isArray(s.ports)
      ? el('p', {}, s.active ? t('settings.upnp.mapped', { ports: s.ports.map((p) => `${p.externalPort}/${p.protocol}`).join(', ') }) : t('settings.upnp.none'))
      : facts(s));
    this.fill(box, 'get_upnp_status', {}, render);
    const ports = () => {
      const p = this.stores.prefs || {};
      return { ed2kPort: Number(p.ed2kListenPort ?? 29140) || undefined, ed2kUdpPort: Number(p.ed2kUdpListenPort ?? 29150) || undefined };
    };
    const act = (cmd, args) => async () => {
      box.replaceChildren(el('p', { class: 'muted' }, t('settings.upnp.asking')));
      try {
        const reply = await call(cmd, args());
        box.replaceChildren(isObject(reply) && reply.externalIp !== undefined ? facts(reply) : el('p', {}, t('settings.done')));
        await this.fill(box, 'get_upnp_status', {}, (s) => [render(s), ...(isObject(reply) && Array.isArray(reply.errors) && reply.errors.length ? [el('p', { class: 'problem' }, reply.errors.join('; '))] : [])]);
      } catch (failure) {
        box.replaceChildren(el('p', { class: failure.missing ? 'unavailable' : 'problem' }, why(failure)));
      }
    };
    return this.section(t('settings.upnp'), 'settings-upnp-section', box, el('div', { class: 'row-buttons start' },
      el('button', { type: 'button', onclick: act('start_upnp_mapping', ports) }, t('settings.upnp.map')),
      el('button', { type: 'button', onclick: act('stop_upnp_mapping', () => ({})) }, t('settings.upnp.unmap'))));
  }

  systemProxySection(group) {
    const result = el('p', { class: 'muted', id: 'settings-system-proxy', role: 'status' });
    const detect = el('button', { type: 'button', onclick: async () => {
      try {
        const info = await call('get_system_proxy');
        if (!isObject(info) || !info.server) {
          result.textContent = t('settings.proxy.none');
          return;
        }
        if (info.isSocks) {
          result.textContent = t('settings.proxy.socks', { server: info.server });
          return;
        }
        this.changed(group, 'proxy.mode', 'manual');
        this.changed(group, 'proxy.server', info.server);
        if (info.bypass) this.changed(group, 'no-proxy', info.bypass);
        this.render();
        $('settings-system-proxy').textContent = info.unsupportedBypass?.length ? t('settings.proxy.takenLeftOut', { server: info.server, left: info.unsupportedBypass.join(', ') }) : t('settings.proxy.taken', { server: info.server });
      } catch (failure) {
        result.textContent = t('settings.proxy.problem', { why: why(failure) });
      }
    } }, t('settings.proxy.use'));
    return this.section(t('settings.proxy'), 'settings-proxy-section', el('div', { class: 'row-buttons start' }, detect), result);
  }

  passwordsSection() {
    const box = el('div', { id: 'settings-passwords' }, el('p', { class: 'muted' }, t('settings.reading')));
    const render = (rows) => {
      if (!Array.isArray(rows) || !rows.length) return el('p', { class: 'muted' }, t('settings.passwords.none'));
      return el('ul', { class: 'plain saved-list' }, rows.map((r) => el('li', {},
        el('span', { class: 'ellipsis' }, `${r.origin || r.url || ''} — ${r.username || ''}`),
        el('button', { type: 'button', class: 'link', onclick: async () => {
          try {
            await call('http_auth_remove', { id: r.id });
            this.fill(box, 'http_auth_list', {}, render);
          } catch (failure) {
            note(t('settings.passwords.removeFailed', { why: why(failure) }), { error: true });
          }
        } }, t('settings.remove')))));
    };
    this.fill(box, 'http_auth_list', {}, render);
    return this.section(t('settings.passwords'), 'settings-passwords-section', box);
  }

  apiRefusalNote() {
    return el('p', { class: 'problem', id: 'settings-api-refusal', role: 'alert', hidden: !this.apiRefusal }, this.apiRefusal || '');
  }

  nativeMessagingSection() {
    const box = el('div', { id: 'settings-native-messaging' }, el('p', { class: 'muted' }, t('settings.reading')));
    this.fill(box, 'native_messaging_status', {}, nativeMessagingReport);
    return this.section(t('settings.native'), 'settings-native-section', box);
  }

  handlersSection() {
    const list = el('div', { class: 'handlers', id: 'settings-handlers' });
    const row = (protocol) => {
      const state = el('span', { class: 'muted' }, t('settings.reading'));
      const make = el('button', { type: 'button', hidden: true, onclick: async () => {
        make.disabled = true;
        try {
          await call('set_default_protocol_client', { protocol });
        } catch (failure) {
          note(`${protocol}: ${why(failure)}`, { error: true });
        }
        make.disabled = false;
        read();
      } }, t('settings.handlers.make'));
      const read = async () => {
        try {
          const s = await call('get_association_status', { protocol });
          if (s.state === 'current') state.textContent = t('settings.handlers.current');
          else if (s.state === 'error') state.textContent = t('settings.handlers.unknown', { why: s.error });
          else state.textContent = s.handler ? t('settings.handlers.other', { handler: s.handler }) : t('settings.handlers.nothing');
          state.className = s.state === 'current' ? 'good' : 'muted';
          make.hidden = s.state === 'current' || s.canChange === false;
        } catch (failure) {
          state.textContent = why(failure);
          state.className = failure.missing ? 'unavailable' : 'problem';
        }
      };
      read();
      return el('div', { class: 'handler-row' }, el('span', { class: 'handler-name' }, protocol === '.torrent' ? t('settings.handlers.torrentFiles') : t('settings.handlers.links', { scheme: protocol })), state, make);
    };
    list.append(...PROTOCOLS.map(row));
    return this.section(t('settings.handlers'), 'settings-handlers-section', list);
  }

  // The ED2K server and node lists the engine starts from. The shipped ones
  // are empty (Kestrune names no server of its own), so the user is told what
  // that means and can load lists from addresses of their choice.
  ed2kBootstrapSection() {
    const box = el('div', { id: 'settings-ed2k-bootstrap-status' }, el('p', { class: 'muted' }, t('settings.reading')));
    const render = (s) => {
      if (!isObject(s)) return facts(s);
      const servers = Number(s.serverMetSize) > ED2K_EMPTY_SERVER_MET;
      const nodes = Number(s.nodesDatSize) > ED2K_EMPTY_NODES_DAT;
      if (!servers && !nodes) {
        return el('p', { class: 'muted' }, t('settings.ed2k.empty'));
      }
      return el('p', {}, [
        servers ? t('settings.ed2k.servers', { when: formatWhen(s.serverMetModified) }) : t('settings.ed2k.noServers'),
        nodes ? t('settings.ed2k.nodes', { when: formatWhen(s.nodesDatModified) }) : t('settings.ed2k.noNodes'),
      ].join(' '));
    };
    this.fill(box, 'get_ed2k_bootstrap_status', {}, render);
    const url = (id, label, placeholder) => el('input', { type: 'text', id, spellcheck: 'false', autocomplete: 'off', 'aria-label': label, placeholder });
    const serverUrl = url('settings-ed2k-server-met-url', t('settings.ed2k.serverUrl'), 'https://…/server.met');
    const nodesUrl = url('settings-ed2k-nodes-dat-url', t('settings.ed2k.nodesUrl'), 'https://…/nodes.dat');
    const load = el('button', { type: 'button', id: 'settings-ed2k-bootstrap-sync', onclick: async () => {
      if (!serverUrl.value.trim() || !nodesUrl.value.trim()) {
        box.replaceChildren(el('p', { class: 'problem' }, t('settings.ed2k.needBoth')));
        return;
      }
      load.disabled = true;
      box.replaceChildren(el('p', { class: 'muted' }, t('settings.loading')));
      await this.fill(box, 'sync_ed2k_bootstrap_files', { serverMetUrl: serverUrl.value.trim(), nodesDatUrl: nodesUrl.value.trim() }, (r) => render(isObject(r) ? r.status : r));
      load.disabled = false;
    } }, t('settings.ed2k.load'));
    return this.section(t('settings.ed2k'), 'settings-ed2k-bootstrap-section', box,
      el('div', { class: 'fields' },
        el('span', { class: 'label' }, t('settings.ed2k.serverList')), serverUrl,
        el('span', { class: 'label' }, t('settings.ed2k.nodeList')), nodesUrl),
      el('div', { class: 'row-buttons start' }, load));
  }

  portEventsSection() {
    const list = el('ul', { class: 'plain port-events', id: 'settings-port-events' });
    if (!this.portEvents.length) list.append(el('li', { class: 'muted' }, t('settings.ports.noEvents')));
    for (const e of this.portEvents) list.append(el('li', { class: e.error ? 'problem' : '' }, `${e.time.toLocaleTimeString(currentLocale())}: ${e.text}`));
    return this.section(t('settings.ports.events'), 'settings-port-events-section', list);
  }

  // A port event from the back end: shown here (the ports' own values are
  // reread unless the user is editing them).
  portEvent(name, payload) {
    const words = { rpc: t('settings.ports.kind.rpc'), extensionApi: t('settings.ports.kind.api'), bt: 'BitTorrent', ed2k: 'ED2K', ed2kUdp: 'ED2K UDP' };
    const reasons = { disabled: t('settings.ports.reason.disabled'), noAvailablePort: t('settings.ports.reason.noFree'), bindFailed: t('settings.ports.reason.bind') };
    const items = Array.isArray(payload) ? payload : [payload];
    for (const p of items) {
      if (!isObject(p)) continue;
      const kind = words[p.kind] || p.kind;
      if (name === 'port-auto-switched') this.portEvents.unshift({ time: new Date(), text: t('settings.ports.moved', { kind, old: p.oldPort, port: p.newPort }), error: false });
      else this.portEvents.unshift({ time: new Date(), text: t('settings.ports.taken', { kind, port: p.port, why: reasons[p.reason] || p.reason }), error: true });
    }
    this.portEvents.length = Math.min(this.portEvents.length, 20);
    if (name === 'port-auto-switched' && this.stores) {
      this.load().then(() => {
        for (const id of ['ports', 'bittorrent', 'browser']) if (!this.drafts.get(id)?.dirty) this.drafts.delete(id);
        if (this.visible()) this.render();
      });
    } else if (this.visible() && this.current === 'ports') this.render();
  }

  apiRemoteRefused(payload) {
    const port = isObject(payload) ? payload.port : '';
    this.apiRefusal = t('settings.api.refused', { port });
    const box = $('settings-api-refusal');
    if (box) {
      box.textContent = this.apiRefusal;
      box.hidden = false;
    }
  }

  visible() {
    return !$('settings-page').hidden;
  }

  // Credits of the data the program ships; the licences ask for them.
  aboutSection() {
    const link = (href, text) => el('a', { href, target: '_blank', rel: 'noopener' }, text);
    return this.section(t('settings.about'), 'settings-about-section',
      el('p', { class: 'muted', id: 'settings-about-geoip' },
        ...credits(t('settings.about.geoip'), {
          source: link('https://db-ip.com', 'IP Geolocation by DB-IP'),
          licence: link('https://creativecommons.org/licenses/by/4.0/', 'CC BY 4.0'),
        })));
  }

  advancedActions() {
    const result = el('p', { class: 'muted', id: 'settings-advanced-result', role: 'status' });
    const say = (text, error = false) => {
      result.textContent = text;
      result.className = error ? 'problem' : 'muted';
    };
    const button = (id, label, run, cls) => el('button', { type: 'button', id, class: cls || null, onclick: async () => {
      try {
        await run(say);
      } catch (failure) {
        say(`${label}: ${why(failure)}`, true);
      }
    } }, label);
    return this.section(t('settings.advanced'), 'settings-advanced-section',
      el('div', { class: 'row-buttons start' },
        button('settings-open-logs', t('settings.advanced.openLogs'), async () => {
          const conf = await call('get_engine_conf_path');
          const dataDir = String(conf).split('/').slice(0, -2).join('/');
          await call('show_item_in_dir', { path: `${dataDir}/logs/kestrune.log` });
        }),
        button('settings-clear-logs', t('settings.advanced.clearLogs'), async (s) => {
          if (!(await this.confirm(t('settings.advanced.clearLogs.q'), t('settings.advanced.clearLogs.what'), t('settings.advanced.clear')))) return;
          await call('clear_log_file');
          s(t('settings.advanced.cleared'));
        }),
        button('settings-export-diagnostics', t('settings.advanced.export'), async (s) => {
          const path = await this.savePath('kestrune-diagnostics.zip', [{ name: t('settings.advanced.zip'), extensions: ['zip'] }], t('settings.advanced.export.title'));
          if (path) s(t('settings.advanced.exported', { path: await this.exportDiagnostics(path) }));
        })),
      el('div', { class: 'row-buttons start' },
        button('settings-backup', t('settings.advanced.backup'), async (s) => {
          const path = await this.savePath('kestrune-settings.json', BACKUP_FILTERS(), t('settings.backup.title'));
          if (path) s(t('settings.advanced.backedUp', { path: await this.backupTo(path) }));
        }),
        button('settings-restore', t('settings.advanced.restore'), async (s) => {
          const picked = await call('plugin:dialog|open', { multiple: false, directory: false, filters: BACKUP_FILTERS(), title: t('settings.advanced.restore.title') });
          const path = Array.isArray(picked) ? picked[0] : picked;
          if (typeof path === 'string' && path) s(await this.restoreFrom(path));
        })),
      el('div', { class: 'row-buttons start' },
        button('settings-factory-reset', t('settings.advanced.reset'), async (s) => {
          if (!(await this.confirm(t('settings.advanced.reset.q'), t('settings.advanced.reset.what'), t('settings.advanced.resetButton')))) return;
          await call('factory_reset');
          // The reset leaves no preferences: the services keep their values until the next start.
          await call('refresh_runtime_config').catch(() => undefined);
          this.drafts.clear();
          await this.load();
          this.render();
          $('settings-advanced-result').textContent = t('settings.advanced.resetDone');
          s(t('settings.advanced.resetDone'));
        }, 'danger'),
        button('settings-database-reset', t('settings.advanced.resetDb'), async (s) => {
          if (!(await this.confirm(t('settings.advanced.resetDb.q'), t('settings.advanced.resetDb.what'), t('settings.advanced.resetButton')))) return;
          await call('database_reset');
          s(t('settings.advanced.dbReset'));
        }, 'danger')),
      result);
  }

  async confirm(title, text, ok) {
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = ok;
    return (await dialogResult($('confirm-dialog'))) === 'ok';
  }

  async savePath(name, filters, title) {
    const picked = await call('plugin:dialog|save', { defaultPath: name, filters, title });
    return typeof picked === 'string' && picked ? picked : null;
  }

  // --- the actions with a chosen path (the desktop tests call these) -----------------------------

  async exportDiagnostics(path) {
    return call('export_diagnostic_logs', { savePath: path });
  }

  async backupTo(path) {
    const [config, system, user] = await Promise.all(['config.json', 'system.json', 'user.json'].map((p) => call('plugin:store|entries', { path: p })));
    await call('write_settings_backup_file', { path, content: composeBackup({ config, system, user }) });
    return path;
  }

  // Replaces the three stores with a backup's. A failure part-way puts the
  // earlier contents back, so nothing is lost; the answer says what happened.
  async restoreFrom(path) {
    const backup = parseBackup(await call('read_settings_backup_file', { path }));
    const names = { config: 'config.json', system: 'system.json', user: 'user.json' };
    const before = {};
    for (const [part, file] of Object.entries(names)) before[part] = await call('plugin:store|entries', { path: file });
    const write = async (data) => {
      for (const part of ['config', 'user']) {
        await call('plugin:store|clear', { path: names[part] });
        for (const [key, value] of Object.entries(data[part] || {})) await call('plugin:store|set', { path: names[part], key, value });
        await call('plugin:store|save', { path: names[part] });
      }
      await call('replace_system_config', { config: data.system || {} });
    };
    try {
      await write(backup);
    } catch (failure) {
      await write(before).catch(() => undefined);
      throw { text: t('settings.restore.failed', { why: why(failure) }) };
    }
    if (isObject(backup.config.preferences)) await call('refresh_runtime_config').catch(() => undefined);
    this.drafts.clear();
    await this.load();
    this.render();
    const text = t('settings.restored');
    const status = $('settings-advanced-result');
    if (status) status.textContent = text;
    return text;
  }
}
