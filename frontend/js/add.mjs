// The add dialog: links (one per line, checked before anything is sent),
// .torrent files (file picker or dropped on the window), the folder with the
// remembered location and the categories' folders, the file name, and the
// connection, speed, header, cookie and referer options; start paused.

import { $, el, note, base64, openDialog, failureSays } from './ui.mjs';
import { call, isAbsent } from './api.mjs';
import { parseLinks, parseHeaders, isTorrentPath, downloadProxy } from './links.mjs';
import { uriName, loginsSent } from './tasks.mjs';
import { formatBytes } from './format.mjs';
import { isShortcut } from './shortcuts.mjs';
import { t, tn, formatNumber } from './i18n.mjs';

const LIMIT = /^\d+(\.\d+)?[KkMm]?$/;
const MAX_CLIPBOARD_LINKS = 50;
const MAX_PREVIEWS = 8;
let probeCount = 0;
// The picker's filters: .torrent files first, everything beside them.
export const torrentFilters = () => [{ name: t('add.filter.torrents'), extensions: ['torrent', 'TORRENT'] }, { name: t('add.filter.all'), extensions: ['*'] }];

export class AddDialog {
  // `born(gid)` gives a new task its place in the order of addition;
  // `noteAdded(gids, text)` says what was added.
  // `capabilities()` tells what the running engine can do, once known;
  // `torrentAdded(gid, start)` offers the file choice of a torrent added
  // paused from a file, then starts it when `start`.
  constructor({ refreshSoon, born, noteAdded, capabilities = () => null, torrentAdded = null }) {
    this.refreshSoon = refreshSoon;
    this.capabilities = capabilities;
    this.torrentAdded = torrentAdded;
    this.born = born;
    this.noteAdded = noteAdded;
    this.torrents = [];  // {name, data (base64)}
    this.dialog = $('add-dialog');
    this.form = $('add-form');
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.submit();
    });
    $('add-cancel').addEventListener('click', () => this.dialog.close('cancel'));
    $('add-url').addEventListener('input', () => {
      this.check(false);
      this.previewSoon();
    });
    $('add-clip-clear').addEventListener('click', () => {
      $('add-url').value = '';
      $('add-clip-note').hidden = true;
      this.check(false);
      this.previewSoon();
      $('add-url').focus();
    });
    // Ctrl+Enter adds from any field of the dialog, the links' field included.
    this.form.addEventListener('keydown', (e) => {
      if (isShortcut(e, 'addNow')) {
        e.preventDefault();
        this.submit();
      }
    });
    this.names = new Map();  // link → the file name the server gives it
    this.previewTimer = null;
    this.probes = new Set();
    this.sizes = new Map();  // link → its size in bytes, or null when the server does not tell
    this.sizing = new Set();
    $('add-torrent-button').addEventListener('click', () => this.pickTorrents());
    $('add-torrent').addEventListener('change', () => this.takeFiles($('add-torrent').files));
    $('add-dir-choose').addEventListener('click', () => this.chooseDir());
    this.dialog.addEventListener('close', () => this.reset());
    document.addEventListener('kestrune:command-missing', (e) => {
      if (e.detail === 'plugin:dialog|open') $('add-dir-choose').hidden = true;
    });
  }

  async open({ links = [], focus = true } = {}) {
    const field = $('add-url');
    if (links.length) field.value = [field.value.trim(), ...links].filter(Boolean).join('\n');
    const prefs = await this.loadPreferences();
    // Copied links are offered only when the user asked for it in Settings,
    // and only links: other copied text never reaches the dialog.
    if (!links.length && !field.value.trim() && !this.torrents.length && prefs && prefs.clipboardLinks === true) {
      const copied = await this.clipboardLinks();
      if (copied.length) {
        field.value = copied.join('\n');
        $('add-clip-note').hidden = false;
      }
    }
    this.check(false);
    this.preview();
    openDialog(this.dialog);
    if (focus) {
      field.focus();
      field.setSelectionRange(field.value.length, field.value.length);
    }
  }

  async clipboardLinks() {
    if (isAbsent('plugin:clipboard-manager|read_text')) return [];
    try {
      const text = await call('plugin:clipboard-manager|read_text');
      if (typeof text !== 'string' || text.length > 200000) return [];
      // Links inside copied prose count too: each word is weighed on its own.
      return [...new Set(parseLinks(text.split(/\s+/).join('\n')).links)].slice(0, MAX_CLIPBOARD_LINKS);
    } catch {
      return [];
    }
  }

  previewSoon() {
    clearTimeout(this.previewTimer);
    this.previewTimer = setTimeout(() => this.preview(), 400);
  }

  // What each link will save as: the server's own name for web links (asked
  // with the program's file-name probe), the announced name for the others.
  preview() {
    clearTimeout(this.previewTimer);
    const { links } = parseLinks($('add-url').value);
    const box = $('add-previews');
    const shown = links.slice(0, MAX_PREVIEWS);
    box.hidden = shown.length === 0;
    box.replaceChildren(...shown.map((link) => {
      const size = this.sizes.has(link) ? this.sizeWords(this.sizes.get(link)) : '';
      const item = el('li', { dataset: { link } }, el('span', { class: 'pv-name', title: link }, this.names.get(link) || uriName(link) || link), el('span', { class: 'pv-size' }, size));
      if (/^https?:/i.test(link)) {
        if (!this.names.has(link)) this.probe(link);
        if (!this.sizes.has(link)) this.probeSize(link);
      }
      return item;
    }));
    if (links.length > shown.length) box.append(el('li', { class: 'muted' }, t('add.previews.more', { count: formatNumber(links.length - shown.length) })));
  }

  // The proxy and bypass list a download of `link` would use.
  proxyFor(link) {
    const prefs = this.prefsRead || {};
    return downloadProxy(link, prefs.proxy, this.noProxy || '');
  }

  // The size the server announces, asked apart from the name so that a slow
  // answer to one never holds up the other; the dialog stays usable meanwhile.
  async probeSize(link) {
    if (isAbsent('probe_remote_size') || this.sizing.has(link) || this.sizing.size >= 4) return;
    this.sizing.add(link);
    let size = null;
    try {
      const reply = await call('probe_remote_size', { url: link, proxy: this.proxyFor(link), requestHeaders: [] });
      size = reply && Number.isFinite(reply.size) ? reply.size : null;
    } catch {
      size = null;
    } finally {
      this.sizing.delete(link);
    }
    this.sizes.set(link, size);
    this.showSize(link);
    // Links waiting for a free probe get theirs now.
    if (!$('add-previews').hidden) {
      for (const item of $('add-previews').children) {
        const other = item.dataset.link;
        if (other && /^https?:/i.test(other) && !this.sizes.has(other)) this.probeSize(other);
      }
    }
  }

  showSize(link) {
    for (const item of $('add-previews').children) {
      if (item.dataset.link !== link) continue;
      const cell = item.querySelector('.pv-size');
      if (cell.dataset.problem) continue;
      cell.textContent = this.sizeWords(this.sizes.get(link));
    }
  }

  sizeWords(size) {
    return size === null || size === undefined ? t('add.size.unknown') : formatBytes(size);
  }

  async probe(link) {
    if (isAbsent('resolve_remote_filename') || this.probes.has(link) || this.probes.size >= 4) return;
    this.probes.add(link);
    const id = `add-${++probeCount}`;
    try {
      const name = await call('resolve_remote_filename', { request: { id, url: link, proxy: this.proxyFor(link), requestHeaders: [] } });
      this.names.set(link, typeof name === 'string' && name ? name : uriName(link));
    } catch (failure) {
      this.names.set(link, uriName(link));
      this.failedProbe(link, failure);
    } finally {
      this.probes.delete(link);
    }
    for (const item of $('add-previews').children) {
      if (item.dataset.link === link) item.querySelector('.pv-name').textContent = this.names.get(link);
    }
  }

  failedProbe(link, failure) {
    for (const item of $('add-previews').children) {
      if (item.dataset.link !== link) continue;
      const why = failure.missing ? '' : /\b401\b/.test(failure.text || '') ? t('add.preview.login') : /\b404\b/.test(failure.text || '') ? t('add.preview.notFound') : '';
      if (!why) continue;
      const cell = item.querySelector('.pv-size');
      cell.dataset.problem = 'true';
      cell.textContent = why;
    }
  }

  reset() {
    $('add-url').value = '';
    $('add-clip-note').hidden = true;
    $('add-previews').hidden = true;
    $('add-previews').replaceChildren();
    this.sizes.clear();
    $('add-password').value = '';
    $('add-out').value = '';
    $('add-problems').hidden = true;
    this.torrents = [];
    this.renderTorrents();
  }

  // The default folder: the remembered save location when remembering is
  // on, else the download folder; the categories' folders are offered too.
  async loadPreferences() {
    if (isAbsent('plugin:store|get')) return null;
    try {
      const prefs = (await call('plugin:store|get', { path: 'config.json', key: 'preferences' })) || {};
      this.prefsRead = prefs;
      // The engine's bypass list decides, as for the download itself, which
      // hosts the probes reach directly.
      this.noProxy = '';
      try {
        const noProxy = await call('plugin:store|get', { path: 'system.json', key: 'no-proxy' });
        if (typeof noProxy === 'string') this.noProxy = noProxy;
      } catch {
        // no bypass list
      }
      const remembered = prefs.rememberSaveLocation && prefs.lastSaveLocation ? prefs.lastSaveLocation : '';
      const dir = $('add-dir');
      if (!dir.value) dir.value = remembered || prefs.dir || '';
      const folders = new Set([remembered, prefs.dir].filter(Boolean));
      if (prefs.fileCategoryEnabled && Array.isArray(prefs.fileCategories)) {
        for (const c of prefs.fileCategories) if (c && typeof c.directory === 'string' && c.directory.startsWith('/')) folders.add(c.directory);
      }
      $('add-dir-list').replaceChildren(...[...folders].map((f) => el('option', { value: f })));
      return prefs;
    } catch {
      // the engine's default folder applies
      return null;
    }
  }

  async chooseDir() {
    try {
      const picked = await call('plugin:dialog|open', { directory: true, multiple: false, defaultPath: $('add-dir').value || null, title: t('add.dir.pick') });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (typeof path === 'string' && path) $('add-dir').value = path;
    } catch (failure) {
      if (failure.missing) {
        $('add-dir-choose').hidden = true;
        note(t('add.dir.noPicker'), { error: true });
      } else note(t('common.failedAbout', { about: t('add.dir.about'), error: failureSays(failure) }), { error: true });
    }
  }

  // The program's own picker shows only .torrent files (another filter
  // lists everything); the page's file input is the fallback.
  async pickTorrents() {
    if (isAbsent('plugin:dialog|open') || isAbsent('read_local_file')) {
      $('add-torrent').click();
      return;
    }
    let picked;
    try {
      picked = await call('plugin:dialog|open', { multiple: true, title: t('add.torrent.pick'), filters: torrentFilters() });
    } catch (failure) {
      if (failure.missing) $('add-torrent').click();
      else note(t('common.failedAbout', { about: t('add.torrent.about'), error: failureSays(failure) }), { error: true });
      return;
    }
    const paths = (Array.isArray(picked) ? picked : [picked]).filter((p) => typeof p === 'string' && p);
    let refused = 0;
    for (const path of paths) {
      if (!isTorrentPath(path)) refused += 1;
      else await this.takeTorrentPath(path);
    }
    if (refused) note(refused === 1 ? t('add.notTorrentOne') : t('add.notTorrentSome', { count: formatNumber(refused) }), { error: true });
  }

  renderTorrents() {
    const text = this.torrents.length ? this.torrents.map((f) => f.name).join(', ') : t('add.noTorrent');
    $('add-torrent-list').textContent = text;
    $('add-torrent-list').title = text;
  }

  async takeFiles(fileList) {
    const files = [...(fileList || [])];
    $('add-torrent').value = '';
    let refused = 0;
    for (const file of files) {
      if (!/\.torrent$/i.test(file.name) && file.type !== 'application/x-bittorrent') {
        refused += 1;
        continue;
      }
      this.torrents.push({ name: file.name, data: base64(await file.arrayBuffer()) });
    }
    this.renderTorrents();
    if (refused) note(refused === 1 ? t('add.notTorrentOne') : t('add.notTorrentSome', { count: formatNumber(refused) }), { error: true });
  }

  // A .torrent named on the command line: read through the program.
  async takeTorrentPath(path) {
    const local = path.startsWith('file://') ? decodeURIComponent(new URL(path).pathname) : path;
    try {
      const bytes = await call('read_local_file', { path: local });
      this.torrents.push({ name: local.split('/').pop(), data: base64(new Uint8Array(bytes).buffer) });
      this.renderTorrents();
      return true;
    } catch (failure) {
      const about = t('add.torrent.file', { name: local.split('/').pop() });
      if (failure.missing) note(t('common.failedAbout', { about, error: t('add.torrent.cannotOpen') }), { error: true, ms: 20000 });
      else note(t('common.failedAbout', { about, error: failureSays(failure) }), { error: true });
      return false;
    }
  }

  // Links and torrent paths handed over from outside go into the dialog.
  async offer(items) {
    const links = [];
    let torrents = 0;
    for (const item of items) {
      if (isTorrentPath(item)) {
        if (await this.takeTorrentPath(item)) torrents += 1;
      } else links.push(item);
    }
    if (links.length || torrents) await this.open({ links });
  }

  // Shows what is wrong; true when everything can be sent.
  check(strict) {
    const { links, errors } = parseLinks($('add-url').value, this.capabilities());
    const headers = parseHeaders($('add-headers').value);
    const problems = errors.map((e) => t('add.problem.line', { line: formatNumber(e.line), text: e.text.length > 60 ? `${e.text.slice(0, 57)}…` : e.text, error: e.message }));
    if (strict) {
      if (!links.length && !this.torrents.length && !errors.length) problems.push(t('add.problem.nothing'));
      for (const e of headers.errors) problems.push(t('add.problem.header', { line: formatNumber(e.line), error: e.message }));
      const limit = $('add-limit').value.trim();
      if (limit && !LIMIT.test(limit)) problems.push(t('add.problem.limit'));
      const conns = $('add-connections').value.trim();
      if (conns && !/^(1[0-6]|[1-9])$/.test(conns)) problems.push(t('add.problem.connections'));
      const dir = $('add-dir').value.trim();
      if (dir && !dir.startsWith('/') && !dir.startsWith('~')) problems.push(t('add.problem.dir'));
      const out = $('add-out').value.trim();
      if (out && (out.includes('/') || out === '.' || out === '..')) problems.push(t('add.problem.outSlash'));
      if (out && links.length + this.torrents.length > 1) problems.push(t('add.problem.outMany'));
    }
    const box = $('add-problems');
    box.replaceChildren(...problems.map((p) => el('li', {}, p)));
    box.hidden = problems.length === 0;
    $('add-url').setAttribute('aria-invalid', errors.length ? 'true' : 'false');
    return { ok: problems.length === 0, links, headers: headers.headers };
  }

  options(headers) {
    const options = {};
    const dir = $('add-dir').value.trim();
    if (dir) options.dir = dir;
    const out = $('add-out').value.trim();
    if (out) options.out = out;
    const conns = $('add-connections').value.trim();
    if (conns) {
      options['max-connection-per-server'] = conns;
      options.split = conns;
    }
    const limit = $('add-limit').value.trim();
    if (limit) options['max-download-limit'] = limit;
    const referer = $('add-referer').value.trim();
    if (referer) options.referer = referer;
    const all = [...headers];
    const cookie = $('add-cookie').value.trim();
    if (cookie) all.push(`Cookie: ${cookie}`);
    if (all.length) options.header = all;
    if ($('add-paused').checked) options.pause = 'true';
    return options;
  }

  // The login goes only to the links it can be for: web links take the
  // HTTP login, FTP links the FTP one.
  login(link) {
    const user = $('add-user').value;
    if (!user.trim()) return {};
    const password = $('add-password').value;
    if (/^https?:/i.test(link)) return { 'http-user': user, 'http-passwd': password };
    if (/^ftps?:/i.test(link)) return { 'ftp-user': user, 'ftp-passwd': password };
    return {};
  }

  // A login typed for web links is kept in the saved-credential store (its
  // passwords are encrypted), so the next download from the site has it.
  async saveLogins(links) {
    const user = $('add-user').value;
    if (!user.trim() || isAbsent('http_auth_save')) return;
    const origins = new Map();
    for (const link of links) {
      if (!/^https?:/i.test(link)) continue;
      try {
        origins.set(new URL(link).origin, link);
      } catch {
        // not a URL the store can scope
      }
    }
    for (const link of origins.values()) {
      try {
        await call('http_auth_save', { url: link, username: user, password: $('add-password').value });
      } catch (failure) {
        note(t('common.failedAbout', { about: t('main.about.saveLogin'), error: failureSays(failure) }), { error: true });
      }
    }
  }

  async submit() {
    const { ok, links, headers } = this.check(true);
    if (!ok) {
      $('add-url').focus();
      return;
    }
    const options = this.options(headers);
    const submit = $('add-submit');
    submit.disabled = true;
    const failed = [];
    const problems = [];
    let count = 0;
    const choices = [];
    const added = [];
    const gids = [];
    // Each is born as its add returns, before the next is sent: the list
    // shows them in the order given, whichever finish or fail at once.
    const took = (gid) => {
      gids.push(gid);
      if (typeof gid === 'string') this.born(gid);
      count += 1;
    };
    try {
      for (const link of links) {
        try {
          const login = this.login(link);
          const gid = await call('aria2_add_uri', { uris: [link], options: { ...options, ...login } });
          if (typeof gid === 'string' && Object.keys(login).length) loginsSent.set(gid, true);
          took(gid);
          added.push(link);
        } catch (failure) {
          failed.push(link);
          problems.push(`${link.length > 60 ? `${link.slice(0, 57)}…` : link}: ${failureSays(failure)}`);
        }
      }
      const torrents = this.torrents;
      this.torrents = [];
      // A torrent is added paused, so its files can be chosen before any is written.
      const start = !$('add-paused').checked;
      const torrentOptions = this.torrentAdded ? { ...options, pause: 'true' } : options;
      for (const torrent of torrents) {
        try {
          const gid = await call('aria2_add_torrent', { torrent: torrent.data, options: torrentOptions });
          took(gid);
          if (this.torrentAdded && typeof gid === 'string') choices.push([gid, start]);
        } catch (failure) {
          this.torrents.push(torrent);
          problems.push(`${torrent.name}: ${failureSays(failure)}`);
        }
      }
    } finally {
      submit.disabled = false;
    }
    if (count) this.refreshSoon(gids.filter((g) => typeof g === 'string'));
    await this.saveLogins(added);
    for (const [gid, start] of choices) this.torrentAdded(gid, start);
    if (!problems.length) {
      this.dialog.close('add');
      this.reset();
      this.noteAdded(gids, tn('add.added', count));
      return;
    }
    // What failed stays in the dialog with its reason; what worked is gone.
    $('add-url').value = failed.join('\n');
    this.renderTorrents();
    const box = $('add-problems');
    box.replaceChildren(...problems.map((p) => el('li', {}, p)));
    box.hidden = false;
    if (count) note(t('add.partial', { count: formatNumber(count), failed: formatNumber(problems.length) }), { error: true });
    if (!this.dialog.open) openDialog(this.dialog);
  }

  // Dropping links or .torrent files anywhere on the window adds them.
  wireDrop(target) {
    const hint = $('drop-hint');
    let depth = 0;
    const accepts = (e) => [...(e.dataTransfer?.types || [])].some((t) => t === 'Files' || t === 'text/uri-list' || t === 'text/plain');
    target.addEventListener('dragenter', (e) => {
      if (!accepts(e)) return;
      e.preventDefault();
      depth += 1;
      hint.hidden = false;
    });
    target.addEventListener('dragover', (e) => {
      if (!accepts(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
    });
    target.addEventListener('dragleave', () => {
      depth = Math.max(0, depth - 1);
      if (!depth) hint.hidden = true;
    });
    target.addEventListener('drop', async (e) => {
      e.preventDefault();
      depth = 0;
      hint.hidden = true;
      const dt = e.dataTransfer;
      if (!dt) return;
      if (dt.files && dt.files.length) {
        await this.takeFiles(dt.files);
        if (this.torrents.length) await this.open({ focus: false });
        return;
      }
      const text = dt.getData('text/uri-list') || dt.getData('text/plain') || '';
      const links = text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
      if (links.length) await this.open({ links });
    });
  }
}
