// The geotagger's write bar: start the write job, follow it (about five
// times a second), cancel it, then say what was written and where the
// backup is. Same place and height as the render bar of the video modules.
import { h, icon } from '../frame/dom.js';
import { t, errorText } from '../frame/i18n.js';
import { call, inBrowser } from '../frame/bridge.js';
import { toast } from '../frame/modal.js';
import { baseName } from '../frame/format.js';
import { revealPath, downloadPath } from '../frame/job.js';

const POLL_MS = 200;

// The job reports German texts of its own; the backup ones are shown in
// the page's language.
function currentText(rec) {
  const s = String(rec.current_name || '');
  if (!s) return '';
  if (/^Backup wird erstellt/.test(s)) return t('gt.job_backup');
  const m = s.match(/^Backup (\d+)\/(\d+): (.*)$/);
  if (m) return t('gt.job_backup_file', { i: m[1], n: m[2], name: m[3] });
  return t('gt.job_writing', { name: s });
}

// opts: {toWrite() → matches, options() → [make_backup, overwrite_existing,
// adjust_photo_time, offset_seconds, set_time_from_track], onDone(record)}
export function createWriteBar(opts) {
  let timer = null;
  const startBtn = h('button', { type: 'button', class: 'btn primary render-btn', id: 'gt-write' }, icon('check', 16), h('span', { text: t('gt.write') }));
  const cancelBtn = h('button', { type: 'button', class: 'btn render-cancel', id: 'gt-cancel', hidden: true, text: t('job.cancel') });
  const fill = h('div', { class: 'progress-fill' });
  const bar = h('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0', 'aria-label': t('job.progress') }, fill);
  const pct = h('span', { class: 'job-pct' });
  const text = h('span', { class: 'job-text', id: 'gt-job-text', text: t('gt.write_idle') });
  const actions = h('div', { class: 'job-actions' });
  const el = h('div', { class: 'renderbar', id: 'gt-writebar', dataset: { state: 'idle' } },
    startBtn, cancelBtn, h('div', { class: 'job-status' }, h('div', { class: 'job-line' }, text, pct), bar), actions);

  const setState = (s) => {
    el.dataset.state = s;
    startBtn.hidden = s === 'running';
    cancelBtn.hidden = s !== 'running';
  };
  const show = (rec) => {
    const p = rec.total ? Math.min(1, (rec.done + rec.skipped) / rec.total) : 0;
    fill.style.width = (p * 100).toFixed(1) + '%';
    bar.setAttribute('aria-valuenow', String(Math.round(p * 100)));
    pct.textContent = rec.running ? `${rec.done + rec.skipped} / ${rec.total}` : '';
    text.textContent = currentText(rec) || t('gt.job_starting');
  };

  async function start() {
    const matches = opts.toWrite();
    if (!matches.length) { toast(t('gt.nothing_to_write'), 'error'); return; }
    actions.replaceChildren();
    setState('running');
    show({ total: matches.length, done: 0, skipped: 0, running: true });
    const r = await call('geotagger_start_write', matches, ...opts.options());
    if (!r || r.ok === false) {
      setState('failed');
      let msg = errorText(r, t('common.error'));
      if (r && r.skipped_existing) msg += ' ' + t('gt.skipped_existing', { n: r.skipped_existing });
      text.textContent = msg;
      return;
    }
    if (r.skipped_existing) toast(t('gt.skipped_existing', { n: r.skipped_existing }), 'info', 6000);
    poll();
  }

  function poll() {
    clearTimeout(timer);
    const tick = async () => {
      const rec = await call('geotagger_write_status');
      if (!rec || rec.ok === false) { timer = setTimeout(tick, POLL_MS * 2); return; }
      show(rec);
      if (!rec.completed) { timer = setTimeout(tick, POLL_MS); return; }
      timer = null;
      finish(rec);
    };
    timer = setTimeout(tick, POLL_MS);
  }

  function finish(rec) {
    fill.style.width = '100%';
    const errors = rec.errors || [];
    if (rec.cancelled || (rec.cancel && rec.done < rec.total)) {
      setState('cancelled');
      text.textContent = t('gt.job_cancelled', { done: rec.done, total: rec.total });
    } else {
      setState(errors.length ? 'failed' : 'done');
      text.textContent = t('gt.job_done', { done: rec.done, total: rec.total }) + (errors.length ? ' ' + t('gt.job_errors', { n: errors.length }) : '');
    }
    text.title = errors.join('\n');
    const parts = [];
    if (errors.length) parts.push(h('button', { type: 'button', class: 'btn small', text: t('gt.show_errors'), onclick: () => toast(errors.slice(0, 8).join('\n'), 'error', 12000) }));
    // The backup's folder in the window; in a browser the archive itself.
    if (rec.backup_path) {
      const web = inBrowser();
      parts.push(h('button', { type: 'button', class: 'btn small', id: 'gt-backup', title: rec.backup_path, onclick: () => (web ? downloadPath(rec.backup_path) : revealPath(rec.backup_path)) },
        icon(web ? 'download' : 'folder', 14), h('span', { text: t('gt.backup', { name: baseName(rec.backup_path) }) })));
    }
    actions.replaceChildren(...parts);
    opts.onDone && opts.onDone(rec);
  }

  startBtn.addEventListener('click', start);
  cancelBtn.addEventListener('click', async () => {
    cancelBtn.disabled = true;
    await call('geotagger_write_cancel');
    cancelBtn.disabled = false;
  });

  return {
    el,
    update(placed, hasTrack) {
      if (el.dataset.state === 'running') return;
      startBtn.disabled = !placed;
      startBtn.title = !hasTrack ? t('gt.need_track') : !placed ? t('gt.nothing_to_write') : '';
      if (el.dataset.state === 'idle') text.textContent = placed ? t('gt.write_ready', { n: placed }) : (hasTrack ? t('gt.write_idle') : t('gt.need_track'));
    },
    offerExport(fn) {
      actions.appendChild(h('button', { type: 'button', class: 'btn small primary', id: 'gt-export', onclick: fn }, icon('folder', 14), h('span', { text: t('gt.export') })));
    },
    stop() { clearTimeout(timer); },
  };
}
