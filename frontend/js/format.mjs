// Human units for sizes, speeds, times and progress, in the forms of the
// page's locale (digits, decimal mark, unit words). Pure functions: the unit
// tests run them under Node, in English.

import { t, currentLocale, DEFAULT_LOCALE } from './i18n.mjs';

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

// A number from the engine's decimal texts (or a number); anything else is 0.
export function num(value) {
  if (typeof value === 'number') return Number.isFinite(value) && value > 0 ? value : 0;
  if (typeof value !== 'string' || !/^\+?\d+$/.test(value)) return 0;
  return Number(value);
}

// 0 B, 512 B, 1.5 KiB, 12.3 MiB: binary units, one decimal from KiB on.
export function formatBytes(value) {
  let v = num(value);
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i += 1;
  }
  if (i === 0) return t('unit.size', { n: decimal(v, 0), unit: t('unit.B') });
  // 1023.96 KiB would print as "1024.0 KiB": carry it to the next unit.
  if (v.toFixed(1) === '1024.0' && i < UNITS.length - 1) return t('unit.size', { n: decimal(1, 1), unit: t(`unit.${UNITS[i + 1]}`) });
  return t('unit.size', { n: decimal(Number(v.toFixed(1)), 1), unit: t(`unit.${UNITS[i]}`) });
}

const numberFormats = new Map();
function decimal(v, digits) {
  const key = `${currentLocale()}/${digits}`;
  let nf = numberFormats.get(key);
  if (!nf) {
    try {
      nf = new Intl.NumberFormat(currentLocale(), { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
    } catch {
      nf = new Intl.NumberFormat(DEFAULT_LOCALE, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
    }
    numberFormats.set(key, nf);
  }
  return nf.format(v);
}

export function formatSpeed(value) {
  return t('unit.speed', { size: formatBytes(value) });
}

// A whole percent as the locale writes it ("45%", "45 %", "٤٥٪").
export function formatPercent(p) {
  try {
    return new Intl.NumberFormat(currentLocale(), { style: 'percent', maximumFractionDigits: 0 }).format(p / 100);
  } catch {
    return `${p}%`;
  }
}

// Remaining time at the current speed: "45 s", "3 min 05 s", "2 h 03 min",
// "3 d 4 h"; empty when there is nothing left or no speed to go by.
export function formatEta(remaining, speed) {
  const left = num(remaining);
  const rate = num(speed);
  if (left <= 0 || rate <= 0) return '';
  const seconds = Math.ceil(left / rate);
  return formatDuration(seconds);
}

export function formatDuration(totalSeconds) {
  const s = Math.max(0, Math.floor(totalSeconds));
  const pad = (n) => String(n).padStart(2, '0');
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${pad(s % 60)} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${pad(Math.floor((s % 3600) / 60))} min`;
  const days = Math.floor(s / 86400);
  if (days > 999) return '> 999 d';
  return `${days} d ${Math.floor((s % 86400) / 3600)} h`;
}

// Whole percent, never 100 before the last byte: 99.9 % shows as 99.
export function percent(done, total) {
  const d = num(done);
  const t = num(total);
  if (t <= 0) return 0;
  if (d >= t) return 100;
  return Math.min(99, Math.floor((d / t) * 100));
}

// "12.0 MiB / 40.0 MiB", or just the done part while the size is unknown.
export function formatDoneOfTotal(done, total) {
  if (num(total) <= 0) return num(done) > 0 ? formatBytes(done) : '';
  return `${formatBytes(done)} / ${formatBytes(total)}`;
}

// A time as the user's locale writes it; today's times show only the clock.
// Accepts milliseconds, seconds since the epoch (engine texts) or an ISO or
// SQLite "YYYY-MM-DD HH:MM:SS" (UTC) text.
export function formatTime(value, now = Date.now()) {
  const parts = timeParts(value, now);
  if (!parts) return '';
  if (currentLocale() !== DEFAULT_LOCALE) return localTime(value, parts.today ? { timeStyle: 'short' } : { dateStyle: 'short', timeStyle: 'short' });
  return parts.today ? parts.clock : `${parts.year}-${parts.monthDay} ${parts.clock}`;
}

// The same time for a narrow column: the clock today, the month and day with
// the clock this year, the date alone before.
export function formatShortTime(value, now = Date.now()) {
  const parts = timeParts(value, now);
  if (!parts) return '';
  if (currentLocale() !== DEFAULT_LOCALE) {
    if (parts.today) return localTime(value, { timeStyle: 'short' });
    return localTime(value, parts.thisYear ? { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' } : { dateStyle: 'short' });
  }
  if (parts.today) return parts.clock;
  return parts.thisYear ? `${parts.monthDay} ${parts.clock}` : `${parts.year}-${parts.monthDay}`;
}

function localTime(value, options) {
  try {
    return new Intl.DateTimeFormat(currentLocale(), options).format(new Date(toMillis(value)));
  } catch {
    return new Date(toMillis(value)).toISOString();
  }
}

function timeParts(value, now) {
  const ms = toMillis(value);
  if (ms === null) return null;
  const date = new Date(ms);
  const today = new Date(now);
  const pad = (n) => String(n).padStart(2, '0');
  const thisYear = date.getFullYear() === today.getFullYear();
  return {
    today: thisYear && date.getMonth() === today.getMonth() && date.getDate() === today.getDate(),
    thisYear,
    year: date.getFullYear(),
    monthDay: `${pad(date.getMonth() + 1)}-${pad(date.getDate())}`,
    clock: `${pad(date.getHours())}:${pad(date.getMinutes())}`,
  };
}

export function toMillis(value) {
  if (value === null || value === undefined || value === '') return null;
  if (typeof value === 'number') {
    if (!Number.isFinite(value) || value <= 0) return null;
    return value < 1e11 ? value * 1000 : value;  // seconds or milliseconds
  }
  if (typeof value !== 'string') return null;
  if (/^\d+$/.test(value)) return toMillis(Number(value));
  // SQLite's CURRENT_TIMESTAMP is UTC without a zone mark.
  const text = /^\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d)?$/.test(value) ? `${value.replace(' ', 'T')}Z` : value;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}
