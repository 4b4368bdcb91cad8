// Checks what the user typed into the add dialog: one link per line, each an
// http(s), ftp, sftp, magnet or ed2k link. Nothing reaches the engine until
// every line is valid, and each problem names its line.

import { capabilityProblem } from './capabilities.mjs';

const WEB_SCHEMES = new Set(['http:', 'https:', 'ftp:', 'sftp:']);

// BitTorrent info hash: 40 hex digits (v1), 32 base32 letters (v1), or a
// multihash (v2, "btmh" with 68 hex digits).
const BTIH = /^urn:btih:([0-9a-f]{40}|[a-z2-7]{32})$/i;
const BTMH = /^urn:btmh:[0-9a-f]{68}$/i;

function checkMagnet(text) {
  const query = text.slice(text.indexOf('?') + 1);
  if (!text.toLowerCase().startsWith('magnet:?') || !query) return 'The magnet link has no content.';
  const topics = query.split('&').filter((p) => p.startsWith('xt=')).map((p) => {
    try {
      return decodeURIComponent(p.slice(3));
    } catch {
      return p.slice(3);
    }
  });
  if (!topics.length) return 'The magnet link has no info hash (xt=urn:btih:…).';
  if (!topics.some((t) => BTIH.test(t) || BTMH.test(t))) return 'The magnet link’s info hash is not valid.';
  return '';
}

// ed2k://|file|<name>|<size>|<32 hex MD4>|…/
function checkEd2k(text) {
  const fields = text.split('|');
  if (fields[1] !== 'file') return 'Only ed2k file links can be downloaded.';
  if (!fields[2]) return 'The ed2k link has no file name.';
  if (!/^\d+$/.test(fields[3] || '') || Number(fields[3]) <= 0) return 'The ed2k link has no valid size.';
  if (!/^[0-9a-f]{32}$/i.test(fields[4] || '')) return 'The ed2k link has no valid hash.';
  return '';
}

// '' when `text` is a link we can download, else what is wrong with it.
export function linkProblem(text) {
  if (/\s/.test(text)) {
    const words = text.split(/\s+/);
    return words.every((w) => !linkProblem(w)) ? 'Put one link on each line.' : 'This is not a link: a link has no spaces and starts with http://, https://, ftp://, sftp://, magnet: or ed2k://.';
  }
  const lower = text.toLowerCase();
  if (lower.startsWith('magnet:')) return checkMagnet(text);
  if (lower.startsWith('ed2k://')) return checkEd2k(text);
  if (!/^[a-z][a-z0-9+.-]*:/i.test(text)) {
    if (/\.torrent$/i.test(text)) return 'Choose .torrent files with “Open torrent…” or drop them on the window.';
    return 'This is not a link: it needs to start with http://, https://, ftp://, sftp://, magnet: or ed2k://.';
  }
  let url;
  try {
    url = new URL(text);
  } catch {
    return 'This link is not valid.';
  }
  if (url.protocol === 'kestrune:') return 'This kestrune: link carries no download. Links such as kestrune://add?url=… (the download’s own link, percent-encoded) add one; kestrune://open shows this window.';
  if (!WEB_SCHEMES.has(url.protocol)) return `Links starting with ${url.protocol} cannot be downloaded.`;
  if (!url.hostname) return 'The link has no server name.';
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
      errors.push({ line: i + 1, text: line, message: 'A header needs the form “Name: value”.' });
      return;
    }
    headers.push(line);
  });
  return { headers, errors };
}
