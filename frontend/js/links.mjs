// Checks what the user typed into the add dialog: one link per line, each an
// http(s), ftp, sftp, magnet or ed2k link. Nothing reaches the engine until
// every line is valid, and each problem names its line.

import { capabilityProblem } from './capabilities.mjs';
import { t } from './i18n.mjs';

const WEB_SCHEMES = new Set(['http:', 'https:', 'ftp:', 'sftp:']);

// BitTorrent info hash: 40 hex digits (v1), 32 base32 letters (v1), or a
// multihash (v2, "btmh" with 68 hex digits).
const BTIH = /^urn:btih:([0-9a-f]{40}|[a-z2-7]{32})$/i;
const BTMH = /^urn:btmh:[0-9a-f]{68}$/i;

function checkMagnet(text) {
  const query = text.slice(text.indexOf('?') + 1);
  if (!text.toLowerCase().startsWith('magnet:?') || !query) return t('links.magnet.empty');
  const topics = query.split('&').filter((p) => p.startsWith('xt=')).map((p) => {
    try {
      return decodeURIComponent(p.slice(3));
    } catch {
      return p.slice(3);
    }
  });
  if (!topics.length) return t('links.magnet.noHash');
  if (!topics.some((x) => BTIH.test(x) || BTMH.test(x))) return t('links.magnet.badHash');
  return '';
}

// ed2k://|file|<name>|<size>|<32 hex MD4>|…/
function checkEd2k(text) {
  const fields = text.split('|');
  if (fields[1] !== 'file') return t('links.ed2k.notFile');
  if (!fields[2]) return t('links.ed2k.noName');
  if (!/^\d+$/.test(fields[3] || '') || Number(fields[3]) <= 0) return t('links.ed2k.noSize');
  if (!/^[0-9a-f]{32}$/i.test(fields[4] || '')) return t('links.ed2k.noHash');
  return '';
}

// '' when `text` is a link we can download, else what is wrong with it.
export function linkProblem(text) {
  if (/\s/.test(text)) {
    const words = text.split(/\s+/);
    return words.every((w) => !linkProblem(w)) ? t('links.onePerLine') : t('links.spaces');
  }
  const lower = text.toLowerCase();
  if (lower.startsWith('magnet:')) return checkMagnet(text);
  if (lower.startsWith('ed2k://')) return checkEd2k(text);
  if (!/^[a-z][a-z0-9+.-]*:/i.test(text)) {
    if (/\.torrent$/i.test(text)) return t('links.torrentFile');
    return t('links.notLink');
  }
  let url;
  try {
    url = new URL(text);
  } catch {
    return t('links.invalid');
  }
  if (url.protocol === 'kestrune:') return t('links.kestrune');
  if (!WEB_SCHEMES.has(url.protocol)) return t('links.scheme', { scheme: url.protocol });
  if (!url.hostname) return t('links.noHost');
  return '';
}

// Splits the text into links, one per line; blank lines are skipped and a
// repeated link is kept once. `errors` holds {line, text, message} for every
// line that is not a valid link (line numbers count from 1).
// `capabilities` (what the engine can do, when known) turns away the links
// the running engine cannot download.
export function parseLinks(text, capabilities = null) {
  const links = [];
  const errors = [];
  const seen = new Set();
  String(text || '').split(/\r\n|\r|\n/).forEach((raw, i) => {
    const line = raw.trim();
    if (!line) return;
    let message = linkProblem(line);
    if (!message && /^ed2k:\/\//i.test(line)) message = capabilityProblem(capabilities, 'ed2k');
    if (message) {
      errors.push({ line: i + 1, text: line, message });
      return;
    }
    if (!seen.has(line)) {
      seen.add(line);
      links.push(line);
    }
  });
  return { links, errors };
}

// A local path to a .torrent file (as handed over by the command line).
export function isTorrentPath(text) {
  return typeof text === 'string' && /\.torrent$/i.test(text) && (text.startsWith('/') || text.startsWith('file://'));
}

// Header lines "Name: value", one per line, as the engine's header option.
export function parseHeaders(text) {
  const headers = [];
  const errors = [];
  String(text || '').split(/\r\n|\r|\n/).forEach((raw, i) => {
    const line = raw.trim();
    if (!line) return;
    if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+:\s*\S/.test(line)) {
      errors.push({ line: i + 1, text: line, message: t('add.problem.headerForm') });
      return;
    }
    headers.push(line);
  });
  return { headers, errors };
}

// The proxy a download of `link` goes through, as the back end's HTTP client
// takes it ("http://user:password@host:port"), or null for a direct
// connection: the proxy set in Settings (`preferences.proxy`), unless the
// engine's bypass list (`no-proxy`) names the link's host.
export function downloadProxy(link, proxy, noProxy = '') {
  if (!proxy || proxy.mode !== 'manual') return null;
  const server = String(proxy.server || '').trim();
  if (!server) return null;
  let host = '';
  try {
    host = new URL(link).hostname.replace(/^\[|\]$/g, '').toLowerCase();
  } catch {
    return null;
  }
  if (bypassesProxy(host, noProxy)) return null;
  const user = String(proxy.username || '').trim();
  if (!user) return server;
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(server) ? server : `http://${server}`;
  const cut = withScheme.indexOf('://') + 3;
  const login = `${encodeURIComponent(user)}:${encodeURIComponent(String(proxy.password || ''))}@`;
  return withScheme.slice(0, cut) + login + withScheme.slice(cut);
}

function ipv4(text) {
  const parts = text.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) < 256)) return null;
  return parts.reduce((n, p) => n * 256 + Number(p), 0);
}

// Whether the bypass list ("*", hosts, ".domain" or "domain" patterns, IPv4
// addresses and networks; separated by commas, semicolons or line breaks)
// names `host`.
export function bypassesProxy(host, noProxy) {
  const address = ipv4(host);
  for (const raw of String(noProxy || '').split(/[,;\r\n]+/)) {
    const entry = raw.trim().toLowerCase();
    if (!entry) continue;
    if (entry === '*') return true;
    const slash = entry.indexOf('/');
    if (slash > 0 && address !== null) {
      const net = ipv4(entry.slice(0, slash));
      const bits = Number(entry.slice(slash + 1));
      if (net === null || !Number.isInteger(bits) || bits < 0 || bits > 32) continue;
      const size = 2 ** (32 - bits);
      if (Math.floor(address / size) === Math.floor(net / size)) return true;
      continue;
    }
    const domain = entry.replace(/^\*?\./, '');
    if (host === domain || host.endsWith(`.${domain}`)) return true;
  }
  return false;
}
