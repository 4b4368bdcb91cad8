import { test } from 'node:test';
import assert from 'node:assert/strict';
import { linkProblem, parseLinks, parseHeaders, isTorrentPath } from '../../frontend/js/links.mjs';
import { CAPABILITY_NAMES, capabilityProblem, readCapabilities, torrentActions } from '../../frontend/js/capabilities.mjs';

const HASH = '0123456789abcdef0123456789abcdef01234567';

test('accepted links', () => {
  for (const link of [
    'http://example.com/file.iso', 'https://127.0.0.1:8080/a?b=c', 'ftp://ftp.example.org/pub/x', 'sftp://host/path',
    `magnet:?xt=urn:btih:${HASH}&dn=demo`, `magnet:?dn=x&xt=urn:btih:${HASH.toUpperCase()}`,
    'magnet:?xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567',
    'ed2k://|file|name.iso|1048576|0123456789ABCDEF0123456789ABCDEF|/',
  ]) assert.equal(linkProblem(link), '', link);
});

test('refused links say what is wrong', () => {
  const rows = [
    ['http://a.example/x http://b.example/y', /one link on each line/],
    ['two words', /not a link/],
    ['example.com/file', /not a link/],
    ['/home/me/a.torrent', /Open torrent/],
    ['file:///etc/passwd', /file: cannot be downloaded/],
    ['javascript:alert(1)', /cannot be downloaded/],
    ['kestrune://settings', /kestrune:\/\/add\?url=/],
    ['http://', /not valid/],
    ['magnet:?dn=only-a-name', /no info hash/],
    ['magnet:?xt=urn:btih:1234', /not valid/],
    ['magnet:', /no content/],
    ['ed2k://|server|1.2.3.4|4661|/', /Only ed2k file links/],
    ['ed2k://|file|name|0|0123456789ABCDEF0123456789ABCDEF|/', /valid size/],
    ['ed2k://|file|name|10|xyz|/', /valid hash/],
  ];
  for (const [link, pattern] of rows) assert.match(linkProblem(link), pattern, link);
});

test('text is split into one link per line; blanks and repeats are dropped; errors name their line', () => {
  const text = '  http://a.example/x  \r\n\nhttp://a.example/x\nnot a link\nmagnet:?xt=urn:btih:' + HASH + '\n';
  const { links, errors } = parseLinks(text);
  assert.deepEqual(links, ['http://a.example/x', `magnet:?xt=urn:btih:${HASH}`]);
  assert.equal(errors.length, 1);
  assert.equal(errors[0].line, 4);
  assert.equal(errors[0].text, 'not a link');
  assert.deepEqual(parseLinks('   \n\n'), { links: [], errors: [] });
});

test('header lines need a token name and a value', () => {
  const { headers, errors } = parseHeaders('X-Token: abc\n\nbad header\nCookie:\nAccept: */*');
  assert.deepEqual(headers, ['X-Token: abc', 'Accept: */*']);
  assert.deepEqual(errors.map((e) => e.line), [3, 4]);
});

test('torrent paths from the command line are recognised', () => {
  assert.equal(isTorrentPath('/home/me/x.torrent'), true);
  assert.equal(isTorrentPath('file:///home/me/X.TORRENT'), true);
  assert.equal(isTorrentPath('http://example.com/x.torrent'), false);
  assert.equal(isTorrentPath('x.torrent'), false);
});

test('links the running engine cannot download are turned away before sending', () => {
  const ed2k = 'ed2k://|file|name.iso|1048576|0123456789ABCDEF0123456789ABCDEF|/';
  const text = `http://example.com/a.iso\n${ed2k}`;
  const cannot = parseLinks(text, readCapabilities({ capabilities: { ed2k: false } }));
  assert.deepEqual(cannot.links, ['http://example.com/a.iso']);
  assert.equal(cannot.errors.length, 1);
  assert.equal(cannot.errors[0].line, 2);
  assert.match(cannot.errors[0].message, /cannot download ed2k links/);
  // An engine that can, or one not asked yet, takes them.
  assert.equal(parseLinks(text, readCapabilities({ capabilities: { ed2k: true } })).errors.length, 0);
  assert.equal(parseLinks(text, null).errors.length, 0);
});

test('the capability list of an engine that sends none or odd values offers nothing', () => {
  const none = readCapabilities({ product: 'Vantoro' });
  for (const name of CAPABILITY_NAMES) {
    assert.equal(none[name], false, name);
    assert.notEqual(capabilityProblem(none, name), '', name);
  }
  const odd = readCapabilities({ capabilities: { btReplaceTrackers: 'true', btForceRecheck: true } });
  assert.equal(odd.btReplaceTrackers, false);
  assert.equal(odd.btForceRecheck, true);
  assert.equal(capabilityProblem(odd, 'btForceRecheck'), '');
  assert.equal(capabilityProblem(null, 'btForceRecheck'), '');
});

test('the trackers pane offers the replacements the engine can carry out and explains the rest', () => {
  const able = torrentActions(readCapabilities({ capabilities: { btReplaceTrackers: true, btReplaceWebSeeds: true, btTrackerStatus: false, btAddPeers: false } }));
  assert.equal(able.replaceTrackers, true);
  assert.equal(able.replaceWebSeeds, true);
  assert.deepEqual(able.notes, [capabilityProblem(readCapabilities({}), 'btTrackerStatus'), capabilityProblem(readCapabilities({}), 'btAddPeers')]);
  const unable = torrentActions(readCapabilities({ capabilities: { btReplaceWebSeeds: true } }));
  assert.equal(unable.replaceTrackers, false);
  assert.equal(unable.replaceWebSeeds, true);
  assert.equal(unable.notes.length, 3);
  // Before the engine has answered nothing is known, so nothing is held back.
  const unknown = torrentActions(null);
  assert.equal(unknown.replaceTrackers, true);
  assert.deepEqual(unknown.notes, []);
});

test('the add dialog’s probes take the download’s proxy unless the bypass list names the host', async () => {
  const { downloadProxy, bypassesProxy } = await import('../../frontend/js/links.mjs');
  const manual = { mode: 'manual', server: 'proxy.lan:3128', username: '', password: '' };
  const rows = [
    ['https://files.example.com/a.iso', { ...manual, mode: '' }, '', null],
    ['https://files.example.com/a.iso', { ...manual, server: '  ' }, '', null],
    ['https://files.example.com/a.iso', manual, '', 'proxy.lan:3128'],
    ['https://files.example.com/a.iso', { ...manual, username: 'ann', password: 'p@ss:1' }, '', 'http://ann:p%40ss%3A1@proxy.lan:3128'],
    ['https://files.example.com/a.iso', { ...manual, server: 'https://proxy.lan', username: 'ann' }, '', 'https://ann:@proxy.lan'],
    ['https://files.example.com/a.iso', manual, 'localhost, .example.com', null],
    ['https://example.com/a.iso', manual, 'example.com', null],
    ['https://notexample.com/a.iso', manual, 'example.com', 'proxy.lan:3128'],
    ['http://10.1.2.3/a.iso', manual, '10.0.0.0/8', null],
    ['http://11.1.2.3/a.iso', manual, '10.0.0.0/8', 'proxy.lan:3128'],
    ['http://[::1]/a.iso', manual, '::1', null],
    ['http://anything/a.iso', manual, '*', null],
  ];
  for (const [link, proxy, noProxy, expected] of rows) assert.equal(downloadProxy(link, proxy, noProxy), expected, `${link} ${noProxy}`);
  assert.equal(downloadProxy('https://a/x', null), null);
  assert.equal(bypassesProxy('host', 'bad/99;host'), true, 'a broken entry does not hide the ones after it');
});
