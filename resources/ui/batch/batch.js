// The batch dialog: every track of a folder rendered with one preset into
// an output folder, on this machine, with progress and the report's rows.
// Paths, names and errors come from files and the user: they reach the
// page as text only (dom.js h()).
import { h } from '../frame/dom.js';
import { t } from '../frame/i18n.js';
import { call } from '../frame/bridge.js';
import { openModal, currentModal } from '../frame/modal.js';

export const KINDS = ['video', 'tourmap', 'heightanim'];
const POLL_MS = 400;

function folderRow(id, labelKey, kind) {
  const input = h('input', { type: 'text', id, spellcheck: 'false' });
  const pick = h('button', { type: 'button', class: 'btn', id: id + '-pick', text: t('batch.choose') });
  pick.addEventListener('click', async () => {
    const r = kind === 'folder' ? await call('pick_file', 'folder', [], false)
      : await call('pick_file', 'open', [t('batch.preset_filter') + ' (*.json)'], false);
    if (Array.isArray(r) && r.length) input.value = r[0];
  });
  const row = h('div', { class: 'form-row' },
    h('label', { class: 'ctl-label', for: id, text: t(labelKey) }),
    h('div', { class: 'batch-path' }, input, pick));
  return { row, input };
}

function reportTable(jobs) {
  return h('table', { class: 'batch-report', id: 'batch-report' },
    h('thead', {}, h('tr', {}, ['batch.col_job', 'batch.col_status', 'batch.col_seconds', 'batch.col_error'].map((k) => h('th', { text: t(k) })))),
    h('tbody', {}, jobs.map((j) => h('tr', { dataset: { status: String(j.status || '') } },
      h('td', { text: String(j.job || '') }),
      h('td', { text: t('batch.status_' + (['done', 'skipped', 'failed'].includes(j.status) ? j.status : 'failed')) }),
      h('td', { text: Number.isFinite(Number(j.seconds)) ? Number(j.seconds).toFixed(1) : '' }),
      h('td', { class: 'batch-error', text: String(j.error || '') })))));
}

export function openBatchModal() {
  const tracks = folderRow('batch-tracks', 'batch.tracks_folder', 'folder');
  const preset = folderRow('batch-preset', 'batch.preset', 'file');
  const output = folderRow('batch-output', 'batch.output_folder', 'folder');
  const kind = h('select', { id: 'batch-kind' }, KINDS.map((k) => h('option', { value: k, text: t('batch.kind_' + k) })));
  const fill = h('div', { class: 'progress-fill' });
  const bar = h('div', { class: 'progress batch-progress', role: 'progressbar', 'aria-label': t('batch.progress_label') }, fill);
  const status = h('p', { class: 'ctl-hint', id: 'batch-status', 'aria-live': 'polite' });
  const error = h('p', { class: 'form-error', id: 'batch-error' });
  const result = h('div', { id: 'batch-result' });
  const body = h('div', { class: 'batch form' },
    h('p', { class: 'modal-text', text: t('batch.intro') }),
    tracks.row,
    h('div', { class: 'form-row' }, h('label', { class: 'ctl-label', for: 'batch-kind', text: t('batch.kind') }), kind),
    preset.row,
    h('p', { class: 'ctl-hint', text: t('batch.preset_hint') }),
    output.row,
    bar, status, error, result);
  let timer = null;
  let outDir = '';

  const setRunning = (running) => {
    const m = currentModal();
    if (!m) return;
    m.setActions(running
      ? [{ labelKey: 'batch.cancel', danger: true, onClick: async () => { await call('batch_cancel'); return false; } }]
      : [{ labelKey: 'common.close' }, { labelKey: 'batch.start', primary: true, onClick: () => { start(); return false; } }]);
    m.busy = running;
    for (const el of [tracks.input, preset.input, output.input, kind]) el.disabled = running;
  };

  const showReport = async () => {
    const r = await call('batch_report', outDir);
    result.replaceChildren();
    if (!r || r.ok === false) return;
    result.append(h('p', { class: 'ctl-hint', id: 'batch-report-path', text: t('batch.report_at', { path: r.path }) }), reportTable(r.jobs || []));
  };

  const poll = async () => {
    const s = await call('batch_status');
    if (!s) return;
    const c = s.counts || {};
    fill.style.width = `${Math.round(100 * Math.min(1, Number(s.progress) || 0))}%`;
    if (c.tasks !== undefined) {
      status.textContent = t('batch.progress', { finished: (c.done || 0) + (c.failed || 0), tasks: c.tasks, done: c.done || 0, failed: c.failed || 0, running: c.running || 0 });
    }
    if (s.running) { timer = setTimeout(poll, POLL_MS); return; }
    timer = null;
    bar.dataset.state = s.cancelled ? 'cancelled' : s.error ? 'failed' : 'done';
    if (s.cancelled) status.textContent = t('batch.cancelled');
    else if (s.error) error.textContent = String(s.error).split('\n')[0];
    else {
      fill.style.width = '100%';
      status.textContent = t('batch.finished', { done: c.done || 0, failed: c.failed || 0 });
    }
    setRunning(false);
    await showReport();
  };

  const start = async () => {
    error.textContent = '';
    result.replaceChildren();
    outDir = output.input.value.trim();
    const r = await call('batch_start', {
      tracks_dir: tracks.input.value.trim(), kind: kind.value, preset: preset.input.value.trim(), output_dir: outDir,
    });
    if (!r || r.ok === false) { error.textContent = (r && r.error) || t('common.error'); return; }
    fill.style.width = '0%';
    bar.dataset.state = 'running';
    status.textContent = t('batch.started', { n: r.tracks });
    setRunning(true);
    timer = setTimeout(poll, POLL_MS);
  };

  const promise = openModal({
    titleKey: 'batch.title', body, wide: true, className: 'batch-modal',
    actions: [{ labelKey: 'common.close' }, { labelKey: 'batch.start', primary: true, onClick: () => { start(); return false; } }],
  });
  promise.then(() => { if (timer) clearTimeout(timer); });
  return promise;
}
