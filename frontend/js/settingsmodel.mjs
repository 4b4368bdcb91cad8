// The settings screens' model, without the DOM: which setting lives where
// (the "preferences" object of config.json, or an engine option of
// system.json), its default as the back end reads it, how the form shows it,
// how a typed value is checked, and how a group's values become the two
// stores' new contents and the options the running engine takes at once.

import { t, formatNumber, currentLocale as currentLocaleOr } from './i18n.mjs';

// --- engine option catalogue ------------------------------------------------------

// Engine options that only a new engine takes (the catalogue's
// "nonHotReloadable" list); every other option is sent to the running engine.
export const NON_HOT_RELOADABLE = new Set([
  'checksum', 'ed2k-listen-port', 'ed2k-max-connections', 'ed2k-server', 'ed2k-udp-listen-port',
  'ed2k-upload-slots', 'index-out', 'out', 'pause', 'rpc-listen-port', 'rpc-secret', 'select-file',
]);

// Preferences that go into the engine configuration written at each start:
// a change of one of them needs an engine restart.
// Switches of system.json that the engine configuration turns into other
// options at start: only a restart applies them.
const CONF_SWITCHES = new Set(['keep-sharing', 'allow-remote-access']);

export const RESTART_PREFERENCES = new Set(['aria2LogLevel', 'rpcListenPort', 'ed2kListenPort', 'ed2kUdpListenPort']);

export const LOCALES = ['ar', 'bg', 'ca', 'de', 'el', 'en-US', 'es', 'fa', 'fr', 'hi', 'hu', 'id', 'it', 'ja', 'ko', 'nb', 'nl', 'pl', 'pt-BR', 'ro', 'ru', 'th', 'tr', 'uk', 'vi', 'zh-CN', 'zh-TW'];
export const DAY_NAMES = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
export const PROTOCOLS = ['.torrent', 'magnet', 'ed2k', 'thunder', 'kestrune'];
// No list is followed until the user names one; the shipped snapshot applies.
export const DEFAULT_BLOCKLIST_URL = '';
// A locale's name in its own language ("Deutsch"), or the code itself.
export function languageName(code) {
  try {
    const name = new Intl.DisplayNames([code], { type: 'language' }).of(code);
    return name && name !== code ? `${name.charAt(0).toLocaleUpperCase(code)}${name.slice(1)} (${code})` : code;
  } catch {
    return code;
  }
}
const LOG_LEVELS = [['error', 'Errors only'], ['warn', 'Warnings'], ['info', 'Information'], ['debug', 'Debugging']];

// --- fields ----------------------------------------------------------------------------
// store: 'prefs' (a key of the preferences object; dots reach into a nested
// object) or 'system' (an engine option, stored as text).
// type: bool, int, text, secret, select, port, size, ratio, time, days, dir, lines.

const P = (key, type, def, label, extra = {}) => ({ store: 'prefs', key, type, def, label, ...extra });
const S = (key, type, def, label, extra = {}) => ({ store: 'system', key, type, def, label, ...extra });

export const GROUPS = [
  {
    id: 'general', title: 'General',
    fields: [
      P('locale', 'select', 'auto', 'Language of the window and notifications (the window takes it when it next opens)', { choices: [['auto', 'As the desktop'], ...LOCALES.map((l) => [l, languageName(l)])] }),
      { store: 'autostart', key: 'autostart', type: 'bool', def: false, label: 'Start Kestrune when I log in' },
      P('autoHideWindow', 'bool', false, 'When started at login, stay in the tray'),
      P('minimizeToTrayOnClose', 'bool', false, 'Closing the window keeps Kestrune in the tray'),
      P('lightweightMode', 'bool', false, 'Release the window while it is hidden (lightweight mode)'),
      P('keepWindowState', 'bool', true, 'Remember the window’s size and position'),
      P('clipboardLinks', 'bool', false, 'Offer copied links in the add dialog'),
      P('clearCompletedOnExit', 'bool', false, 'Clear finished downloads from the list on exit'),
      P('dir', 'dir', '', 'Default download folder', { placeholder: 'The desktop’s Downloads folder' }),
      P('rememberSaveLocation', 'bool', false, 'Downloads from the browser go to the last folder used'),
      P('fileCategoryEnabled', 'bool', false, 'Sort downloads into folders by file category'),
      { store: 'prefs', key: 'fileCategories', type: 'categories', def: [], label: 'File categories' },
    ],
  },
  {
    id: 'downloads', title: 'Downloads and engine',
    fields: [
      S('max-concurrent-downloads', 'int', '5', 'Downloads at the same time', { min: 1, max: 100 }),
      S('max-tries', 'int', '0', 'Tries per download (0: no limit)', { min: 0, max: 1000 }),
      S('retry-wait', 'int', '10', 'Seconds between tries', { min: 0, max: 600 }),
      S('connect-timeout', 'int', '10', 'Connection time-out (seconds)', { min: 1, max: 600 }),
      S('timeout', 'int', '10', 'Time-out without data (seconds)', { min: 1, max: 600 }),
      S('max-file-not-found', 'int', '10', 'Give up after this many “not found” answers', { min: 0, max: 1000 }),
      S('lowest-speed-limit', 'size', '0', 'Drop connections slower than (0: never)', { placeholder: 'e.g. 10K' }),
      S('file-allocation', 'select', 'trunc', 'File allocation', { choices: [['none', 'None'], ['prealloc', 'Pre-allocate'], ['trunc', 'Truncate'], ['falloc', 'Fast (falloc)']] }),
      S('no-file-allocation-limit', 'size', '64M', 'No allocation for files smaller than'),
      S('continue', 'bool', 'false', 'Continue partly downloaded files'),
      S('auto-file-renaming', 'bool', 'true', 'Rename a new file when the name is taken'),
      S('allow-overwrite', 'bool', 'false', 'Overwrite a file of the same name'),
      S('remote-time', 'bool', 'false', 'Give the file the server’s time stamp'),
      S('http-accept-gzip', 'bool', 'true', 'Accept compressed HTTP replies'),
      S('enable-http-keep-alive', 'bool', 'true', 'Keep HTTP connections open'),
      S('user-agent', 'text', '', 'User agent of the engine', { placeholder: 'The engine’s own' }),
      P('userAgent', 'text', '', 'User agent for browser downloads', { placeholder: 'As the browser sends it' }),
      { store: 'prefs', key: 'userAgentProfiles', type: 'profiles', def: [], label: 'User-agent profiles' },
      { store: 'prefs', key: 'userAgentRules', type: 'rules', def: [], label: 'User-agent rules' },
      P('mediaSelectBeforeDownload', 'bool', true, 'Choose tracks before a captured stream downloads'),
      P('mediaDefaultFormat', 'select', 'mp4', 'Format of captured streams', { choices: [['mp4', 'MP4'], ['mkv', 'Matroska (MKV)']] }),
    ],
    // Connections per server and split are not options this engine takes
    // from the configuration: the group says so instead of offering them.
    unavailable: [['Connections per server and split', 'This engine does not take them as settings; choose connections per download in the add dialog.']],
  },
  {
    id: 'speed', title: 'Speed',
    fields: [
      P('speedLimitEnabled', 'bool', false, 'Limit the overall speed'),
      P('maxOverallDownloadLimit', 'size', '', 'Download limit', { placeholder: 'No limit (e.g. 2M)' }),
      P('maxOverallUploadLimit', 'size', '', 'Upload limit', { placeholder: 'No limit (e.g. 500K)' }),
      P('speedScheduleEnabled', 'bool', false, 'Only during these hours'),
      P('speedScheduleFrom', 'time', '00:00', 'From'),
      P('speedScheduleTo', 'time', '06:00', 'To'),
      P('speedScheduleDays', 'days', 0, 'On'),
      S('max-download-limit', 'size', '0', 'Limit of each download (0: none)'),
      S('max-upload-limit', 'size', '0', 'Upload limit of each download (0: none)'),
      P('traySpeedometer', 'bool', false, 'Show the speed in the tray'),
    ],
  },
  {
    id: 'bittorrent', title: 'BitTorrent',
    fields: [
      P('listenPort', 'port', 29120, 'Listening port'),
      S('enable-dht', 'bool', 'true', 'Find peers through the DHT'),
      S('enable-peer-exchange', 'bool', 'true', 'Peer exchange'),
      S('bt-enable-lpd', 'bool', 'true', 'Local peer discovery'),
      S('bt-encryption', 'select', 'preferred', 'Encryption', { choices: [['plain', 'Allow plain connections only when asked'], ['preferred', 'Prefer encrypted'], ['required', 'Require encryption']] }),
      S('bt-port-mapping', 'bool', 'true', 'Map the port on the router (UPnP, NAT-PMP)'),
      S('bt-max-peers', 'int', '128', 'Peers per torrent', { min: 0, max: 1000 }),
      S('seed-ratio', 'ratio', '1.0', 'Stop sharing at ratio (0: never)'),
      S('seed-time', 'int', '', 'Stop sharing after minutes', { min: 0, max: 1000000, placeholder: 'No time limit', optional: true }),
      S('keep-sharing', 'bool', 'false', 'Keep sharing finished torrents'),
      P('magnetFileSelectionPolicy', 'select', 'prompt', 'Files of a magnet link', { choices: [['prompt', 'Ask me'], ['manual', 'Wait until I choose'], ['download-all', 'Download all']] }),
      S('bt-tracker', 'lines', '', 'Extra trackers (one per line)', { join: ',' }),
      S('bt-exclude-tracker', 'lines', '', 'Trackers to leave out (one per line)', { join: ',' }),
      P('trackerSources', 'lines', [], 'Tracker list addresses (one per line)', { list: true }),
      P('btPeerBlocklistEnabled', 'bool', true, 'Block peers on the block list', { capability: 'btPeerBlocklist' }),
      P('btPeerBlocklistUrl', 'text', DEFAULT_BLOCKLIST_URL, 'Block list address', { placeholder: 'https://… (none: the list shipped with Kestrune)' }),
      P('btPeerBlocklistAutoSync', 'bool', true, 'Update the block list by itself'),
      P('btPeerBlocklistSyncIntervalHours', 'int', 24, 'Every (hours)', { min: 1, max: 8760, number: true }),
    ],
  },
  {
    id: 'network', title: 'Network',
    fields: [
      P('proxy.mode', 'select', '', 'Proxy', { choices: [['', 'No proxy'], ['manual', 'This proxy']] }),
      P('proxy.server', 'text', '', 'Proxy address', { placeholder: 'http://host:port' }),
      P('proxy.username', 'text', '', 'Proxy user name'),
      P('proxy.password', 'secret', '', 'Proxy password'),
      { store: 'prefs', key: 'proxy.scope', type: 'scope', def: [], label: 'Also for tracker lists and the block list' },
      S('no-proxy', 'text', '', 'No proxy for', { placeholder: 'e.g. localhost, 10.0.0.0/8, .example.com' }),
    ],
  },
  {
    id: 'browser', title: 'Browser integration',
    fields: [
      P('extensionApiPort', 'port', 29110, 'Port of the extension API'),
      P('extensionApiSecret', 'secret', '', 'API secret', { placeholder: 'None' }),
      P('allowRemoteAccess', 'bool', false, 'Allow access from other computers'),
      P('extensionDownloadBehavior', 'select', 'confirm', 'Downloads from the browser', { choices: [['confirm', 'Ask me first'], ['background', 'Start quietly'], ['show', 'Start and show the list']] }),
    ],
  },
  {
    id: 'notifications', title: 'Notifications',
    fields: [
      P('taskNotification', 'bool', true, 'Show download notifications'),
      P('notifyOnStart', 'bool', true, 'When a download starts'),
      P('notifyOnComplete', 'bool', true, 'When a download finishes'),
      P('keepAwake', 'bool', false, 'Keep the computer awake while downloading'),
      P('shutdownWhenComplete', 'bool', false, 'Power off when every download has finished'),
    ],
  },
  {
    id: 'ports', title: 'Ports',
    fields: [
      P('autoChangeConflictingPorts', 'bool', true, 'Move to a free port when one is taken'),
      P('portConflictRecovery.rangeStart', 'port', 29000, 'Free ports from'),
      P('portConflictRecovery.rangeEnd', 'port', 29999, 'to'),
      P('rpcListenPort', 'port', 29100, 'Engine control port'),
      P('ed2kListenPort', 'port', 29140, 'ED2K port (0: off)'),
      P('ed2kUdpListenPort', 'port', 29150, 'ED2K UDP port (0: off)'),
    ],
  },
  {
    id: 'advanced', title: 'Advanced',
    fields: [
      P('logLevel', 'select', 'info', 'Log level', { choices: LOG_LEVELS }),
      P('aria2LogLevel', 'select', 'info', 'Engine log level', { choices: [...LOG_LEVELS, ['trace', 'Everything']] }),
      P('softwareRendering', 'bool', false, 'Draw the window without the graphics card (takes effect at the next start)'),
      P('tempFilesDir', 'dir', '', 'Folder for temporary files', { placeholder: 'The system’s temporary folder' }),
      S('allow-remote-access', 'bool', 'false', 'Let other computers control the engine (with its secret)'),
    ],
  },
];

// The words the screens show come from the catalogues: the English above is
// en-US's, under ids made of the group, the key and the choice's value
// ("settings.group.speed", "settings.dir", "settings.dir.placeholder",
// "settings.file-allocation.none"). Language names stay in their own words.
export const textId = (key) => `settings.${key}`;
export const choiceId = (field, value) => `settings.${field.key}.${value || 'off'}`;

function localized(object, name, id) {
  Object.defineProperty(object, name, { get: () => t(id), enumerable: true, configurable: true });
}

function choice(field, value) {
  const pair = [value];
  localized(pair, 1, choiceId(field, value));
  return pair;
}

for (const group of GROUPS) {
  localized(group, 'title', `settings.group.${group.id}`);
  for (const field of group.fields) {
    localized(field, 'label', textId(field.key));
    if (field.placeholder) localized(field, 'placeholder', textId(`${field.key}.placeholder`));
    if (field.choices) field.choices = field.choices.map(([value, words]) => (field.key === 'locale' && value !== 'auto' ? [value, words] : choice(field, value)));
  }
  if (group.unavailable) group.unavailable = group.unavailable.map((_, i) => {
    const row = [];
    localized(row, 0, `settings.${group.id}.unavailable${i}`);
    localized(row, 1, `settings.${group.id}.unavailable${i}.why`);
    return row;
  });
}

// A weekday's short name in the window's language, Monday first.
export function dayName(i) {
  try {
    return new Intl.DateTimeFormat(currentLocaleOr(), { weekday: 'short', timeZone: 'UTC' }).format(new Date(Date.UTC(2024, 0, 1 + i)));
  } catch {
    return DAY_NAMES[i];
  }
}

export const groupById = (id) => GROUPS.find((g) => g.id === id);
export const fieldId = (field) => `set-${field.store}-${field.key.replace(/[^A-Za-z0-9-]/g, '-')}`;

// --- nested preference paths ----------------------------------------------------------

export function getPath(object, path) {
  let at = object;
  for (const part of path.split('.')) {
    if (!at || typeof at !== 'object' || Array.isArray(at) || !(part in at)) return undefined;
    at = at[part];
  }
  return at;
}

// A copy of `object` with `path` set (intermediate objects created; a
// non-object in the way is replaced by an object).
export function setPath(object, path, value) {
  const parts = path.split('.');
  const root = isObject(object) ? { ...object } : {};
  let at = root;
  for (let i = 0; i < parts.length - 1; i += 1) {
    at[parts[i]] = isObject(at[parts[i]]) ? { ...at[parts[i]] } : {};
    at = at[parts[i]];
  }
  at[parts[parts.length - 1]] = value;
  return root;
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// --- reading stored values into form values ------------------------------------------------
// Form values: booleans for checkboxes, texts for inputs, a number for the
// days, lists for categories and scope. A stored value of the wrong type reads
// as the default, as the back end reads it.

// The port-value rule of the back end: an integer 0..65535, or a text of an
// optional "+" and digits up to 65535.
export function parsePort(value) {
  if (typeof value === 'number') return Number.isInteger(value) && value >= 0 && value <= 65535 ? value : null;
  if (typeof value === 'string' && /^\+?[0-9]+$/.test(value)) {
    const n = Number(value.replace('+', ''));
    return n <= 65535 ? n : null;
  }
  return null;
}

const text = (v) => (typeof v === 'string' ? v : '');

function engineText(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'boolean' || typeof value === 'number') return String(value);
  return undefined;
}

export function readField(field, stores) {
  const raw = field.store === 'system' ? stores.system?.[field.key] : field.store === 'autostart' ? stores.autostart : getPath(stores.prefs, field.key);
  if (field.store === 'system') {
    const text = engineText(raw);
    const value = text === undefined ? field.def : text;
    if (field.type === 'bool') return value === 'true';
    if (field.type === 'lines') return value.split(field.join).map((s) => s.trim()).filter(Boolean).join('\n');
    return value;
  }
  switch (field.type) {
    case 'bool': return typeof raw === 'boolean' ? raw : field.def;
    case 'port': {
      const port = parsePort(raw);
      return String(port === null ? field.def : port);
    }
    case 'int': return Number.isInteger(raw) && raw >= 0 ? String(raw) : String(field.def);
    case 'days': return Number.isInteger(raw) && raw >= 0 && raw <= 255 ? raw : field.def;
    case 'categories': return Array.isArray(raw) ? raw.filter(isObject).map(categoryToForm) : [];
    case 'profiles': return Array.isArray(raw) ? raw.filter(isObject).map((p) => ({ id: text(p.id), value: text(p.value) })) : [];
    case 'rules': return Array.isArray(raw) ? raw.filter(isObject).map((r) => ({ enabled: r.enabled === true, hostPattern: text(r.hostPattern), profileId: text(r.profileId), overridePlugin: r.overridePlugin === true })) : [];
    case 'scope': return Array.isArray(raw) && raw.includes('update-trackers');
    case 'lines': return Array.isArray(raw) ? raw.filter((s) => typeof s === 'string').join('\n') : '';
    default: return typeof raw === 'string' ? raw : field.def;
  }
}

export function readGroup(group, stores) {
  const values = {};
  for (const field of group.fields) values[field.key] = readField(field, stores);
  return values;
}

// --- checking typed values -------------------------------------------------------------------

const SIZE = /^[0-9]+(\.[0-9]+)?[KkMm]?$/;

// The problem with one field's form value, or ''.
export function checkField(field, value) {
  const text = typeof value === 'string' ? value.trim() : value;
  switch (field.type) {
    case 'int': {
      if (text === '' && field.optional) return '';
      if (!/^[0-9]+$/.test(text)) return t('settings.problem.whole', { label: field.label });
      const n = Number(text);
      if (field.min !== undefined && n < field.min) return t('settings.problem.min', { label: field.label, min: formatNumber(field.min) });
      if (field.max !== undefined && n > field.max) return t('settings.problem.max', { label: field.label, max: formatNumber(field.max) });
      return '';
    }
    case 'port':
      return parsePort(text) === null ? t('settings.problem.port', { label: field.label }) : '';
    case 'size':
      if (text === '' && field.store === 'prefs') return '';
      return SIZE.test(text) ? '' : t('settings.problem.size', { label: field.label });
    case 'ratio':
      return /^[0-9]+(\.[0-9]+)?$/.test(text) ? '' : t('settings.problem.ratio', { label: field.label });
    case 'time':
      return /^([01][0-9]|2[0-3]):[0-5][0-9]$/.test(text) ? '' : t('settings.problem.time', { label: field.label });
    case 'text':
    case 'secret':
    case 'dir':
      return /[\r\n]/.test(value) ? t('settings.problem.lineBreak', { label: field.label }) : '';
    case 'lines':
      return field.join && value.split('\n').some((l) => l.includes(field.join)) ? t('settings.problem.onePerLine', { label: field.label }) : '';
    default:
      return '';
  }
}

// Checks that need more than one field. Texts follow the back end's refusals.
export function checkGroup(group, values) {
  const problems = {};
  for (const field of group.fields) {
    const problem = checkField(field, values[field.key]);
    if (problem) problems[field.key] = problem;
  }
  if (group.id === 'browser' && values.allowRemoteAccess && !String(values.extensionApiSecret || '').trim()) {
    // The API refuses to listen beyond this computer without a secret.
    problems.allowRemoteAccess = t('settings.problem.remoteNoSecret');
  }
  if (group.id === 'ports' && !problems['portConflictRecovery.rangeStart'] && !problems['portConflictRecovery.rangeEnd']) {
    const start = Math.max(1024, Number(values['portConflictRecovery.rangeStart']));
    if (Number(values['portConflictRecovery.rangeEnd']) < start) problems['portConflictRecovery.rangeEnd'] = t('settings.problem.range');
  }
  if (group.id === 'network' && values['proxy.mode'] === 'manual' && !String(values['proxy.server']).trim()) {
    problems['proxy.server'] = t('settings.problem.proxyNeeded');
  }
  if (group.id === 'network' && /^socks/i.test(String(values['proxy.server']).trim())) {
    problems['proxy.server'] = t('settings.problem.proxyHttp');
  }
  if (group.id === 'downloads') {
    const ids = new Set();
    values.userAgentProfiles.forEach((p, i) => {
      if (!p.id.trim() || !p.value.trim()) problems.userAgentProfiles = t('settings.problem.profileEmpty', { n: i + 1 });
      else if (ids.has(p.id.trim())) problems.userAgentProfiles = t('settings.problem.profileTaken', { n: i + 1, name: p.id.trim() });
      ids.add(p.id.trim());
    });
    values.userAgentRules.forEach((r, i) => {
      if (!r.hostPattern.trim()) problems.userAgentRules = t('settings.problem.ruleHost', { n: i + 1 });
      else if (!ids.has(r.profileId)) problems.userAgentRules = t('settings.problem.ruleProfile', { n: i + 1 });
    });
  }
  if (group.id === 'general') {
    values.fileCategories.forEach((c, i) => {
      if (!c.label.trim() || !c.directory.trim()) problems.fileCategories = t('settings.problem.category', { n: i + 1 });
    });
  }
  return problems;
}

// --- categories -------------------------------------------------------------------------------

function categoryToForm(c) {
  const list = (v) => (Array.isArray(v) ? v.filter((s) => typeof s === 'string') : []);
  return {
    label: typeof c.label === 'string' ? c.label : '',
    directory: typeof c.directory === 'string' ? c.directory : '',
    directoryMode: c.directoryMode === 'absolute' ? 'absolute' : 'relative',
    extensions: list(c.extensions).join(', '),
    urlPatterns: list(c.urlPatterns).join('\n'),
    urlPatternMode: c.urlPatternMode === 'regex' ? 'regex' : 'wildcard',
    builtin: c.builtin === true,
  };
}

// The stored record (the shape validate_file_categories reads).
export function categoryToStored(c) {
  return {
    label: c.label.trim(),
    directory: c.directory.trim(),
    directoryMode: c.directoryMode,
    extensions: c.extensions.split(/[,\s]+/).map((e) => e.trim()).filter(Boolean),
    urlPatterns: c.urlPatterns.split('\n').map((p) => p.trim()).filter(Boolean),
    urlPatternMode: c.urlPatternMode,
    builtin: c.builtin,
  };
}

export const newCategory = () => ({ label: '', directory: '', directoryMode: 'relative', extensions: '', urlPatterns: '', urlPatternMode: 'wildcard', builtin: false });

// --- writing form values back -----------------------------------------------------------------

export function storedValue(field, value) {
  if (field.store === 'system') {
    if (field.type === 'bool') return value ? 'true' : 'false';
    if (field.type === 'lines') return value.split('\n').map((s) => s.trim()).filter(Boolean).join(field.join);
    return String(value).trim();
  }
  switch (field.type) {
    case 'bool': return Boolean(value);
    case 'port': return parsePort(String(value).trim());
    case 'int': return Number(String(value).trim());
    case 'days': return value;
    case 'categories': return value.map(categoryToStored);
    case 'profiles': return value.map((p) => ({ id: p.id.trim(), value: p.value.trim() }));
    case 'rules': return value.map((r) => ({ enabled: Boolean(r.enabled), hostPattern: r.hostPattern.trim(), profileId: r.profileId, overridePlugin: Boolean(r.overridePlugin) }));
    case 'scope': return value ? ['update-trackers'] : [];
    case 'lines': return value.split('\n').map((s) => s.trim()).filter(Boolean);
    case 'secret': return String(value);
    default: return String(value).trim();
  }
}

// Engine options that follow from preferences: the same value in both places
// so the running engine, the next engine configuration and the back end's
// own readers agree. [option, value, the preferences it follows]; an option
// is written when one of its preferences changed.
function derivedSystem(group, values) {
  const port = (key) => String(parsePort(values[key].trim()));
  switch (group.id) {
    case 'general': return values.dir.trim() ? [['dir', values.dir.trim(), ['dir']]] : [];
    case 'speed': return [
      ['max-overall-download-limit', values.maxOverallDownloadLimit.trim() || '0', ['maxOverallDownloadLimit']],
      ['max-overall-upload-limit', values.maxOverallUploadLimit.trim() || '0', ['maxOverallUploadLimit']],
    ];
    case 'bittorrent': return [['listen-port', port('listenPort'), ['listenPort']]];
    case 'ports': return [
      ['rpc-listen-port', port('rpcListenPort'), ['rpcListenPort']],
      ['ed2k-listen-port', port('ed2kListenPort'), ['ed2kListenPort']],
      ['ed2k-udp-listen-port', port('ed2kUdpListenPort'), ['ed2kUdpListenPort']],
    ];
    case 'network': {
      const manual = values['proxy.mode'] === 'manual';
      const from = ['proxy.mode', 'proxy.server', 'proxy.username', 'proxy.password'];
      return [
        ['all-proxy', manual ? values['proxy.server'].trim() : '', from],
        ['all-proxy-user', manual ? values['proxy.username'].trim() : '', from],
        ['all-proxy-passwd', manual ? values['proxy.password'] : '', from],
      ];
    }
    default: return [];
  }
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The new contents of the preferences object and of system.json after saving
// `values` of `group` over `stores` ({prefs, system}); every key the group
// does not own is kept. Also: which settings changed (a stored value that
// reads as the same form value is no change), and which changed preferences
// need an engine restart.
export function applyGroup(group, values, stores) {
  let prefs = isObject(stores.prefs) ? stores.prefs : {};
  const system = { ...(isObject(stores.system) ? stores.system : {}) };
  const before = { ...system };
  const changedPrefs = [];
  const changedSystem = [];
  for (const field of group.fields) {
    if (field.store === 'autostart') continue;
    const value = storedValue(field, values[field.key]);
    // An unchanged setting is left as stored: an absent key keeps meaning
    // "the default", which may not be the engine's or the program's forever.
    if (same(storedValue(field, readField(field, stores)), value)) continue;
    if (field.store === 'system') {
      // An empty optional value clears the option: the engine default applies.
      if (value === '' && field.type !== 'text' && field.type !== 'lines') delete system[field.key];
      else system[field.key] = value;
      changedSystem.push(field.key);
    } else {
      changedPrefs.push(field.key);
      prefs = setPath(prefs, field.key, value);
    }
  }
  if (group.id === 'ports' && changedPrefs.length) {
    // The recovery switch is read from the range object first.
    prefs = setPath(prefs, 'portConflictRecovery.enabled', Boolean(values.autoChangeConflictingPorts));
  }
  for (const [key, value, sources] of derivedSystem(group, values)) {
    if (!sources.some((k) => changedPrefs.includes(k))) continue;
    system[key] = value;
    if (before[key] !== value) changedSystem.push(key);
  }
  return {
    prefs,
    system,
    changedPrefs,
    changedSystem,
    restartPrefs: changedPrefs.filter((k) => RESTART_PREFERENCES.has(k)),
  };
}

// Splits the changed engine options into those the running engine takes now
// and those that wait for a restart. Cleared options go to the engine as its
// default where one is known.
export function liveOptions(changedSystem, system, group) {
  const live = {};
  const restart = [];
  for (const key of changedSystem) {
    if (NON_HOT_RELOADABLE.has(key) || CONF_SWITCHES.has(key)) {
      restart.push(key);
      continue;
    }
    if (key in system) live[key] = system[key];
    else {
      const field = group?.fields.find((f) => f.store === 'system' && f.key === key);
      if (field && field.def !== '') live[key] = field.def;
      else if (field) live[key] = '';
    }
  }
  return { live, restart };
}

// --- the speed rule -----------------------------------------------------------------------------
// With the limit off, or on but outside its hours, the engine runs unlimited.

function minutes(hhmm) {
  const m = /^([0-9]{2}):([0-9]{2})$/.exec(hhmm || '');
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

// bit 0 = Monday; 0 = every day. A period that passes midnight belongs to the
// day it started on.
export function inSpeedSchedule(from, to, days, date) {
  const start = minutes(from);
  const end = minutes(to);
  if (start === null || end === null) return false;
  const now = date.getHours() * 60 + date.getMinutes();
  const weekday = (date.getDay() + 6) % 7;
  const dayOn = (d) => days === 0 || (days & (1 << d)) !== 0;
  if (start === end) return dayOn(weekday);
  if (start < end) return now >= start && now < end && dayOn(weekday);
  if (now >= start) return dayOn(weekday);
  if (now < end) return dayOn((weekday + 6) % 7);
  return false;
}

export function effectiveSpeedLimits(values, date) {
  let on = Boolean(values.speedLimitEnabled);
  if (on && values.speedScheduleEnabled) on = inSpeedSchedule(values.speedScheduleFrom, values.speedScheduleTo, values.speedScheduleDays, date);
  return {
    'max-overall-download-limit': on ? values.maxOverallDownloadLimit.trim() || '0' : '0',
    'max-overall-upload-limit': on ? values.maxOverallUploadLimit.trim() || '0' : '0',
  };
}

// --- settings backup --------------------------------------------------------------------------------
// The backup is composed here; the back end only moves its text.

export const BACKUP_FORMAT = 'kestrune-settings';

export function composeBackup({ config, system, user }, date = new Date()) {
  return `${JSON.stringify({ format: BACKUP_FORMAT, version: 1, created: date.toISOString(), config, system, user }, null, 2)}\n`;
}

// {config, system, user} or throws an Error whose message says what is wrong.
export function parseBackup(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new Error(t('settings.backup.notJson'));
  }
  if (!isObject(data) || data.format !== BACKUP_FORMAT) throw new Error(t('settings.backup.notBackup'));
  if (data.version !== 1) throw new Error(t('settings.backup.version', { version: data.version }));
  for (const name of ['config', 'system', 'user']) {
    if (data[name] !== undefined && !isObject(data[name])) throw new Error(t('settings.backup.part', { name }));
  }
  if (data.config && data.config.preferences !== undefined && !isObject(data.config.preferences)) {
    throw new Error(t('settings.backup.part', { name: 'preferences' }));
  }
  return { config: data.config || {}, system: data.system || {}, user: data.user || {} };
}

// --- tracker lists ---------------------------------------------------------------------------
// The fetched lists' texts become one list of tracker addresses: one per line
// (or separated by commas), blank lines and comments left out, duplicates
// once, in first-seen order.
export function mergeTrackers(current, texts) {
  const seen = new Set();
  const out = [];
  for (const text of [current, ...texts]) {
    for (const item of String(text).split(/[\n,]/)) {
      const t = item.trim();
      if (!t || t.startsWith('#') || !/^(udp|https?|wss?):\/\//i.test(t) || seen.has(t)) continue;
      seen.add(t);
      out.push(t);
    }
  }
  return out.join('\n');
}
