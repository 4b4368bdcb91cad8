// The stream choice of a captured media download: which video, audio and
// subtitle tracks, the output format and, for a live source, how long to
// record. Checked here first, then sent with `aria2_confirm_media`; a refusal
// stays in the dialog in the back end's own words.
//
//   const streams = new MediaSelectDialog({ refreshSoon });
//   streams.open(task);   // a task for which awaitsMediaSelection(task)

import { $, el, note, failureSays } from './ui.mjs';
import { call } from './api.mjs';
import { t } from './i18n.mjs';
import { taskName } from './tasks.mjs';
import { formatWords, mediaOffer, parseRecordTime, validateMediaSelection, confirmMediaArgs } from './media.mjs';

const NONE = '';

export class MediaSelectDialog {
  constructor({ refreshSoon }) {
    this.refreshSoon = refreshSoon;
    this.task = null;
    this.offer = null;
    this.sending = false;
    const choice = (id, label) => [
      el('label', { for: id, dataset: { i18n: label } }, t(label)),
      el('select', { id, onchange: () => this.changed() }),
    ];
    this.dialog = el('dialog', { id: 'media-dialog', 'aria-labelledby': 'media-title', 'aria-describedby': 'media-name' },
      el('form', { method: 'dialog', id: 'media-form', novalidate: true },
        el('h2', { id: 'media-title', dataset: { i18n: 'media.title' } }, t('media.title')),
        el('p', { class: 'muted ellipsis', id: 'media-name' }),
        el('div', { class: 'grid media-grid' },
          ...choice('media-video', 'media.video'),
          ...choice('media-audio', 'media.audio'),
          ...choice('media-subtitle', 'media.subtitle'),
          ...choice('media-format', 'media.format'),
          el('label', { for: 'media-record', id: 'media-record-label', dataset: { i18n: 'media.record' } }, t('media.record')),
          el('input', { id: 'media-record', type: 'text', inputmode: 'numeric', placeholder: 'until stopped', 'aria-describedby': 'media-record-hint', oninput: () => this.changed() }),
          el('span', { id: 'media-record-gap' }),
          el('span', { class: 'muted hint', id: 'media-record-hint', dataset: { i18n: 'media.record.hint' } }, t('media.record.hint'))),
        el('p', { class: 'problem', id: 'media-problem', role: 'alert', hidden: true }),
        el('menu', {},
          el('button', { type: 'button', id: 'media-cancel', onclick: () => this.dialog.close('cancel'), dataset: { i18n: 'media.cancel' } }, t('media.cancel')),
          el('button', { type: 'submit', value: 'send', class: 'primary', id: 'media-ok', dataset: { i18n: 'media.download' } }, t('media.download')))));
    document.body.append(this.dialog);
    // Download, or Enter in a field: checked and sent, the dialog stays open
    // until the back end agrees. Escape or Cancel closes it.
    this.dialog.querySelector('form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.send();
    });
    this.dialog.addEventListener('close', () => {
      this.task = null;
    });
  }

  open(task) {
    if (!task || !task.media) return;
    this.task = task;
    this.offer = mediaOffer(task.media);
    const { video, audio, subtitle, formats, live, defaults } = this.offer;
    $('media-name').textContent = taskName(task);
    $('media-name').title = taskName(task);
    const fill = (id, rows, noneText, chosen) => {
      const select = $(id);
      select.replaceChildren(el('option', { value: NONE }, noneText),
        ...rows.map((r) => el('option', { value: r.id, title: r.text }, r.text)));
      select.value = chosen || NONE;
      select.disabled = rows.length === 0;
    };
    fill('media-video', video, video.length ? t('media.noVideo') : t('media.noVideoOffered'), defaults.videoId);
    fill('media-audio', audio, audio.length ? t('media.noAudio') : t('media.noAudioOffered'), defaults.audioId);
    fill('media-subtitle', subtitle, subtitle.length ? t('media.noSubtitles') : t('media.noSubtitlesOffered'), defaults.subtitleId);
    $('media-format').replaceChildren(...formats.map((f) => el('option', { value: f }, formatWords(f))));
    $('media-format').value = defaults.format;
    for (const id of ['media-record', 'media-record-label', 'media-record-hint', 'media-record-gap']) $(id).hidden = !live;
    $('media-record').value = '';
    this.problem('');
    this.setSending(false);
    this.dialog.returnValue = '';
    if (!this.dialog.open) this.dialog.showModal();
    $('media-ok').focus();
  }

  selection() {
    return {
      videoId: $('media-video').value || null,
      audioId: $('media-audio').value || null,
      subtitleId: $('media-subtitle').value || null,
      format: $('media-format').value,
      recordTimeSeconds: this.offer && this.offer.live ? parseRecordTime($('media-record').value) : 0,
    };
  }

  // A problem shown earlier goes once the user changes what caused it.
  changed() {
    if (!$('media-problem').hidden) this.problem(validateMediaSelection(this.offer, this.selection()));
  }

  problem(text) {
    $('media-problem').textContent = text;
    $('media-problem').hidden = !text;
  }

  setSending(on) {
    this.sending = on;
    $('media-ok').disabled = on;
    $('media-ok').textContent = on ? t('media.starting') : t('media.download');
  }

  async send() {
    const task = this.task;
    if (!task || this.sending) return;
    const selection = this.selection();
    const invalid = validateMediaSelection(this.offer, selection);
    if (invalid) {
      this.problem(invalid);
      return;
    }
    this.problem('');
    this.setSending(true);
    try {
      await call('aria2_confirm_media', confirmMediaArgs(task.gid, selection));
    } catch (failure) {
      // Still the same task: the user may have cancelled meanwhile.
      if (this.task === task) {
        this.setSending(false);
        this.problem(failure.missing ? t('media.unavailable') : failureSays(failure));
      }
      return;
    }
    this.setSending(false);
    if (this.task === task) this.dialog.close('sent');
    note(t('media.downloading', { name: taskName(task) }));
    this.refreshSoon([task.gid]);
  }
}
