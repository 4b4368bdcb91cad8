// The details pane of the task under the cursor: general facts, files (with
// the BitTorrent file choice), peers, trackers and web seeds, options, and
// the task's history record.

import { torrentActions } from './capabilities.mjs';
import { $, el, note, attempt, failureSays } from './ui.mjs';
import { call } from './api.mjs';
import { taskName, stateWord, errorReason, taskState } from './tasks.mjs';
import { formatBytes, formatSpeed, formatPercent, num, percent, formatTime } from './format.mjs';
import { isUnsupported } from './errors.mjs';
import { historyStatusWord } from './history.mjs';
import { FileChooser } from './filechooser.mjs';
import { t, tn, formatNumber } from './i18n.mjs';
import { realFiles } from './filetree.mjs';
import { isShortcut } from './shortcuts.mjs';

const TABS = ['general', 'files', 'peers', 'trackers', 'options', 'record'];
const PEER_REFRESH_MS = 2000;

// Task options the pane lets the user change: [engine name, text id, pattern];
// the id names the label, and the hint under `<id>.hint`.
const OPTIONS = [
  ['max-download-limit', 'details.option.downloadLimit', /^\d+(\.\d+)?[KkMm]?$/],
  ['max-upload-limit', 'details.option.uploadLimit', /^\d+(\.\d+)?[KkMm]?$/],
  ['max-connection-per-server', 'details.option.connectionsPerServer', /^(1[0-6]|[1-9])$/],
  ['split', 'details.option.connectionsPerFile', /^[1-9]\d*$/],
  ['seed-ratio', 'details.option.seedRatio', /^\d+(\.\d+)?$/],
  ['seed-time', 'details.option.seedTime', /^\d+(\.\d+)?$/],
];

function rows(pairs) {
  return el('dl', { class: 'facts' }, pairs.filter(([, v]) => v !== '' && v !== null && v !== undefined)
    .flatMap(([k, v, cls]) => [el('dt', {}, k), el('dd', { class: cls || '', title: typeof v === 'string' ? v : null }, v)]));
}

export class Details {
  constructor({ app, selectedTasks, refreshSoon, actions, cursor }) {
    this.app = app;
    this.cursor = cursor;
    this.selectedTasks = selectedTasks;
    this.refreshSoon = refreshSoon;
    this.actions = actions;
    this.tab = 'general';
    this.gid = null;
    this.lastFetch = 0;
    this.editing = false;
    this.pane = $('details');
    this.body = $('details-body');
    for (const button of $('details-tabs').children) {
      button.addEventListener('click', () => this.showTab(button.dataset.tab));
      button.addEventListener('keydown', (e) => {
        const next = isShortcut(e, 'nextTab');
        if (!next && !isShortcut(e, 'previousTab')) return;
        const i = TABS.indexOf(this.tab) + (next ? 1 : -1);
        this.showTab(TABS[(i + TABS.length) % TABS.length]);
        $('details-tabs').querySelector(`[data-tab="${this.tab}"]`).focus();
      });
    }
    $('details-close').addEventListener('click', () => this.close());
  }

  task() {
    const cursor = this.app.tasks.get(this.gid);
    return cursor || null;
  }

  open() {
    const ts = this.selectedTasks();
    if (!ts.length) return;
    this.pane.hidden = false;
    document.documentElement.classList.add('details-open');
    this.gid = null;
    this.update(true);
    $('details-tabs').querySelector(`[data-tab="${this.tab}"]`).focus();
  }

  close() {
    this.pane.hidden = true;
    document.documentElement.classList.remove('details-open');
    this.gid = null;
    $('task-list').focus();
  }

  showTab(tab) {
    this.tab = tab;
    for (const button of $('details-tabs').children) button.setAttribute('aria-selected', button.dataset.tab === tab ? 'true' : 'false');
    this.gid = null;
    this.update(true);
  }

  // Called after every refresh and selection change.
  update(force = false) {
    if (this.pane.hidden) return;
    const list = this.selectedTasks();
    const cursorGid = this.cursor();
    const task = list.find((t) => t.gid === cursorGid) || list[0];
    if (!task) {
      this.body.replaceChildren(el('p', { class: 'muted' }, t('details.none')));
      this.gid = null;
      return;
    }
    const changed = task.gid !== this.gid;
    this.gid = task.gid;
    const bt = Boolean(task.bittorrent);
    for (const button of $('details-tabs').children) {
      const t = button.dataset.tab;
      button.hidden = (t === 'peers' || t === 'trackers') && !bt;
    }
    if ((this.tab === 'peers' || this.tab === 'trackers') && !bt) this.tab = 'general';
    // Editors keep what the user types; live tabs refresh on their own clock.
    if (!force && !changed && this.editing) return;
    if (this.tab === 'general') this.renderGeneral(task);
    else if (this.tab === 'files') this.renderFiles(task, force || changed);
    else if (force || changed || Date.now() - this.lastFetch > PEER_REFRESH_MS) {
      if (!force && !changed && (this.tab === 'options' || this.tab === 'record')) return;
      this.lastFetch = Date.now();
      this.renderRemote(task);
    }
  }

  renderGeneral(task) {
    const files = task.files || [];
    const uris = [...new Set(files.flatMap((f) => (f.uris || []).map((u) => u.uri)).filter(Boolean))];
    const total = num(task.totalLength);
    const done = num(task.completedLength);
    const pairs = [
      [t('column.name'), taskName(task)],
      [t('column.state'), stateWord(task), taskState(task)],
      [t('details.reason'), errorReason(task), 'error'],
      [t('add.links'), uris.length ? el('div', { class: 'uris' }, uris.slice(0, 20).map((u) => el('div', { class: 'ellipsis', title: u }, u))) : ''],
      [t('details.infoHash'), task.infoHash || ''],
      [t('history.folder'), task.dir || ''],
      [t('details.file'), files.length === 1 && files[0].path && !String(files[0].path).startsWith('[METADATA]') ? files[0].path : files.length > 1 ? tn('files.count', files.length) : ''],
      [t('column.size'), total ? formatBytes(total) : t('details.sizeUnknown')],
      [t('details.downloaded'), total ? t('details.downloadedOf', { done: formatBytes(done), percent: formatPercent(percent(done, total)) }) : formatBytes(done)],
      [t('details.uploaded'), num(task.uploadLength) ? formatBytes(task.uploadLength) : ''],
      [t('details.speed'), task.status === 'active' ? `↓ ${formatSpeed(task.downloadSpeed)}  ↑ ${formatSpeed(task.uploadSpeed)}` : ''],
      [t('add.connections'), task.status === 'active' ? formatNumber(num(task.connections)) : ''],
      [t('details.seeders'), task.bittorrent && task.numSeeders ? formatNumber(num(task.numSeeders)) : ''],
      [t('details.pieces'), num(task.numPieces) ? t('details.piecesOf', { count: formatNumber(num(task.numPieces)), size: formatBytes(task.pieceLength) }) : ''],
    ];
    const parts = [rows(pairs)];
    if (taskState(task) === 'streams') {
      parts.push(el('div', { class: 'row-buttons' },
        el('button', { type: 'button', class: 'primary', onclick: () => this.actions.chooseStreams.run([task]) }, t('action.chooseStreams'))));
    }
    this.body.replaceChildren(...parts);
  }

  renderFiles(task, rebuild) {
    const files = realFiles(task);
    if (!files.length) {
      this.editing = false;
      this.chooser = null;
      this.body.replaceChildren(el('p', { class: 'muted' }, t('files.unknown')));
      return;
    }
    const choosable = Boolean(task.bittorrent) && files.length > 1 && ['paused', 'waiting', 'choosing', 'downloading'].includes(taskState(task));
    if (!rebuild && this.chooser && this.body.contains(this.chooser.container) && this.chooser.choosable === choosable) {
      // Progress only; the check boxes stay as the user set them.
      this.chooser.updateProgress(task);
      return;
    }
    const list = el('div', { class: 'file-tree-box' });
    const summary = el('span', { class: 'muted ft-summary' });
    this.chooser = new FileChooser(list, {
      choosable,
      onChange: () => {
        this.editing = true;
        showSummary();
      },
    });
    const apply = el('button', { type: 'button', class: 'primary', id: 'files-apply', onclick: () => this.applyFiles(task) }, t('files.apply'));
    const showSummary = () => {
      const s = this.chooser.summary();
      summary.textContent = choosable ? tn('files.summary', s.files, { chosen: formatNumber(s.chosen), size: formatBytes(s.length) }) : tn('files.count', s.files);
      apply.disabled = s.chosen === 0;
    };
    this.chooser.show(task);
    // The choice and its Apply stay in view above the list however long it is.
    const bar = el('div', { class: 'files-bar' },
      summary, el('span', { class: 'grow' }),
      choosable ? el('button', { type: 'button', onclick: () => this.chooser.setAll(true) }, t('select.all')) : null,
      choosable ? el('button', { type: 'button', onclick: () => this.chooser.setAll(false) }, t('select.none')) : null,
      choosable ? apply : null);
    showSummary();
    this.editing = false;
    this.body.replaceChildren(bar, list);
  }

  async applyFiles(task) {
    const indices = this.chooser ? this.chooser.indices() : [];
    if (!indices.length) {
      note(t('details.files.chooseOne'), { error: true });
      return;
    }
    let ok;
    const about = t('prompt.filesOf', { name: taskName(task) });
    if (task.selectionPrompt) ok = await attempt('aria2_select_bt_files', { gid: task.gid, indices }, about);
    else ok = await attempt('aria2_change_option', { gid: task.gid, options: { 'select-file': indices.join(',') } }, about);
    this.editing = false;
    if (ok !== undefined) {
      note(t('details.files.applied', { name: taskName(task), count: formatNumber(indices.length) }));
      this.gid = null;
      this.refreshSoon([task.gid]);
    }
  }

  async renderRemote(task) {
    const tab = this.tab;
    const gid = task.gid;
    try {
      let content;
      if (tab === 'peers') content = await this.peers(task);
      else if (tab === 'trackers') content = await this.trackers(task);
      else if (tab === 'options') content = await this.options(task);
      else content = await this.record(task);
      if (this.tab === tab && this.gid === gid) this.body.replaceChildren(...[content].flat());
    } catch (failure) {
      if (this.tab === tab && this.gid === gid) {
        this.body.replaceChildren(el('p', { class: 'problem' }, failure.missing ? t('details.cannotShow') : failureSays(failure)));
      }
    }
  }

  async peers(task) {
    const item = await call('aria2_fetch_task_item_with_peers', { gid: task.gid });
    const peers = Array.isArray(item.peers) ? item.peers : [];
    if (!peers.length) return el('p', { class: 'muted' }, task.status === 'active' ? t('details.peers.none') : t('details.peers.idle'));
    // Countries come from the program's country database, when it has one.
    let countries = {};
    try {
      countries = (await call('lookup_peer_ips', { ips: peers.map((p) => p.ip), locale: navigator.language || 'en' })) || {};
    } catch {
      countries = {};
    }
    const country = (ip) => {
      const c = countries[ip];
      return c ? (c.country_name ? `${c.country_name} (${c.country_code})` : c.country_code) : '—';
    };
    const bitCount = (hex) => [...String(hex || '')].reduce((n, c) => n + ((parseInt(c, 16) || 0).toString(2).split('1').length - 1), 0);
    const pieces = num(task.numPieces);
    return el('table', { class: 'file-table' },
      el('thead', {}, el('tr', {}, el('th', {}, t('details.peers.address')), el('th', {}, t('details.peers.country')), el('th', { class: 'num' }, t('details.peers.has')),
        el('th', { class: 'num', title: t('status.down.title') }, '↓'), el('th', { class: 'num', title: t('status.up.title') }, '↑'))),
      el('tbody', {}, peers.map((p) => el('tr', {},
        el('td', {}, p.seeder === 'true' ? t('details.peers.seed', { address: `${p.ip}:${p.port}` }) : `${p.ip}:${p.port}`),
        el('td', {}, country(p.ip)),
        el('td', { class: 'num' }, pieces ? formatPercent(Math.min(100, Math.floor((bitCount(p.bitfield) / pieces) * 100))) : ''),
        el('td', { class: 'num' }, formatSpeed(p.downloadSpeed)),
        el('td', { class: 'num' }, formatSpeed(p.uploadSpeed))))));
  }

  async trackers(task) {
    const announce = ((task.bittorrent && task.bittorrent.announceList) || []).flat().filter(Boolean);
    let status = null;
    try {
      status = await call('aria2_get_bt_trackers', { gid: task.gid });
    } catch (failure) {
      // Without tracker status the torrent's own list is shown instead.
      if (!failure.missing && !isUnsupported(failure.error)) throw failure;
    }
    const parts = [];
    if (Array.isArray(status) && status.length) {
      parts.push(el('table', { class: 'file-table' },
        el('thead', {}, el('tr', {}, el('th', {}, t('details.trackers.tracker')), el('th', {}, t('history.col.status')), el('th', { class: 'num' }, t('details.seeders')), el('th', { class: 'num' }, t('details.tab.peers')))),
        el('tbody', {}, status.map((tr) => el('tr', {},
          el('td', { class: 'ellipsis', title: tr.url }, tr.url),
          el('td', { title: tr.message || '' }, [tr.status, tr.message].filter(Boolean).join(': ')),
          el('td', { class: 'num' }, tr.seeders), el('td', { class: 'num' }, tr.leechers))))));
    } else if (announce.length) {
      parts.push(el('ul', { class: 'plain' }, announce.map((u) => el('li', { class: 'ellipsis', title: u }, u))));
    } else {
      parts.push(el('p', { class: 'muted' }, t('details.trackers.none')));
    }
    // Only what the running engine can do is offered; the rest is explained.
    const actions = torrentActions(this.app.capabilities);
    if (actions.notes.length) parts.push(el('p', { class: 'muted', id: 'details-bt-cannot' }, actions.notes.join(' ')));
    if (actions.replaceTrackers) {
      const editor = el('textarea', { rows: 3, spellcheck: 'false', 'aria-label': t('details.trackers.editor'), onfocus: () => { this.editing = true; } });
      // One tier after another, a blank line between them, as replaceTrackers reads them.
      editor.value = ((task.bittorrent && task.bittorrent.announceList) || [])
        .map((tier) => (tier || []).filter(Boolean).join('\n')).filter(Boolean).join('\n\n');
      parts.push(
        el('label', {}, t('details.trackers.editor')), editor,
        el('div', { class: 'row-buttons' }, el('button', { type: 'button', onclick: () => this.replaceTrackers(task, editor.value) }, t('details.trackers.replace'))));
    }
    if (actions.replaceWebSeeds) {
      const seeds = el('textarea', { rows: 2, spellcheck: 'false', 'aria-label': t('details.seeds.editor'), onfocus: () => { this.editing = true; } });
      seeds.value = ((task.bittorrent && task.bittorrent.webSeeds) || []).filter(Boolean).join('\n');
      parts.push(
        el('label', {}, t('details.seeds.editor')), seeds,
        el('div', { class: 'row-buttons' }, el('button', { type: 'button', onclick: () => this.replaceSeeds(task, seeds.value) }, t('details.seeds.replace'))));
    }
    return parts;
  }

  async replaceTrackers(task, text) {
    const trackers = [];
    let tier = 0;
    for (const line of text.split('\n')) {
      const url = line.trim();
      if (!url) {
        if (trackers.length && trackers[trackers.length - 1].tier === tier) tier = Math.min(255, tier + 1);
        continue;
      }
      if (!/^(https?|udp):\/\/\S+$/i.test(url)) {
        note(t('details.trackers.bad', { url }), { error: true });
        return;
      }
      trackers.push({ url, tier });
    }
    const ok = await attempt('aria2_replace_bt_trackers', { gid: task.gid, trackers }, t('details.trackers.of', { name: taskName(task) }));
    this.editing = false;
    if (ok !== undefined) note(t('details.trackers.replaced', { name: taskName(task) }));
  }

  async replaceSeeds(task, text) {
    const webSeeds = text.split('\n').map((s) => s.trim()).filter(Boolean);
    const bad = webSeeds.find((s) => !/^(https?|ftp):\/\/\S+$/i.test(s));
    if (bad) {
      note(t('details.seeds.bad', { url: bad }), { error: true });
      return;
    }
    const ok = await attempt('aria2_replace_bt_web_seeds', { gid: task.gid, webSeeds }, t('details.seeds.of', { name: taskName(task) }));
    this.editing = false;
    if (ok !== undefined) note(t('details.seeds.replaced', { name: taskName(task) }));
  }

  async options(task) {
    const current = await call('aria2_get_option', { gid: task.gid });
    const inputs = new Map();
    const grid = el('div', { class: 'grid' });
    for (const [name, label] of OPTIONS) {
      if (name.startsWith('seed-') && !task.bittorrent) continue;
      const input = el('input', { type: 'text', id: `opt-${name}`, placeholder: t(`${label}.hint`), spellcheck: 'false', onfocus: () => { this.editing = true; } });
      input.value = current && current[name] !== undefined ? String(current[name]) : '';
      inputs.set(name, input);
      grid.append(el('label', { for: `opt-${name}` }, t(label)), input);
    }
    const save = el('button', { type: 'button', class: 'primary', onclick: () => this.saveOptions(task, current || {}, inputs) }, t('details.options.apply'));
    const finished = ['done', 'failed', 'removed'].includes(taskState(task));
    if (finished) save.disabled = true;
    return [grid, el('div', { class: 'row-buttons' }, save), finished ? el('p', { class: 'muted' }, t('details.options.finished')) : null].filter(Boolean);
  }

  async saveOptions(task, current, inputs) {
    const changes = {};
    for (const [name, label, pattern] of OPTIONS) {
      const input = inputs.get(name);
      if (!input) continue;
      const value = input.value.trim();
      if (value === String(current[name] ?? '')) continue;
      if (!pattern.test(value)) {
        note(t('details.options.bad', { label: t(label), value }), { error: true });
        input.focus();
        return;
      }
      changes[name] = value;
    }
    this.editing = false;
    if (!Object.keys(changes).length) {
      note(t('details.options.unchanged'));
      return;
    }
    const ok = await attempt('aria2_change_option', { gid: task.gid, options: changes }, t('details.options.of', { name: taskName(task) }));
    if (ok !== undefined) note(t('details.options.applied', { name: taskName(task) }));
  }

  async record(task) {
    const record = await call('history_get_record', { gid: task.gid });
    if (!record) return el('p', { class: 'muted' }, t('details.record.none'));
    return rows([
      [t('column.name'), record.name],
      [t('history.col.status'), historyStatusWord(record.status)],
      [t('input.link'), record.uri || ''],
      [t('history.folder'), record.dir || ''],
      [t('column.size'), record.total_length ? formatBytes(record.total_length) : ''],
      [t('column.added'), formatTime(record.added_at)],
      [t('history.col.completed'), formatTime(record.completed_at)],
    ]);
  }
}
