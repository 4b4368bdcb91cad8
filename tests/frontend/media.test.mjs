import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  awaitsMediaSelection, bitRateText, frameRateText, trackText, mediaOffer, parseRecordTime,
  validateMediaSelection, mediaSelectionOptions, confirmMediaArgs, MAX_MEDIA_SECONDS,
} from '../../frontend/js/media.mjs';
import { taskState, rowModel, matchesFilter } from '../../frontend/js/tasks.mjs';

// A probed HLS source as the task view reports it: two video renditions, two
// audio languages, one subtitle track, and a muxed fallback.
const track = (id, type, extra = {}) => ({
  id, type, language: '', codec: '', width: '0', height: '0', bandwidth: '0', frameRate: '', selected: 'false', ...extra,
});
const TRACKS = [
  track('v1080', 'video', { codec: 'avc1.640028', width: '1920', height: '1080', bandwidth: '5200000', frameRate: '29.97', selected: 'true' }),
  track('v360', 'video', { codec: 'avc1.4d401e', width: '640', height: '360', bandwidth: '850000', frameRate: '25' }),
  track('a-en', 'audio', { codec: 'mp4a.40.2', language: 'en', bandwidth: '128000', selected: 'true' }),
  track('a-de', 'audio', { codec: 'mp4a.40.2', language: 'de', bandwidth: '96000' }),
  track('s-fr', 'subtitle', { codec: 'wvtt', language: 'fr' }),
  track('mux', 'muxed', { codec: 'avc1,mp4a', width: '320', height: '180', bandwidth: '400000', language: 'en' }),
];
const media = (extra = {}) => ({
  state: 'awaiting-selection', protocol: 'hls', live: 'false', duration: '600000', completedDuration: '0',
  downloadedLength: '0', lengthKnown: 'false', error: '', tracks: TRACKS, errorCode: '', ...extra,
});
const awaitingTask = (extra = {}) => ({ gid: '00000000000000a1', status: 'paused', totalLength: '0', completedLength: '0', files: [{ index: '1', path: '/d/show.mp4', length: '0', completedLength: '0', selected: 'true', uris: [] }], media: media(), ...extra });

test('a media task waiting for its selection reads as such in the row, the filters and the sort', () => {
  const task = awaitingTask();
  assert.ok(awaitsMediaSelection(task));
  assert.equal(taskState(task), 'streams');
  assert.equal(rowModel(task).state, 'Choose streams');
  assert.ok(matchesFilter(task, 'waiting'));
  assert.ok(!matchesFilter(task, 'paused'), 'resuming it without a choice would download the engine’s guess');
  // Still inspecting (not yet paused by the engine) also waits for the user.
  assert.equal(taskState({ ...task, status: 'active' }), 'streams');
  // A stopped task is judged by its status, whatever the media record still says.
  for (const [status, state] of [['error', 'failed'], ['complete', 'done'], ['removed', 'removed']]) {
    assert.equal(taskState({ ...task, status }), state, status);
  }
  for (const other of [{ media: undefined }, { media: media({ state: 'downloading' }) }, { media: null }]) {
    assert.ok(!awaitsMediaSelection(awaitingTask(other)));
    assert.equal(taskState(awaitingTask(other)), 'paused');
  }
});

test('tracks read as their resolution, frame rate, language, bit rate and codec', () => {
  const cases = [
    [TRACKS[0], '1920×1080 · 29.97 fps · 5.2 Mbit/s · avc1.640028'],
    [TRACKS[1], '640×360 · 25 fps · 850 kbit/s · avc1.4d401e'],
    [TRACKS[2], 'English (en) · 128 kbit/s · mp4a.40.2'],
    [TRACKS[4], 'French (fr) · wvtt'],
    [TRACKS[5], 'Video with audio · 320×180 · English (en) · 400 kbit/s · avc1,mp4a'],
    // Nothing known: the track is still told apart by its id.
    [track('x', 'audio'), 'Audio x'],
    [track('v', 'video', { width: '0', height: '720', frameRate: 'NaN', language: 'en' }), 'Video v'],
    [track('l', 'audio', { language: 'und', bandwidth: '999' }), '999 bit/s'],
  ];
  for (const [t, text] of cases) assert.equal(trackText(t), text, t.id);
  assert.equal(bitRateText('25000000'), '25 Mbit/s');
  assert.equal(bitRateText(''), '');
  assert.equal(frameRateText('59.94006'), '59.94 fps');
  assert.equal(frameRateText('0'), '');
});

test('the offer lists muxed tracks under video and audio and starts from the engine’s own choice', () => {
  const offer = mediaOffer(media());
  assert.deepEqual(offer.video.map((t) => t.id), ['v1080', 'v360', 'mux']);
  assert.deepEqual(offer.audio.map((t) => t.id), ['a-en', 'a-de', 'mux']);
  assert.deepEqual(offer.subtitle.map((t) => t.id), ['s-fr']);
  assert.deepEqual(offer.formats, ['mp4', 'mkv', 'vtt']);
  assert.equal(offer.live, false);
  assert.deepEqual(offer.defaults, { videoId: 'v1080', audioId: 'a-en', subtitleId: null, format: 'mp4', recordTimeSeconds: 0 });
  assert.equal(validateMediaSelection(offer, offer.defaults), '');

  // Without subtitle tracks there is no subtitle-only format; a selected
  // muxed track stands for both video and audio.
  const muxedOnly = mediaOffer(media({ live: 'true', tracks: [track('m', 'muxed', { selected: 'true' }), track('', 'video'), { type: 'audio' }] }));
  assert.deepEqual(muxedOnly.formats, ['mp4', 'mkv']);
  assert.equal(muxedOnly.live, true);
  assert.deepEqual(muxedOnly.tracks.map((t) => t.id), ['m'], 'tracks without an id cannot be chosen');
  assert.deepEqual([muxedOnly.defaults.videoId, muxedOnly.defaults.audioId], ['m', 'm']);
  assert.equal(validateMediaSelection(muxedOnly, muxedOnly.defaults), '');

  const empty = mediaOffer({ state: 'awaiting-selection' });
  assert.deepEqual([empty.video, empty.audio, empty.subtitle], [[], [], []]);
  assert.equal(validateMediaSelection(empty, empty.defaults), 'Choose at least one stream.');
});

test('record times read as seconds, m:ss or h:mm:ss', () => {
  for (const [text, seconds] of [['', 0], ['  ', 0], ['90', 90], ['1:30', 90], ['1:00:00', 3600], ['0:05', 5], ['10:59:59', 39599]]) {
    assert.equal(parseRecordTime(text), seconds, JSON.stringify(text));
  }
  for (const text of ['-5', '1.5', '1:60', '1:2:3:4', 'ten', '1::2', '1:30s']) {
    assert.ok(Number.isNaN(parseRecordTime(text)), text);
  }
});

test('a selection the back end would refuse is caught before it is sent', () => {
  const vod = mediaOffer(media());
  const live = mediaOffer(media({ live: 'true' }));
  const base = { videoId: 'v1080', audioId: 'a-en', subtitleId: null, format: 'mp4', recordTimeSeconds: 0 };
  const cases = [
    [vod, {}, ''],
    [vod, { subtitleId: 's-fr', format: 'mkv' }, ''],
    [vod, { videoId: null }, ''],
    [vod, { videoId: 'mux', audioId: 'mux' }, ''],
    [vod, { videoId: null, audioId: null, subtitleId: 's-fr', format: 'vtt' }, ''],
    [live, { recordTimeSeconds: 3600 }, ''],
    [live, { recordTimeSeconds: MAX_MEDIA_SECONDS }, ''],
    [vod, { videoId: null, audioId: null }, 'Choose at least one stream.'],
    [vod, { videoId: 'gone' }, 'A chosen stream is no longer offered by the source.'],
    [vod, { videoId: 'a-en' }, 'A chosen stream is no longer offered by the source.'],
    [vod, { subtitleId: 'v360' }, 'A chosen stream is no longer offered by the source.'],
    [vod, { videoId: 'mux' }, 'A stream that carries both video and audio cannot be combined with a separate video or audio stream.'],
    [vod, { audioId: 'mux' }, 'A stream that carries both video and audio cannot be combined with a separate video or audio stream.'],
    [vod, { format: 'avi' }, 'Choose one of the offered formats.'],
    [mediaOffer(media({ tracks: TRACKS.slice(0, 4) })), { format: 'vtt' }, 'Choose one of the offered formats.'],
    [vod, { subtitleId: 's-fr', format: 'vtt' }, 'WebVTT holds subtitles only: choose a subtitle stream and no video or audio.'],
    [vod, { videoId: null, audioId: null, format: 'vtt' }, 'Choose at least one stream.'],
    [vod, { recordTimeSeconds: 60 }, 'Only a live source can be recorded for a set time.'],
    [live, { recordTimeSeconds: NaN }, /^The record time must be/],
    [live, { recordTimeSeconds: MAX_MEDIA_SECONDS + 1 }, /at most one year/],
  ];
  for (const [offer, change, expected] of cases) {
    const problem = validateMediaSelection(offer, { ...base, ...change });
    if (expected instanceof RegExp) assert.match(problem, expected, JSON.stringify(change));
    else assert.equal(problem, expected, JSON.stringify(change));
  }
});

test('the command gets every media option as a string, a track left out as "none"', () => {
  const args = confirmMediaArgs('00000000000000a1', { videoId: 'v1080', audioId: null, subtitleId: 's-fr', format: 'mkv', recordTimeSeconds: 0 });
  assert.deepEqual(args, {
    gid: '00000000000000a1',
    options: {
      'media-audio': 'none',
      'media-end-time': '0',
      'media-format': 'mkv',
      'media-pause-after-probe': 'false',
      'media-record-time': '0',
      'media-start-time': '0',
      'media-subtitles': 's-fr',
      'media-video': 'v1080',
    },
  });
  const recorded = mediaSelectionOptions({ videoId: 'm', audioId: 'm', subtitleId: null, format: 'mp4', recordTimeSeconds: 5400 });
  assert.equal(recorded['media-record-time'], '5400');
  assert.equal(recorded['media-subtitles'], 'none');
  assert.ok(Object.values(recorded).every((v) => typeof v === 'string'));
});
