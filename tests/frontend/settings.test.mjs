import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  GROUPS, groupById, readGroup, readField, checkField, checkGroup, applyGroup, liveOptions, parsePort,
  inSpeedSchedule, effectiveSpeedLimits, composeBackup, parseBackup, mergeTrackers, categoryToStored, newCategory,
} from '../../frontend/js/settingsmodel.mjs';

const empty = { prefs: {}, system: {}, autostart: false };

test('the groups are the nine of the settings screen, each field once', () => {
  assert.deepEqual(GROUPS.map((g) => g.title), ['General', 'Downloads and engine', 'Speed', 'BitTorrent', 'Network', 'Browser integration', 'Notifications', 'Ports', 'Advanced']);
  const seen = new Set();
  for (const g of GROUPS) {
    for (const f of g.fields) {
      const id = `${f.store}:${f.key}`;
      assert.ok(!seen.has(id), `${id} appears twice`);
      seen.add(id);
    }
  }
});

test('empty stores read as the back end defaults', () => {
  const general = readGroup(groupById('general'), empty);
  assert.equal(general.locale, 'auto');
  assert.equal(general.minimizeToTrayOnClose, false);
  assert.deepEqual(general.fileCategories, []);
  const notifications = readGroup(groupById('notifications'), empty);
  assert.deepEqual(notifications, { taskNotification: true, notifyOnStart: true, notifyOnComplete: true, keepAwake: false, shutdownWhenComplete: false });
  const speed = readGroup(groupById('speed'), empty);
  assert.equal(speed.speedScheduleFrom, '00:00');
  assert.equal(speed.speedScheduleTo, '06:00');
  assert.equal(speed.speedScheduleDays, 0);
  const ports = readGroup(groupById('ports'), empty);
  assert.equal(ports.rpcListenPort, '29100');
  assert.equal(ports['portConflictRecovery.rangeStart'], '29000');
  assert.equal(ports.autoChangeConflictingPorts, true);
  const bt = readGroup(groupById('bittorrent'), empty);
  assert.equal(bt.listenPort, '29120');
  assert.equal(bt['enable-dht'], true, 'the built-in engine configuration turns the DHT on');
  assert.equal(bt['bt-encryption'], 'preferred');
  assert.equal(bt.btPeerBlocklistEnabled, true);
  const engine = readGroup(groupById('downloads'), empty);
  assert.equal(engine['file-allocation'], 'trunc');
  assert.equal(engine['max-concurrent-downloads'], '5');
  assert.equal(readGroup(groupById('browser'), empty).extensionApiPort, '29110');
});

test('stored values of the wrong type read as defaults, as the back end reads them', () => {
  const cases = [
    ['notifications', 'notifyOnStart', { notifyOnStart: 'false' }, true],
    ['general', 'minimizeToTrayOnClose', { minimizeToTrayOnClose: 1 }, false],
    ['ports', 'rpcListenPort', { rpcListenPort: '+1234' }, '1234'],
    ['ports', 'rpcListenPort', { rpcListenPort: 70000 }, '29100'],
    ['ports', 'rpcListenPort', { rpcListenPort: '-1' }, '29100'],
    ['ports', 'rpcListenPort', { rpcListenPort: 12.5 }, '29100'],
    ['speed', 'speedScheduleDays', { speedScheduleDays: 300 }, 0],
    ['network', 'proxy.server', { proxy: 'http://p' }, ''],
    ['network', 'proxy.server', { proxy: { server: 'http://p:3128' } }, 'http://p:3128'],
  ];
  for (const [group, key, prefs, expected] of cases) {
    const field = groupById(group).fields.find((f) => f.key === key);
    assert.deepEqual(readField(field, { prefs, system: {} }), expected, `${key} from ${JSON.stringify(prefs)}`);
  }
  // Engine options are texts; a boolean or a number is read as its text.
  const dht = groupById('bittorrent').fields.find((f) => f.key === 'enable-dht');
  assert.equal(readField(dht, { prefs: {}, system: { 'enable-dht': false } }), false);
  assert.equal(readField(dht, { prefs: {}, system: { 'enable-dht': 'false' } }), false);
  const trackers = groupById('bittorrent').fields.find((f) => f.key === 'bt-tracker');
  assert.equal(readField(trackers, { prefs: {}, system: { 'bt-tracker': 'udp://a:1, udp://b:2' } }), 'udp://a:1\nudp://b:2');
});

test('the port rule accepts what the back end accepts and nothing else', () => {
  const table = [[0, 0], [65535, 65535], ['+80', 80], ['0080', 80], ['65536', null], ['', null], ['+', null], ['-1', null], [' 80', null], [true, null], [null, null], [1.5, null]];
  for (const [value, expected] of table) assert.equal(parsePort(value), expected, JSON.stringify(value));
});

test('typed values are checked before anything is saved', () => {
  const field = (group, key) => groupById(group).fields.find((f) => f.key === key);
  const table = [
    [field('downloads', 'max-concurrent-downloads'), '0', /at least 1/],
    [field('downloads', 'max-concurrent-downloads'), 'five', /whole number/],
    [field('downloads', 'max-concurrent-downloads'), '7', null],
    [field('bittorrent', 'seed-time'), '', null],
    [field('ports', 'rpcListenPort'), '65536', /0 to 65535/],
    [field('speed', 'maxOverallDownloadLimit'), '2M', null],
    [field('speed', 'maxOverallDownloadLimit'), '', null],
    [field('speed', 'maxOverallDownloadLimit'), '2 MB/s', /K or M/],
    [field('speed', 'max-download-limit'), '', /K or M/],
    [field('speed', 'speedScheduleFrom'), '24:00', /HH:MM/],
    [field('speed', 'speedScheduleFrom'), '23:59', null],
    [field('bittorrent', 'seed-ratio'), '1.5', null],
    [field('bittorrent', 'seed-ratio'), '-1', /number/],
    [field('general', 'dir'), '/a\nb', /line breaks/],
    [field('bittorrent', 'bt-tracker'), 'udp://a:1,udp://b:2', /one address per line/],
  ];
  for (const [f, value, expected] of table) {
    const problem = checkField(f, value);
    if (expected) assert.match(problem, expected, `${f.key}=${value}`);
    else assert.equal(problem, '', `${f.key}=${value}`);
  }
});

test('remote access without a secret is refused, as the API refuses it', () => {
  const group = groupById('browser');
  const values = readGroup(group, empty);
  values.allowRemoteAccess = true;
  assert.match(checkGroup(group, values).allowRemoteAccess, /secret is empty.*127\.0\.0\.1/);
  values.extensionApiSecret = '   ';
  assert.ok(checkGroup(group, values).allowRemoteAccess, 'a blank secret is no secret');
  values.extensionApiSecret = 's3cret';
  assert.deepEqual(checkGroup(group, values), {});
});

test('cross-field checks: port range, manual proxy, categories', () => {
  const ports = groupById('ports');
  const pv = readGroup(ports, empty);
  pv['portConflictRecovery.rangeStart'] = '100';
  pv['portConflictRecovery.rangeEnd'] = '1000';
  assert.match(checkGroup(ports, pv)['portConflictRecovery.rangeEnd'], /ends before it starts/, 'the start is raised to 1024 first');
  const network = groupById('network');
  const nv = readGroup(network, empty);
  nv['proxy.mode'] = 'manual';
  assert.ok(checkGroup(network, nv)['proxy.server']);
  nv['proxy.server'] = 'socks5://127.0.0.1:1080';
  assert.match(checkGroup(network, nv)['proxy.server'], /only HTTP/);
  const downloads = groupById('downloads');
  const dv = readGroup(downloads, empty);
  dv.userAgentProfiles = [{ id: 'a', value: 'x' }, { id: 'a', value: 'y' }];
  assert.match(checkGroup(downloads, dv).userAgentProfiles, /Profile 2.*taken/);
  dv.userAgentProfiles = [{ id: 'a', value: 'x' }];
  dv.userAgentRules = [{ enabled: true, hostPattern: '*.x', profileId: 'gone', overridePlugin: false }];
  assert.match(checkGroup(downloads, dv).userAgentRules, /Rule 1: choose/);
  const general = groupById('general');
  const gv = readGroup(general, empty);
  gv.fileCategories = [{ ...newCategory(), label: 'Video' }];
  assert.match(checkGroup(general, gv).fileCategories, /Category 1/);
});

test('saving a group keeps every key it does not own and writes engine options as texts', () => {
  const stores = {
    prefs: { rpcSecret: 'keep-me', rpcListenPort: 30000, proxy: { mode: 'manual', server: 'http://p:1', scope: ['update-trackers'] }, someFutureKey: [1] },
    system: { dir: '/old', 'rpc-listen-port': '30000', split: '5' },
  };
  const group = groupById('downloads');
  const values = readGroup(group, stores);
  values['max-concurrent-downloads'] = '3';
  values.continue = true;
  const out = applyGroup(group, values, stores);
  assert.equal(out.prefs.rpcSecret, 'keep-me');
  assert.deepEqual(out.prefs.someFutureKey, [1]);
  assert.deepEqual(out.prefs.proxy, stores.prefs.proxy);
  assert.equal(out.system['max-concurrent-downloads'], '3');
  assert.equal(out.system.continue, 'true');
  assert.equal(out.system.dir, '/old');
  assert.equal(out.system.split, '5', 'an option the form does not know stays');
  assert.equal('max-tries' in out.system, false, 'an unchanged default is not pinned into the file');
  assert.deepEqual(Object.keys(out.prefs).sort(), ['proxy', 'rpcListenPort', 'rpcSecret', 'someFutureKey']);
  assert.ok(out.changedSystem.includes('max-concurrent-downloads'));
  assert.ok(!out.changedSystem.includes('dir'));
  assert.deepEqual(stores.system, { dir: '/old', 'rpc-listen-port': '30000', split: '5' }, 'the inputs are not changed');
});

test('round trip: what a group writes reads back as the same form values', () => {
  const filled = {
    general: { locale: 'de', minimizeToTrayOnClose: true, dir: '/home/u/Dl', fileCategoryEnabled: true,
      fileCategories: [{ label: 'Video', directory: 'Video', directoryMode: 'relative', extensions: 'mp4, mkv', urlPatterns: '*.example.com/*', urlPatternMode: 'wildcard', builtin: false }] },
    speed: { speedLimitEnabled: true, maxOverallDownloadLimit: '2M', speedScheduleEnabled: true, speedScheduleFrom: '22:00', speedScheduleTo: '07:00', speedScheduleDays: 0b0011111 },
    bittorrent: { listenPort: '40000', 'enable-dht': false, 'seed-ratio': '2.0', 'seed-time': '', 'bt-tracker': 'udp://a:1\nudp://b:2', trackerSources: 'https://lists.example/all.txt' },
    network: { 'proxy.mode': 'manual', 'proxy.server': 'http://proxy:3128', 'proxy.password': ' pa ss ', 'proxy.scope': true, 'no-proxy': 'localhost' },
    downloads: { 'max-tries': '3', userAgentProfiles: [{ id: 'desk', value: 'Mozilla/5.0' }], userAgentRules: [{ enabled: true, hostPattern: '*.example.com', profileId: 'desk', overridePlugin: false }] },
    ports: { autoChangeConflictingPorts: false, 'portConflictRecovery.rangeStart': '30000', 'portConflictRecovery.rangeEnd': '30100', ed2kListenPort: '0' },
  };
  for (const [id, changes] of Object.entries(filled)) {
    const group = groupById(id);
    const values = { ...readGroup(group, empty), ...changes };
    const out = applyGroup(group, values, { prefs: {}, system: {} });
    // Through JSON, as the store commands carry it.
    const stored = JSON.parse(JSON.stringify({ prefs: out.prefs, system: out.system, autostart: false }));
    assert.deepEqual(readGroup(group, stored), values, id);
  }
});

test('preferences the back end reads elsewhere are mirrored into engine options', () => {
  const apply = (id, changes, stores = { prefs: {}, system: {} }) => {
    const group = groupById(id);
    return applyGroup(group, { ...readGroup(group, stores), ...changes }, stores);
  };
  assert.equal(apply('general', { dir: ' /srv/dl ' }).system.dir, '/srv/dl');
  assert.equal('dir' in apply('general', { dir: '' }).system, false, 'no folder: the engine keeps its own');
  const speed = apply('speed', { maxOverallDownloadLimit: '1M' });
  assert.equal(speed.system['max-overall-download-limit'], '1M');
  assert.equal('max-overall-upload-limit' in speed.system, false, 'an unchanged preference leaves its option alone');
  assert.equal(apply('bittorrent', { listenPort: '+40001' }).system['listen-port'], '40001');
  const ports = apply('ports', { rpcListenPort: '30001' });
  assert.equal(ports.system['rpc-listen-port'], '30001');
  assert.deepEqual(ports.restartPrefs, ['rpcListenPort'], 'defaults written for absent keys are no change');
  assert.equal(ports.prefs.portConflictRecovery.enabled, true, 'the recovery switch is written where the port guard reads it first');
  const net = apply('network', { 'proxy.mode': 'manual', 'proxy.server': 'http://p:1', 'proxy.username': 'u' });
  assert.equal(net.system['all-proxy'], 'http://p:1');
  assert.equal(net.system['all-proxy-user'], 'u');
  const off = apply('network', { 'proxy.mode': '' }, { prefs: { proxy: { mode: 'manual', server: 'http://p:1' } }, system: { 'all-proxy': 'http://p:1' } });
  assert.equal(off.system['all-proxy'], '', 'no proxy clears the engine’s');
  assert.ok(off.changedSystem.includes('all-proxy'));
});

test('changed engine options split into those the running engine takes and those that wait for a restart', () => {
  const group = groupById('ports');
  const { live, restart } = liveOptions(['rpc-listen-port', 'ed2k-listen-port'], { 'rpc-listen-port': '1', 'ed2k-listen-port': '2' }, group);
  assert.deepEqual(live, {});
  assert.deepEqual(restart, ['rpc-listen-port', 'ed2k-listen-port']);
  const bt = groupById('bittorrent');
  const split = liveOptions(['seed-ratio', 'keep-sharing', 'bt-max-peers'], { 'seed-ratio': '2.0', 'keep-sharing': 'true' }, bt);
  assert.deepEqual(split.live, { 'seed-ratio': '2.0', 'bt-max-peers': '128' }, 'a cleared option goes back to its default');
  assert.deepEqual(split.restart, ['keep-sharing']);
});

test('the speed schedule: hours, days from Monday, periods past midnight', () => {
  const at = (day, hh, mm) => new Date(2026, 0, 5 + day, hh, mm); // 2026-01-05 is a Monday
  const table = [
    ['00:00', '06:00', 0, at(0, 5, 59), true],
    ['00:00', '06:00', 0, at(0, 6, 0), false],
    ['22:00', '07:00', 0, at(2, 23, 0), true],
    ['22:00', '07:00', 0, at(2, 6, 59), true],
    ['22:00', '07:00', 0, at(2, 12, 0), false],
    ['09:00', '17:00', 0b0011111, at(5, 10, 0), false], // Saturday, weekdays only
    ['09:00', '17:00', 0b0011111, at(4, 10, 0), true], // Friday
    ['22:00', '07:00', 0b0010000, at(5, 2, 0), true], // Saturday 02:00 belongs to Friday's night
    ['22:00', '07:00', 0b0010000, at(4, 2, 0), false], // Friday 02:00 belongs to Thursday's night
    ['bad', '07:00', 0, at(0, 2, 0), false],
  ];
  for (const [from, to, days, date, expected] of table) assert.equal(inSpeedSchedule(from, to, days, date), expected, `${from}-${to} ${days} ${date}`);
  const v = { speedLimitEnabled: true, maxOverallDownloadLimit: '1M', maxOverallUploadLimit: '', speedScheduleEnabled: true, speedScheduleFrom: '00:00', speedScheduleTo: '06:00', speedScheduleDays: 0 };
  assert.deepEqual(effectiveSpeedLimits(v, at(0, 3, 0)), { 'max-overall-download-limit': '1M', 'max-overall-upload-limit': '0' });
  assert.deepEqual(effectiveSpeedLimits(v, at(0, 12, 0)), { 'max-overall-download-limit': '0', 'max-overall-upload-limit': '0' });
  assert.deepEqual(effectiveSpeedLimits({ ...v, speedLimitEnabled: false }, at(0, 3, 0)), { 'max-overall-download-limit': '0', 'max-overall-upload-limit': '0' });
});

test('a settings backup round-trips and anything else is refused with a reason', () => {
  const parts = { config: { preferences: { locale: 'fr' } }, system: { dir: '/d' }, user: { x: 1 } };
  assert.deepEqual(parseBackup(composeBackup(parts, new Date(0))), parts);
  const table = [
    ['not json', /not JSON/],
    ['{"config": {}}', /not a Kestrune settings backup/],
    [JSON.stringify({ format: 'kestrune-settings', version: 2 }), /version 2/],
    [JSON.stringify({ format: 'kestrune-settings', version: 1, system: [] }), /system part/],
    [JSON.stringify({ format: 'kestrune-settings', version: 1, config: { preferences: 3 } }), /preferences/],
  ];
  for (const [text, expected] of table) assert.throws(() => parseBackup(text), expected, text);
  assert.deepEqual(parseBackup(JSON.stringify({ format: 'kestrune-settings', version: 1 })), { config: {}, system: {}, user: {} });
});

test('fetched tracker lists merge into the tracker field once each', () => {
  const merged = mergeTrackers('udp://a:1', ['udp://a:1\n\nudp://b:2\n# comment\nhttp://c/announce', 'udp://b:2,wss://d/x\nnot a tracker']);
  assert.equal(merged, 'udp://a:1\nudp://b:2\nhttp://c/announce\nwss://d/x');
});

test('categories are stored in the shape validate_file_categories reads', () => {
  assert.deepEqual(categoryToStored({ label: ' Music ', directory: 'Music', directoryMode: 'relative', extensions: '.mp3, flac  ogg', urlPatterns: '\n*.radio/*\n', urlPatternMode: 'wildcard', builtin: true }), {
    label: 'Music', directory: 'Music', directoryMode: 'relative', extensions: ['.mp3', 'flac', 'ogg'], urlPatterns: ['*.radio/*'], urlPatternMode: 'wildcard', builtin: true,
  });
});
