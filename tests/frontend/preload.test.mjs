import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const root = new URL('../../frontend/', import.meta.url);
const text = (path) => readFileSync(fileURLToPath(new URL(path, root)), 'utf8');

// Every module the page's entry reaches, by walking its static imports.
function reached(entry) {
  const seen = new Set();
  const walk = (name) => {
    if (seen.has(name)) return;
    seen.add(name);
    for (const [, dep] of text(`js/${name}`).matchAll(/^import\s[^;]*?from\s+'\.\/([\w-]+\.mjs)'/gms)) walk(dep);
  };
  walk(entry);
  seen.delete(entry);
  return seen;
}

test('the page preloads exactly the modules its entry imports', () => {
  const html = text('index.html');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="js\/([\w-]+\.mjs)">/g)].map((m) => m[1]);
  assert.equal(new Set(preloaded).size, preloaded.length, 'a module is preloaded twice');
  assert.deepEqual(new Set(preloaded), reached('main.mjs'));
  assert.match(html, /<script type="module" src="js\/main\.mjs"><\/script>/);
});
