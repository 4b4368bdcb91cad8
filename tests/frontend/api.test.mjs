import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { COMMANDS, EVENTS } from '../../frontend/js/api.mjs';

const root = new URL('../../', import.meta.url);
const read = (path) => readFileSync(fileURLToPath(new URL(path, root)), 'utf8');
const pageFiles = readdirSync(fileURLToPath(new URL('frontend/js/', root))).filter((f) => f.endsWith('.mjs'));

// The commands the back end registers, as the dispatcher's tables name them.
function backendCommands() {
  const names = new Set();
  for (const file of readdirSync(fileURLToPath(new URL('src/commands/', root))).filter((f) => f.endsWith('.cpp'))) {
    for (const [, facility, name] of read(`src/commands/${file}`).matchAll(/add_[a-z_]+\(\s*(facility\(\s*)?"([^"]+)"/g)) names.add(facility ? `plugin:${name}` : name);
  }
  return names;
}

test('the page names every command it calls in api.mjs, and each is one the back end registers', () => {
  const backend = backendCommands();
  assert.ok(backend.has('aria2_add_uri') && backend.has('plugin:store|get'), 'the registrations were read');
  for (const name of COMMANDS) assert.ok(backend.has(name), `api.mjs names ${name}, which the back end does not register`);
  // Any text of the page that is a command's name is a use of it.
  const used = new Set();
  for (const file of pageFiles.filter((f) => f !== 'api.mjs')) {
    for (const [, text] of read(`frontend/js/${file}`).matchAll(/'([^'\n]+)'/g)) if (backend.has(text)) used.add(text);
  }
  for (const name of used) assert.ok(COMMANDS.has(name), `the page uses ${name}, which api.mjs does not name`);
  for (const name of COMMANDS) assert.ok(used.has(name), `api.mjs names ${name}, which the page no longer uses`);
});

test('every event the page listens to is named in api.mjs and sent by the program', () => {
  const sources = readdirSync(fileURLToPath(new URL('src/', root)), { recursive: true }).filter((f) => /\.(cpp|h)$/.test(f)).map((f) => read(`src/${f}`)).join('\n');
  for (const name of EVENTS) assert.ok(sources.includes(`"${name}"`), `no part of the program sends ${name}`);
  for (const file of pageFiles) {
    for (const [, name] of read(`frontend/js/${file}`).matchAll(/\blisten\('([^']+)'/g)) assert.ok(EVENTS.has(name), `${file} listens to ${name}, which api.mjs does not name`);
  }
});

test('only api.mjs touches the window shell’s bridge, and it refuses names it does not list', async () => {
  for (const file of pageFiles.filter((f) => f !== 'api.mjs')) {
    assert.doesNotMatch(read(`frontend/js/${file}`), /__KESTRUNE__\b/, `${file} reaches the bridge itself`);
  }
  const calls = [];
  globalThis.window = { __KESTRUNE__: { invoke: async (cmd, args) => calls.push([cmd, args]), listen: (event) => calls.push([event]) } };
  try {
    const { call, listen } = await import('../../frontend/js/api.mjs');
    await call('aria2_get_version', {});
    listen('tasks:changed', () => {});
    await assert.rejects(call('aria2_get_versoin'), /names no command aria2_get_versoin/);
    assert.throws(() => listen('tasks:change', () => {}), /names no event tasks:change/);
    assert.deepEqual(calls, [['aria2_get_version', {}], ['tasks:changed']]);
  } finally {
    delete globalThis.window;
  }
});
