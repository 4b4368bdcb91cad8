// What the back end reports on its own, shown to the user: the power-off
// countdown (a dialog: the computer is about to go off), the update dialog
// (check, download with progress, install), and banners for the engine's
// failure with its last error lines, torrent files that could not be chosen,
// settings files that were damaged and ports that were moved or are taken.
//
//   const notices = new Notices({ engineCommand, refreshSoon });
//   notices.listen();                     // before the queues are drained
//   await notices.start();                 // reports made before the page loaded
//   notices.engine(snapshot);              // at every engine-state-changed

import { $, el, note, attempt, copyText, failureSays } from './ui.mjs';
import { call, isAbsent, listen } from './api.mjs';
import { Banners } from './banners.mjs';
import { t } from './i18n.mjs';
import {
  POWER_OFF_SECONDS, secondsLeft, powerOffText, foldUpdateProgress, updateDialogView,
  engineFailureView, btSelectionView, settingsDamagedView, portSwitchedView, portSwitchFailedView,
} from './notices.mjs';

const failureText = (failure) => failureSays(failure);

// --- power-off countdown ---------------------------------------------------------------

class PowerOffDialog {
  constructor({ banners }) {
    this.banners = banners;
    this.timer = null;
    this.started = 0;
    this.dialog = el('dialog', { id: 'power-dialog', class: 'notice-dialog', role: 'alertdialog', 'aria-labelledby': 'power-title', 'aria-describedby': 'power-text' },
      el('form', { method: 'dialog' },
        el('h2', { id: 'power-title', dataset: { i18n: 'power.title' } }, t('power.title')),
        el('p', { id: 'power-text' }),
        el('div', { class: 'countdown', 'aria-hidden': 'true' }, el('span', { id: 'power-bar' })),
        el('menu', {},
          el('button', { type: 'submit', value: 'cancel', id: 'power-cancel', autofocus: true, dataset: { i18n: 'power.keepOn' } }, t('power.keepOn')),
          el('button', { type: 'submit', value: 'now', id: 'power-now', class: 'danger', dataset: { i18n: 'power.offNow' } }, t('power.offNow')))));
    document.body.append(this.dialog);
    this.dialog.addEventListener('close', () => this.closed());
  }

  // power:countdown: a new request restarts the countdown.
  request() {
    this.started = Date.now();
    this.dialog.returnValue = '';
    this.tick();
    clearInterval(this.timer);
    this.timer = setInterval(() => this.tick(), 250);
    if (!this.dialog.open) this.dialog.showModal();
    $('power-cancel').focus();
  }

  tick() {
    const left = secondsLeft(this.started, Date.now());
    $('power-text').textContent = powerOffText(left);
    $('power-bar').style.width = `${(left / POWER_OFF_SECONDS) * 100}%`;
    if (left === 0 && this.dialog.open) this.dialog.close('now');
  }

  // Any way out but "Power off now" (or the end of the countdown) cancels:
  // Escape included, so nobody loses their session to a stray key.
  async closed() {
    clearInterval(this.timer);
    this.timer = null;
    if (this.dialog.returnValue === 'now') {
      try {
        await call('system_shutdown');
      } catch (failure) {
        this.banners.show({ key: 'power:failed', tone: 'bad', title: t('power.failed'), text: failureText(failure) });
      }
      return;
    }
    try {
      await call('cancel_shutdown');
      note(t('power.staysOn'));
    } catch (failure) {
      this.banners.show({ key: 'power:cancel', tone: 'bad', title: t('power.cancelFailed'), text: t('power.mayStillPowerOff', { error: failureText(failure) }) });
    }
  }
}

// --- updates ---------------------------------------------------------------------------

class UpdateDialog {
  constructor({ banners }) {
    this.banners = banners;
    this.state = { phase: 'idle' };
    const button = (id, cls) => el('button', { type: 'button', id, class: cls, onclick: () => this.act(id === 'update-primary' ? this.view.primary : this.view.secondary) });
    this.dialog = el('dialog', { id: 'update-dialog', class: 'notice-dialog', 'aria-labelledby': 'update-title', 'aria-describedby': 'update-text' },
      el('form', { method: 'dialog' },
        el('h2', { id: 'update-title' }),
        el('p', { id: 'update-text' }),
        el('label', { class: 'check', id: 'update-channel' }, el('input', { type: 'checkbox', id: 'update-beta' }), ' ', el('span', { dataset: { i18n: 'updates.beta' } }, t('updates.beta'))),
        el('div', { class: 'update-notes', id: 'update-notes', tabindex: '0', 'aria-label': t('updates.notes'), dataset: { i18nAttr: 'aria-label:updates.notes' } }),
        el('div', { class: 'update-progress', id: 'update-progress' },
          el('progress', { id: 'update-bar', max: '100' }),
          el('span', { id: 'update-progress-text', 'aria-live': 'polite' })),
        el('p', { class: 'problem', id: 'update-problem', role: 'alert' }),
        el('menu', {}, button('update-secondary', ''), button('update-primary', 'primary'))));
    document.body.append(this.dialog);
    // Escape is the secondary button: it leads out, and stops a download.
    this.dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      if (this.view.secondary) this.act(this.view.secondary);
    });
    this.render();
  }

  // A result waiting in a banner is shown here instead; an old offer or a
  // failed check is asked again (the release may have changed meanwhile).
  open() {
    this.banners.removeWhere('update:');
    if (!this.dialog.open) this.dialog.showModal();
    this.shownPhase = null;
    const { phase, retry } = this.state;
    if (['idle', 'current', 'offer'].includes(phase) || (phase === 'failed' && retry === 'check')) this.check();
    else this.render();
  }

  set(state) {
    this.state = { ...this.state, problem: '', ...state };
    this.render();
  }

  render() {
    const v = updateDialogView(this.state);
    this.view = v;
    $('update-title').textContent = v.title;
    $('update-text').textContent = v.text;
    $('update-text').hidden = !v.text;
    $('update-channel').hidden = !v.channel;
    $('update-notes').textContent = v.notes;
    $('update-notes').hidden = !v.notes;
    $('update-progress').hidden = !v.progress;
    if (v.progress) {
      const bar = $('update-bar');
      if (v.progress.percent === null) bar.removeAttribute('value');
      else bar.value = v.progress.percent;
      $('update-progress-text').textContent = v.progress.text;
    }
    $('update-problem').textContent = v.problem;
    $('update-problem').hidden = !v.problem;
    for (const [id, spec] of [['update-primary', v.primary], ['update-secondary', v.secondary]]) {
      const b = $(id);
      b.hidden = !spec;
      if (spec) {
        b.textContent = spec.label;
        b.dataset.action = spec.action;
      }
    }
    this.dialog.setAttribute('aria-busy', v.busy ? 'true' : 'false');
    // At each new step the focus goes to the forward button, or to the way
    // out while the program works.
    const focus = v.primary ? $('update-primary') : v.secondary ? $('update-secondary') : null;
    const moved = this.shownPhase !== this.state.phase;
    this.shownPhase = this.state.phase;
    if (this.dialog.open && focus && (moved || !this.dialog.contains(document.activeElement) || document.activeElement.hidden)) focus.focus();
  }

  act(spec) {
    if (!spec) return;
    if (spec.action === 'close') this.dialog.close();
    if (spec.action === 'check') this.check();
    if (spec.action === 'download') this.download();
    if (spec.action === 'cancel') this.cancel();
    if (spec.action === 'install') this.install();
    if (spec.action === 'restart') call('plugin:process|restart').catch((f) => this.set({ problem: failureText(f) }));
  }

  async check() {
    const generation = (this.generation = (this.generation || 0) + 1);
    this.set({ phase: 'checking', offer: null });
    try {
      const offer = await call('check_for_update', { channel: $('update-beta').checked ? 'beta' : 'stable' });
      if (generation !== this.generation) return;
      this.set(offer ? { phase: 'offer', offer } : { phase: 'current' });
    } catch (failure) {
      if (generation !== this.generation) return;
      this.set({ phase: 'failed', failedTitle: t('updates.failed.check'), retry: 'check', problem: failureText(failure) });
    }
  }

  // update-progress while a download runs.
  progress(payload) {
    if (this.state.phase !== 'downloading') return;
    this.set({ progress: foldUpdateProgress(this.state.progress, payload) });
  }

  async download() {
    this.set({ phase: 'downloading', cancelled: false, progress: { total: 0, downloaded: 0 } });
    try {
      await call('download_update', { version: this.state.offer.version });
      this.set({ phase: 'ready' });
      if (!this.dialog.open) this.announce('ready');
    } catch (failure) {
      if (this.state.cancelled) {
        this.set({ phase: 'offer', cancelled: false });
        note(t('updates.cancelled'));
      } else {
        this.set({ phase: 'failed', failedTitle: t('updates.failed.download'), retry: 'download', problem: failureText(failure) });
      }
    }
  }

  async cancel() {
    this.set({ cancelled: true });
    this.dialog.close();
    await attempt('cancel_update', {}, t('updates.cancel.about'));
  }

  async install() {
    this.set({ phase: 'installing' });
    try {
      await call('apply_update');
      this.set({ phase: 'installed' });
      if (!this.dialog.open) this.announce('installed');
    } catch (failure) {
      this.set({ phase: 'failed', failedTitle: t('updates.failed.install'), retry: 'install', problem: failureText(failure) });
      if (!this.dialog.open) {
        this.banners.show({
          key: 'update:install-failed', tone: 'bad', title: t('updates.failed.install'), text: failureText(failure),
          actions: [{ id: 'update-open', label: 'Details…', run: () => this.open() }],
        });
      }
    }
  }

  // A result that arrived while the dialog was closed.
  announce(phase) {
    const version = this.state.offer ? this.state.offer.version : '';
    this.banners.show({
      key: `update:${phase}:${version}`, tone: 'info',
      title: t(phase === 'installed' ? 'updates.installed.title' : 'updates.readyToInstall', { version }),
      text: phase === 'installed' ? t('updates.restartToUse') : '',
      actions: [{ id: 'update-open', label: t(phase === 'installed' ? 'updates.restart' : 'updates.installEllipsis'), run: () => (phase === 'installed' ? this.act({ action: 'restart' }) : this.open()) }],
    });
  }
}

// --- everything together -------------------------------------------------------------------

export class Notices {
  constructor({ engineCommand }) {
    this.engineCommand = engineCommand;
    this.banners = new Banners($('banners'));
    this.power = new PowerOffDialog({ banners: this.banners });
    this.update = new UpdateDialog({ banners: this.banners });
    this.btCounts = new Map();
    this.addUpdateEntry();
    document.addEventListener('kestrune:check-updates', () => this.update.open());
  }

  // The way to the update dialog: at the foot of the side bar.
  addUpdateEntry() {
    const nav = $('filters');
    if (!nav || $('nav-updates')) return;
    nav.append(el('button', {
      type: 'button', class: 'nav-item nav-foot', id: 'nav-updates', title: t('updates.button.title'), dataset: { i18nAttr: 'title:updates.button.title' },
      onclick: () => this.update.open(),
    }, el('span', { dataset: { i18n: 'updates.button' } }, t('updates.button'))));
  }

  listen() {
    listen('power:countdown', () => this.power.request());
    listen('update-progress', (e) => this.update.progress(e.payload));
    listen('bt-selection:error', (e) => this.btSelection(e.payload));
    listen('settings:damaged', (e) => this.settingsDamaged(e.payload));
    listen('port-auto-switched', (e) => this.portsSwitched(e.payload));
    listen('port-auto-switch-failed', (e) => this.portFailed(e.payload));
  }

  // Damage found before the page listened (the settings are read at start).
  async start() {
    try {
      const notices = await call('take_pending_settings_damage');
      for (const n of Array.isArray(notices) ? notices : []) this.settingsDamaged(n);
    } catch {
      // an older back end keeps no such list; its event is all there is
    }
  }

  engine(snapshot) {
    const view = engineFailureView(snapshot);
    if (!view) {
      // Starting again or running: the old failure is over.
      if (snapshot && snapshot.phase && snapshot.phase !== 'stopped') this.banners.removeWhere('engine:');
      return;
    }
    if (this.banners.has(view.key)) return;
    this.banners.removeWhere('engine:');
    const details = [view.text, view.facts, ...view.tail].filter(Boolean).join('\n');
    this.banners.show({
      key: view.key, tone: 'bad', title: view.title, text: view.text, facts: view.facts,
      lines: view.tail, linesLabel: 'The engine’s last messages',
      actions: [
        { id: 'engine-start-again', label: 'Start again', run: () => this.engineCommand('engine_ensure_running', 'manualRestart') },
        ...(view.tail.length ? [{ id: 'engine-copy', label: 'Copy', run: () => copyText(details).then((ok) => note(ok ? 'The engine’s messages were copied.' : 'The clipboard is not available.', { error: !ok })) }] : []),
      ],
    });
  }

  btSelection(payload) {
    const view = btSelectionView(payload);
    const count = (this.btCounts.get(view.key) || 0) + 1;
    this.btCounts.set(view.key, count);
    this.banners.show({ ...view, tone: 'bad', count });
  }

  settingsDamaged(payload) {
    const view = settingsDamagedView(payload);
    const actions = view.backupPath && !isAbsent('show_item_in_dir')
      ? [{ id: 'settings-show', label: t('notice.settings.showFile'), run: () => attempt('show_item_in_dir', { path: view.backupPath }, t('notice.settings.showFile.about')) }]
      : [];
    this.banners.show({ ...view, tone: 'warn', actions });
  }

  portsSwitched(payload) {
    const view = portSwitchedView(payload);
    if (view) this.banners.show({ ...view, tone: 'info' });
  }

  portFailed(payload) {
    this.banners.show({ ...portSwitchFailedView(payload), tone: 'warn' });
  }
}
