import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileTree, flatten, choiceState, indicesBelow, realFiles } from '../../frontend/js/filetree.mjs';

const file = (index, path, length, completed = 0, selected = 'true') => ({ index: String(index), path, length: String(length), completedLength: String(completed), selected });

const album = {
  dir: '/dl',
  files: [
    file(1, '/dl/Album/CD 10/track 1.flac', 100, 100),
    file(2, '/dl/Album/cd 2/Track 10.flac', 200, 50, 'false'),
    file(3, '/dl/Album/cd 2/track 2.flac', 300, 0),
    file(4, '/dl/Album/cover.jpg', 10, 10),
    file(5, '/dl/Album/CD 10/track 2.flac', 400, 0),
  ],
};

test('files become folders with sums, folders first, names sorted as people sort', () => {
  const root = fileTree(album);
  const rows = flatten(root).map((n) => [n.depth, n.name, n.length, n.done, n.files, n.chosen]);
  assert.deepEqual(rows, [
    [0, 'Album', 1010, 160, 5, 4],
    [1, 'cd 2', 500, 50, 2, 1],
    [2, 'track 2.flac', 300, 0, 1, 1],
    [2, 'Track 10.flac', 200, 50, 1, 0],
    [1, 'CD 10', 500, 100, 2, 2],
    [2, 'track 1.flac', 100, 100, 1, 1],
    [2, 'track 2.flac', 400, 0, 1, 1],
    [1, 'cover.jpg', 10, 10, 1, 1],
  ]);
  const [albumNode, cd2] = flatten(root);
  assert.equal(choiceState(albumNode), 'some');
  assert.equal(choiceState(cd2), 'some');
  assert.deepEqual(indicesBelow(cd2).sort(), [2, 3]);
  assert.deepEqual(flatten(root, new Set(['Album/cd 2'])).map((n) => n.name), ['Album', 'cd 2', 'CD 10', 'track 1.flac', 'track 2.flac', 'cover.jpg']);
});

test('a choice other than the engine flags, a single file, and the metadata placeholder', () => {
  const root = fileTree(album, (f) => f.index === '2');
  assert.equal(root.chosen, 1);
  assert.equal(choiceState(flatten(root)[0]), 'some');
  const single = fileTree({ dir: '/dl/', files: [file(1, '/dl/a b.iso', 5)] });
  assert.deepEqual(flatten(single).map((n) => [n.name, n.path, n.depth]), [['a b.iso', 'a b.iso', 0]]);
  const meta = { dir: '/dl', files: [{ index: '1', path: '[METADATA]magnet', length: '0' }] };
  assert.deepEqual(realFiles(meta), []);
  assert.equal(fileTree(meta).files, 0);
  // A path outside the download folder keeps its whole path as folders.
  assert.deepEqual(flatten(fileTree({ dir: '/dl', files: [file(1, '/other/x.bin', 1)] })).map((n) => n.name), ['other', 'x.bin']);
});
