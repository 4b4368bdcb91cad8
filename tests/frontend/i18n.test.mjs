import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import english from '../../frontend/locales/en-US.mjs';
import { t, tn, setCatalogues, isRtl, negotiateLocale, DEFAULT_LOCALE } from '../../frontend/js/i18n.mjs';
import { formatBytes, formatSpeed, formatPercent } from '../../frontend/js/format.mjs';

const root = new URL('../../', import.meta.url);
const read = (path) => readFileSync(fileURLToPath(new URL(path, root)), 'utf8');
const notificationLocales = readdirSync(fileURLToPath(new URL('data/notifications/', root))).map((f) => f.replace(/\.json$/, '')).sort();
const localeFiles = readdirSync(fileURLToPath(new URL('frontend/locales/', root))).filter((f) => f.endsWith('.mjs')).map((f) => f.replace(/\.mjs$/, ''));
const PLURAL = /\.(zero|one|two|few|many|other)$/;
const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('the page has a catalogue for each locale the notifications speak, each covering every English id with the same placeholders', async () => {
  assert.deepEqual([...localeFiles].sort(), notificationLocales);
  for (const code of localeFiles) {
    assert.ok(notificationLocales.includes(code), `${code} is not one of the notifications' locales`);
    const catalogue = (await import(`../../frontend/locales/${code}.mjs`)).default;
    // A counted text needs its "other" form and the forms its language counts by.
    const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories;
    for (const id of Object.keys(english)) {
      const form = PLURAL.exec(id);
      if (form && form[1] !== 'other' && !categories.includes(form[1])) continue;
      assert.equal(typeof catalogue[id], 'string', `${code} lacks ${id}`);
    }
    for (const [id, text] of Object.entries(catalogue)) {
      const base = english[id] ?? english[id.replace(PLURAL, '.other')];
      assert.ok(base !== undefined, `${code} has the unknown id ${id}`);
      // A plural form may leave the number out ("one file"); any other text keeps every placeholder.
      if (PLURAL.test(id)) for (const p of placeholders(text)) assert.ok(placeholders(base).includes(p), `${code} ${id}: {${p}}`);
      else assert.deepEqual(placeholders(text), placeholders(base), `${code} ${id}`);
      assert.ok(text.trim() || !english[id]?.trim(), `${code} ${id} is blank`);
    }
  }
});

test('every id the page names has English words, and marked elements hold only text', () => {
  const html = read('frontend/index.html');
  const ids = new Set();
  for (const [, id] of html.matchAll(/data-i18n="([\w.]+)"/g)) ids.add(id);
  for (const [, spec] of html.matchAll(/data-i18n-attr="([^"]+)"/g)) for (const pair of spec.split(';')) ids.add(pair.split(':')[1]);
  for (const file of readdirSync(fileURLToPath(new URL('frontend/js/', root)))) {
    for (const [, id] of read(`frontend/js/${file}`).matchAll(/\bt\('([\w.]+)'/g)) ids.add(id);
    for (const [, id] of read(`frontend/js/${file}`).matchAll(/\btn\('([\w.]+)'/g)) ids.add(`${id}.other`);
  }
  for (const id of ids) assert.equal(typeof english[id], 'string', `no English words for ${id}`);
  for (const [whole] of html.matchAll(/<[a-z0-9]+[^>]*\sdata-i18n="[\w.]+"[^>]*>[^<]*<(?!\/)/g)) assert.fail(`a marked element holds more than text: ${whole}`);
});

test('lookups fall back to English, count by the locale’s rules, and format in its forms', () => {
  try {
    setCatalogues('fr', { 'add.title': 'Ajouter des téléchargements', 'files.count.one': '{count} fichier', 'files.count.other': '{count} fichiers', 'unit.KiB': 'Kio' });
    assert.equal(t('add.title'), 'Ajouter des téléchargements');
    assert.equal(t('add.more'), 'More options', 'an id the catalogue lacks reads in English');
    assert.equal(t('no.such.id'), 'no.such.id', 'an unknown id shows as itself, so a test finds it');
    assert.equal(tn('files.count', 1), '1 fichier');
    assert.equal(tn('files.count', 0), '0 fichier', 'French counts 0 as one');
    assert.equal(tn('files.count', 2500), '2\u202f500 fichiers');
    assert.equal(formatBytes(1536), '1,5 Kio');
    assert.equal(formatSpeed(1536), '1,5 Kio/s');
    assert.equal(formatPercent(45), '45\u00a0%');
    setCatalogues('ar', { 'unit.B': 'بايت' });
    assert.match(formatBytes(512), /^(512|٥١٢) بايت$/);
  } finally {
    setCatalogues(DEFAULT_LOCALE, null);
  }
  assert.equal(formatBytes(1536), '1.5 KiB');
  for (const [code, rtl] of [['ar', true], ['fa', true], ['he-IL', true], ['de', false], ['en-US', false]]) assert.equal(isRtl(code), rtl, code);
});

test('the web view’s languages find the nearest catalogue', () => {
  const available = notificationLocales;
  const rows = [[['de-AT'], 'de'], [['pt-PT'], 'pt-BR'], [['zh-HK'], 'zh-TW'], [['zh'], 'zh-CN'], [['xx', 'fr-CA'], 'fr'], [['xx'], 'en-US'], [[], 'en-US']];
  for (const [wanted, expected] of rows) assert.equal(negotiateLocale(wanted, available), expected, wanted.join());
});

test('every text of the settings groups and every engine-capability note reads in each locale, not as its id', async () => {
  const { GROUPS } = await import('../../frontend/js/settingsmodel.mjs');
  const { CAPABILITY_WORDS, CAPABILITY_NAMES } = await import('../../frontend/js/capabilities.mjs');
  const texts = () => {
    const out = [];
    for (const group of GROUPS) {
      out.push(group.title);
      for (const field of group.fields) {
        out.push(field.label);
        if (field.placeholder) out.push(field.placeholder);
        for (const [, words] of field.choices || []) out.push(words);
      }
      for (const [label, why] of group.unavailable || []) out.push(label, why);
    }
    for (const name of CAPABILITY_NAMES) out.push(CAPABILITY_WORDS[name]);
    return out;
  };
  try {
    for (const code of localeFiles) {
      setCatalogues(code, (await import(`../../frontend/locales/${code}.mjs`)).default);
      for (const text of texts()) assert.doesNotMatch(text, /^(settings|capability)\.[\w.-]+$/, `${code} shows the id ${text}`);
    }
    setCatalogues('de', (await import('../../frontend/locales/de.mjs')).default);
    assert.equal(GROUPS[0].title, 'Allgemein', 'a title follows the window’s language when read');
  } finally {
    setCatalogues(DEFAULT_LOCALE, null);
  }
  assert.equal(GROUPS[0].title, 'General');
});

test('the back end’s known failures read in the user’s language, unknown ones in its own words', async () => {
  const { failureWords, failureId } = await import('../../frontend/js/errors.mjs');
  const german = (await import('../../frontend/locales/de.mjs')).default;
  const rows = [
    [{ Engine: 'Engine is not running' }, 'engine.off.detail'],
    [{ Aria2: 'error sending request for url (http://127.0.0.1:16800/jsonrpc): Connection refused' }, 'error.be.engineUnreachable'],
    [{ Rpc: { code: 1, message: 'aria2.changeUri is not supported by this engine', data: { kind: 'unsupported' } } }, 'error.be.unsupported'],
    [{ Rpc: { code: 1, message: 'GID 2089b05ecca3d829 is not found', data: null } }, 'error.be.taskGone'],
    [{ InvalidInput: 'Enter a filename without a path or reserved characters' }, 'error.be.filenameRefused'],
    [{ Conflict: 'Finish the task before renaming its file' }, 'error.be.finishFirst'],
    [{ Io: 'File exists (os error 17)' }, 'error.os.exists'],
    [{ Io: 'Failed to reveal: No such file or directory (os error 2)' }, 'error.os.noEntry'],
    [{ Io: 'Failed to open /home/ann/x.iso: Permission denied (os error 13)' }, 'error.os.denied'],
    [{ Io: 'No space left on device (os error 28)' }, 'error.message.diskFull'],
    [{ InvalidInput: 'Not allowed to open /etc/shadow' }, 'error.be.notAllowed'],
    // Unknown texts and errors whose number the page does not know keep the back end's words.
    [{ Io: 'Broken pipe (os error 32)' }, ''],
    [{ Store: 'Failed to save config.json: disk quota' }, ''],
    ['Command nothing not found', ''],
  ];
  try {
    setCatalogues('de', german);
    for (const [error, id] of rows) {
      assert.equal(failureId(error), id, JSON.stringify(error));
      if (id) assert.equal(failureWords(error), german[id], id);
    }
    assert.equal(failureWords({ Io: 'Broken pipe (os error 32)' }), 'Broken pipe (os error 32)');
  } finally {
    setCatalogues(DEFAULT_LOCALE, null);
  }
});
