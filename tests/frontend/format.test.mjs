import { test } from 'node:test';
import assert from 'node:assert/strict';
import { num, formatBytes, formatEta, formatDuration, percent, formatDoneOfTotal, toMillis, formatTime, formatShortTime } from '../../frontend/js/format.mjs';

test('engine numbers are read from their decimal texts; anything else counts as 0', () => {
  for (const [input, expected] of [['123', 123], ['+7', 7], ['', 0], ['-5', 0], ['1e3', 0], [null, 0], [undefined, 0], [42, 42], [NaN, 0], [-1, 0]]) {
    assert.equal(num(input), expected, `num(${JSON.stringify(input)})`);
  }
});

test('sizes use binary units with one decimal and carry 1024.0 to the next unit', () => {
  const rows = [
    [0, '0 B'], ['1023', '1023 B'], [1024, '1.0 KiB'], [1536, '1.5 KiB'],
    [1024 * 1024 - 1, '1.0 MiB'], [5 * 1024 ** 3, '5.0 GiB'], [2 * 1024 ** 5, '2.0 PiB'], ['junk', '0 B'],
  ];
  for (const [input, expected] of rows) assert.equal(formatBytes(input), expected, String(input));
});

test('remaining time is empty without speed or without bytes left', () => {
  assert.equal(formatEta(100, 0), '');
  assert.equal(formatEta(0, 100), '');
  assert.equal(formatEta('-', '10'), '');
  assert.equal(formatEta(450, 10), '45 s');
  assert.equal(formatEta(1, 10), '1 s', 'a partial second rounds up, never shows 0 s');
});

test('durations switch units at the minute, hour and day', () => {
  const rows = [[0, '0 s'], [59, '59 s'], [60, '1 min 00 s'], [185, '3 min 05 s'], [3600, '1 h 00 min'], [7380, '2 h 03 min'],
    [86400 * 3 + 3600 * 4, '3 d 4 h'], [86400 * 5000, '> 999 d']];
  for (const [input, expected] of rows) assert.equal(formatDuration(input), expected, String(input));
});

test('progress never shows 100 before the last byte, and unknown size is 0', () => {
  assert.equal(percent(999, 1000), 99);
  assert.equal(percent(9999, 10000), 99);
  assert.equal(percent(1000, 1000), 100);
  assert.equal(percent(5, 0), 0);
  assert.equal(percent('512', '1024'), 50);
  assert.equal(formatDoneOfTotal(0, 0), '');
  assert.equal(formatDoneOfTotal(2048, 0), '2.0 KiB');
  assert.equal(formatDoneOfTotal(1024, 4096), '1.0 KiB / 4.0 KiB');
});

test('times are read from seconds, milliseconds, ISO and SQLite texts', () => {
  assert.equal(toMillis('1700000000'), 1700000000000);
  assert.equal(toMillis(1700000000123), 1700000000123);
  assert.equal(toMillis('2024-01-02 03:04:05'), Date.UTC(2024, 0, 2, 3, 4, 5));
  assert.equal(toMillis('2024-01-02T03:04:05Z'), Date.UTC(2024, 0, 2, 3, 4, 5));
  for (const bad of ['', null, 'yesterday', 0, -3]) assert.equal(toMillis(bad), null, String(bad));
});

test('a time shows the clock today, and the short form keeps the date within a narrow column', () => {
  const now = new Date(2026, 11, 19, 15, 0).getTime();
  const rows = [
    [new Date(2026, 11, 19, 9, 5), '09:05', '09:05'],
    [new Date(2026, 11, 18, 23, 59), '2026-12-18 23:59', '12-18 23:59'],
    [new Date(2026, 0, 1, 0, 0), '2026-01-01 00:00', '01-01 00:00'],
    [new Date(2025, 11, 19, 9, 5), '2025-12-19 09:05', '2025-12-19'],
  ];
  for (const [date, long, short] of rows) {
    assert.equal(formatTime(date.getTime(), now), long, date.toString());
    assert.equal(formatShortTime(date.getTime(), now), short, date.toString());
  }
  assert.equal(formatShortTime('', now), '');
  assert.equal(formatTime('later', now), '');
});
