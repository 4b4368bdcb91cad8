// Captured streams waiting for the user's choice: what a media task's record
// offers (tracks in words, formats, whether it is live), the selection made
// of it, its checks before it is sent, and the options `aria2_confirm_media`
// takes. No DOM here.
//
//   if (awaitsMediaSelection(task)) {
//     const offer = mediaOffer(task.media);
//     const problem = validateMediaSelection(offer, selection);
//     if (!problem) call('aria2_confirm_media', confirmMediaArgs(task.gid, selection));
//   }

import { num } from './format.mjs';
import { t } from './i18n.mjs';

export const AWAITING_SELECTION = 'awaiting-selection';
// The longest time a selection may name, in seconds (one year).
export const MAX_MEDIA_SECONDS = 31_536_000;

const FORMAT_IDS = Object.freeze({ mp4: 'media.format.mp4', mkv: 'media.format.mkv', vtt: 'media.format.vtt' });

// A container format in words; an unknown one by its own name.
export const formatWords = (format) => (FORMAT_IDS[format] ? t(FORMAT_IDS[format]) : format);

export const awaitsMediaSelection = (task) => Boolean(task && task.media && task.media.state === AWAITING_SELECTION);

// Bits per second in words: "850 kbit/s", "5.2 Mbit/s".
export function bitRateText(value) {
  const bits = num(value);
  if (!(bits > 0)) return '';
  if (bits >= 1e6) return `${Number((bits / 1e6).toFixed(bits >= 1e7 ? 0 : 1))} Mbit/s`;
  if (bits >= 1e3) return `${Math.round(bits / 1e3)} kbit/s`;
  return `${Math.round(bits)} bit/s`;
}

export function frameRateText(value) {
  const rate = Number(value);
  if (!Number.isFinite(rate) || rate <= 0) return '';
  return `${Number(rate.toFixed(2))} fps`;
}

// A language tag in words where the runtime knows it: "English (en)".
export function languageText(tag) {
  const code = String(tag || '').trim();
  if (!code || code === 'und') return '';
  try {
    const name = new Intl.DisplayNames(['en'], { type: 'language' }).of(code);
    return name && name !== code ? `${name} (${code})` : code;
  } catch {
    return code;
  }
}

const KIND_IDS = Object.freeze({ video: 'media.video', audio: 'media.audio', muxed: 'media.muxed', subtitle: 'media.subtitle' });

// The readable details of one engine track, most telling first.
export function trackText(track) {
  const parts = [];
  const width = num(track.width);
  const height = num(track.height);
  if (track.type === 'muxed') parts.push(t('media.muxed'));
  if ((track.type === 'video' || track.type === 'muxed') && width > 0 && height > 0) parts.push(`${width}×${height}`);
  if (track.type === 'video' || track.type === 'muxed') parts.push(frameRateText(track.frameRate));
  if (track.type !== 'video') parts.push(languageText(track.language));
  parts.push(bitRateText(track.bandwidth));
  if (track.codec) parts.push(String(track.codec));
  const text = parts.filter(Boolean).join(' · ');
  return text || (KIND_IDS[track.type] ? `${t(KIND_IDS[track.type])} ${track.id}` : t('media.stream', { id: track.id }));
}

const firstSelected = (tracks, type) => {
  const found = tracks.find((t) => t.type === type && t.selected === 'true');
  return found ? found.id : null;
};

// What a media record offers: the tracks for each choice (a muxed track
// stands in both the video and the audio lists), the formats, whether the
// source is live, and the engine's own choice as the starting selection.
export function mediaOffer(media) {
  const tracks = (media && Array.isArray(media.tracks) ? media.tracks : []).filter((t) => t && typeof t.id === 'string' && t.id);
  const row = (t) => ({ id: t.id, type: t.type, text: trackText(t) });
  const video = tracks.filter((t) => t.type === 'video' || t.type === 'muxed').map(row);
  const audio = tracks.filter((t) => t.type === 'audio' || t.type === 'muxed').map(row);
  const subtitle = tracks.filter((t) => t.type === 'subtitle').map(row);
  const formats = subtitle.length ? ['mp4', 'mkv', 'vtt'] : ['mp4', 'mkv'];
  const live = Boolean(media) && media.live === 'true';
  const defaults = {
    videoId: firstSelected(tracks, 'video') ?? firstSelected(tracks, 'muxed'),
    audioId: firstSelected(tracks, 'audio') ?? firstSelected(tracks, 'muxed'),
    subtitleId: firstSelected(tracks, 'subtitle'),
    format: 'mp4',
    recordTimeSeconds: 0,
  };
  return { tracks, video, audio, subtitle, formats, live, defaults };
}

// A record time as typed: empty (until stopped), seconds ("90"), or
// minutes and seconds / hours, minutes and seconds ("1:30", "1:00:00").
// NaN when it does not read.
export function parseRecordTime(text) {
  const value = String(text ?? '').trim();
  if (!value) return 0;
  if (!/^\d+(:\d{1,2}){0,2}$/.test(value)) return NaN;
  const parts = value.split(':').map(Number);
  if (parts.slice(1).some((p) => p >= 60)) return NaN;
  return parts.reduce((total, part) => total * 60 + part, 0);
}

// Why `selection` cannot be sent, or '' when it can. The back end checks the
// same rules again; these catch them where the user can mend them.
export function validateMediaSelection(offer, selection) {
  const { videoId, audioId, subtitleId, format, recordTimeSeconds } = selection;
  const byId = new Map(offer.tracks.map((t) => [t.id, t]));
  if (!videoId && !audioId && !subtitleId) return t('media.error.none');
  const video = videoId ? byId.get(videoId) : null;
  const audio = audioId ? byId.get(audioId) : null;
  const subtitle = subtitleId ? byId.get(subtitleId) : null;
  if ((videoId && !(video && (video.type === 'video' || video.type === 'muxed')))
    || (audioId && !(audio && (audio.type === 'audio' || audio.type === 'muxed')))
    || (subtitleId && !(subtitle && subtitle.type === 'subtitle'))) {
    return t('media.error.gone');
  }
  if (video && audio && videoId !== audioId && (video.type === 'muxed' || audio.type === 'muxed')) {
    return t('media.error.muxed');
  }
  if (!offer.formats.includes(format)) return t('media.error.format');
  if (format === 'vtt' && (videoId || audioId || !subtitleId)) {
    return 'WebVTT holds subtitles only: choose a subtitle stream and no video or audio.';
  }
  if (!Number.isInteger(recordTimeSeconds) || recordTimeSeconds < 0 || recordTimeSeconds > MAX_MEDIA_SECONDS) {
    return t('media.error.time');
  }
  if (!offer.live && recordTimeSeconds !== 0) return t('media.error.notLive');
  return '';
}

// The options of `aria2_confirm_media`: every media option, as strings, a
// track left out as "none".
export function mediaSelectionOptions(selection) {
  return {
    'media-audio': selection.audioId || 'none',
    'media-end-time': '0',
    'media-format': selection.format,
    'media-pause-after-probe': 'false',
    'media-record-time': String(selection.recordTimeSeconds || 0),
    'media-start-time': '0',
    'media-subtitles': selection.subtitleId || 'none',
    'media-video': selection.videoId || 'none',
  };
}

export const confirmMediaArgs = (gid, selection) => ({ gid, options: mediaSelectionOptions(selection) });
