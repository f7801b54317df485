// The render bar every render module shares: start and cancel, the polled
// job record as a progress bar and text, the job's preview images, and what
// to do with the finished file. The bar keeps its height in every state, so
// nothing moves when a job starts or ends.
import { h, icon } from './dom.js';
import { t, errorText, messageText } from './i18n.js';
import { call, inBrowser } from './bridge.js';
import { state, patchSettings } from './store.js';
import { baseName, num, duration, roughDuration } from './format.js';
import { toast } from './modal.js';
import { openBrowserInstallModal, openMapboxHelpModal } from './dialogs.js';

const POLL_MS = 400;

// Above this estimate the bar offers smaller sizes before the render.
export const LONG_RENDER_S = 120;
// The sizes offered then (landscape; turned for an upright video).
const QUICK_SIZES = [{ w: 1280, h: 720, label: '720p' }, { w: 1920, h: 1080, label: '1080p' }, { w: 3840, h: 2160, label: '4K' }];
// Seconds per frame of a 1920 × 1080 frame on a two-core machine without a
// GPU, until this machine has measured its own; and the share of a frame's
// time that does not grow with its pixels (the page's drawing, the pipe).
const FRAME_S_1080P = { animator: 0.45, heightanim: 0.12 };
const FIXED_SHARE = 0.3;
// Start-up before the first frame: the browser, the page, the map's tiles.
const STARTUP_S = { animator: 12, heightanim: 3 };

// The render's expected length in seconds for `frames` frames of
// width × height, from the last render of this kind on this machine (kept
// in the settings) or the figures above.
export function estimateSeconds(kind, frames, width, height) {
  const pixels = Math.max(1, width * height);
  const seen = ((state.settings && state.settings.render_speed) || {})[kind];
  const base = seen && seen.frame_s > 0 && seen.pixels > 0 ? seen : { frame_s: FRAME_S_1080P[kind] || 0.45, pixels: 1920 * 1080 };
  const perFrame = base.frame_s * (FIXED_SHARE + (1 - FIXED_SHARE) * (pixels / base.pixels));
  return (STARTUP_S[kind] || 10) + Math.max(0, frames) * perFrame;
}

// "1:05 elapsed · about 6:20 left" from a job record's times.
export function timesText(record) {
  if (typeof record.elapsed_s !== 'number') return '';
  const elapsed = duration(record.elapsed_s);
  if (record.running && typeof record.remaining_s === 'number') return t('job.times', { elapsed, remaining: duration(record.remaining_s) });
  return record.running ? t('job.elapsed', { elapsed }) : t('job.took', { elapsed });
}

// The renderers report German texts; shown in the interface's language.
const STATUS_TEXTS = [
  [/^Starte/, 'job.status.starting'],
  [/^Lade GPX/, 'job.status.loading_track'],
  [/^Browser laden/, 'job.status.browser'],
  [/^Karte laden/, 'job.status.map'],
  [/^Tile-Cache/, 'job.status.tiles'],
  [/^Karte bereit/, 'job.status.frames_start'],
  [/^Karte rendern/, 'job.status.still'],
  [/^Rendere (\d+) Frames/, 'job.status.frames_total', (m) => ({ n: m[1] })],
  [/^Frame (\d+) \/ (\d+)/, 'job.status.frame', (m) => ({ i: m[1], n: m[2] })],
  [/^ffmpeg finalisiert/, 'job.status.encoding'],
  [/^Fertig/, 'job.status.done'],
  [/^Abgebrochen/, 'job.status.cancelled'],
  [/^Fehler/, 'job.status.failed'],
];

export function statusText(raw, record) {
  const s = String(raw || '');
  for (const [re, key, vars] of STATUS_TEXTS) {
    const m = s.match(re);
    if (m) return t(key, vars ? vars(m) : undefined);
  }
  return (record && messageText(record.status_id, record.status_args)) ?? s;
}

export class JobBar {
  // opts: {kind: 'animator'|'tourmap'|'heightanim', startKey, statusMethod,
  // cancelMethod, start: async () => result, onPreview(b64), onDone(record),
  // onStart(), resultKind: 'video'|'image'}
  constructor(opts) {
    this.opts = opts;
    this.timer = null;
    this.running = false;
    this.lastPreview = '';
    this.startBtn = h('button', { type: 'button', class: 'btn primary render-btn' }, icon(opts.resultKind === 'image' ? 'image' : 'film', 16), h('span', { text: t(opts.startKey) }));
    this.cancelBtn = h('button', { type: 'button', class: 'btn render-cancel', hidden: true, text: t('job.cancel') });
    this.fill = h('div', { class: 'progress-fill' });
    this.bar = h('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0', 'aria-label': t('job.progress') }, this.fill);
    this.pct = h('span', { class: 'job-pct', text: '' });
    this.times = h('span', { class: 'job-times', text: '' });
    this.estimate = null;
    this.text = h('span', { class: 'job-text', text: t('job.idle') });
    this.actions = h('div', { class: 'job-actions' });
    this.el = h('div', { class: 'renderbar', dataset: { state: 'idle' } },
      this.startBtn, this.cancelBtn,
      h('div', { class: 'job-status' }, h('div', { class: 'job-line' }, this.text, this.times, this.pct), this.bar),
      this.actions);
    this.startBtn.addEventListener('click', () => this.start());
    this.cancelBtn.addEventListener('click', () => this.cancel());
  }

  setEnabled(on, reasonKey) {
    this.startBtn.disabled = !on || this.running;
    this.startBtn.title = !on && reasonKey ? t(reasonKey) : '';
    if (!this.running && !on && reasonKey) this.text.textContent = t(reasonKey);
    else if (!this.running && this.el.dataset.state === 'idle') this.text.textContent = t('job.idle');
    if (on) this.showEstimate();
  }

  show(record) {
    const p = Math.max(0, Math.min(1, Number(record.progress) || 0));
    this.fill.style.width = (p * 100).toFixed(1) + '%';
    this.bar.setAttribute('aria-valuenow', String(Math.round(p * 100)));
    this.pct.textContent = record.running ? `${num(p * 100, 0)} %` : '';
    this.text.textContent = statusText(record.status, record) || (record.running ? t('job.status.starting') : t('job.idle'));
    this.text.title = record.status || '';
    this.times.textContent = timesText(record);
  }

  // est: {seconds, width, height, apply(w, h)} or null. A long render is
  // announced with the quicker sizes while the bar waits for a start.
  setEstimate(est) {
    this.estimate = est;
    this.showEstimate();
  }

  showEstimate() {
    const est = this.estimate;
    const waiting = !this.running && this.el.dataset.state === 'idle';
    if (!waiting || this.startBtn.disabled) return;
    const long = est && est.seconds > LONG_RENDER_S;
    this.el.classList.toggle('long-render', !!long);
    if (!long) {
      if (this.actions.querySelector('.size-offer')) this.actions.replaceChildren();
      if (this.el.dataset.state === 'idle') this.text.textContent = t('job.idle');
      return;
    }
    this.text.textContent = t('job.estimate', { time: roughDuration(est.seconds), w: est.width, h: est.height });
    this.text.title = this.text.textContent;
    const upright = est.height > est.width;
    this.actions.replaceChildren(h('div', { class: 'size-offer', role: 'group', 'aria-label': t('job.quicker_sizes') },
      h('span', { class: 'muted small', text: t('job.quicker_sizes') }),
      ...QUICK_SIZES.map((q) => {
        const [w, hh] = upright ? [q.h, q.w] : [q.w, q.h];
        const current = w === est.width && hh === est.height;
        return h('button', {
          type: 'button', class: 'btn small' + (current ? ' current' : ''), 'aria-pressed': current ? 'true' : 'false',
          title: `${w} × ${hh}`, text: q.label, dataset: { size: `${w}x${hh}` }, onclick: () => est.apply(w, hh),
        });
      })));
  }

  setState(s) {
    this.el.dataset.state = s;
    if (s === 'running') this.el.classList.remove('long-render');
    this.running = s === 'running';
    this.startBtn.hidden = this.running;
    this.cancelBtn.hidden = !this.running;
    this.startBtn.disabled = this.running;
  }

  async start() {
    if (this.running) return;
    this.actions.replaceChildren();
    this.setState('running');
    this.show({ running: true, progress: 0, status: 'Starte …' });
    this.lastPreview = '';
    const r = await this.opts.start();
    if (!r || r.ok === false) {
      this.setState('failed');
      this.show({ running: false, progress: 0, status: '' });
      this.text.textContent = errorText(r, t('common.error'));
      this.text.title = this.text.textContent;
      if (r && r.error_code === 'playwright_browser_missing') {
        const ok = await openBrowserInstallModal(r);
        if (ok) return this.start();
      } else if (r && r.error_code === 'mapbox_token_missing') {
        openMapboxHelpModal();
      }
      return;
    }
    if (this.opts.onStart) this.opts.onStart();
    this.poll();
  }

  // Picks up a job that is already running (a rebuilt page).
  async resume() {
    const rec = await call(this.opts.statusMethod);
    if (rec && rec.running) {
      this.setState('running');
      this.show(rec);
      if (this.opts.onStart) this.opts.onStart();
      this.poll();
    }
  }

  poll() {
    clearTimeout(this.timer);
    const tick = async () => {
      const rec = await call(this.opts.statusMethod);
      if (!rec || rec.ok === false) { this.timer = setTimeout(tick, POLL_MS * 2); return; }
      this.show(rec);
      if (rec.preview_b64 && rec.preview_b64 !== this.lastPreview) {
        this.lastPreview = rec.preview_b64;
        if (this.opts.onPreview) this.opts.onPreview(rec.preview_b64);
      }
      if (rec.running) { this.timer = setTimeout(tick, POLL_MS); return; }
      this.finish(rec);
    };
    this.timer = setTimeout(tick, 150);
  }

  finish(rec) {
    this.timer = null;
    if (rec.cancelled) {
      this.setState('cancelled');
      toast(t('job.cancelled'), 'info');
    } else if (rec.error) {
      this.setState('failed');
      const first = messageText(rec.error_id, rec.error_args) ?? String(rec.error).split('\n')[0];
      this.text.textContent = t('job.failed', { error: first });
      this.text.title = rec.error;
    } else {
      this.setState('done');
      this.text.textContent = t('job.done', { name: baseName(rec.output) });
      this.text.title = rec.output || '';
      this.actions.replaceChildren(resultButton(rec.output));
      this.noteSpeed(rec);
    }
    if (this.opts.onDone) this.opts.onDone(rec);
  }

  // The measured seconds per frame feed the next estimate of this kind.
  noteSpeed(rec) {
    const size = this.opts.frameSize && this.opts.frameSize();
    if (!size || !(rec.frame_s > 0)) return;
    const speed = Object.assign({}, (state.settings && state.settings.render_speed) || {});
    speed[this.opts.kind] = { frame_s: Number(rec.frame_s.toFixed(4)), pixels: size.width * size.height };
    patchSettings({ render_speed: speed });
  }

  async cancel() {
    this.cancelBtn.disabled = true;
    await call(this.opts.cancelMethod);
    this.cancelBtn.disabled = false;
  }

  stop() {
    clearTimeout(this.timer);
  }
}

// What a finished file offers: its folder in the window; in a browser,
// where no folder can be shown, the file itself as a download.
export function resultButton(path, small = true) {
  if (inBrowser()) {
    return h('button', { type: 'button', class: 'btn' + (small ? ' small' : '') + ' download-btn', onclick: () => downloadPath(path) },
      icon('download', 14), h('span', { text: t('job.download') }));
  }
  return h('button', { type: 'button', class: 'btn' + (small ? ' small' : ''), onclick: () => revealPath(path) }, icon('folder', 14), h('span', { text: t('job.reveal') }));
}

// Hands a file of the program to the browser as a download.
export async function downloadPath(path) {
  const r = await call('media_download_url', path);
  if (!r || !r.ok) { toast(errorText(r, t('common.error')), 'error', 7000); return; }
  const a = h('a', { href: r.url, download: baseName(path), style: { display: 'none' } });
  document.body.appendChild(a);
  a.click();
  a.remove();
}

export async function revealPath(path) {
  const r = await call('reveal_in_finder', path);
  if (r && r.ok === false) toast(r.unavailable ? t('job.reveal_unavailable', { path }) : errorText(r), 'error', 7000);
}

// A URL the page can play or show: the media server's loopback URL, else
// the file URL (which only the desktop window can load).
export async function mediaUrl(path) {
  const r = await call('serve_media', path);
  if (r && r.ok && r.url) return r.url;
  return 'file://' + String(path).split('/').map(encodeURIComponent).join('/');
}
