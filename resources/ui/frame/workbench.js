// The layout every render module shares: the stage with its live view
// (and the render's preview images and finished file over it), room below
// the stage for a timeline, the settings panel at the side and the render
// bar at the bottom; plus the module's values, read from the active project
// (or the settings document without a track) and patched back on change.
import { h, icon } from './dom.js';
import { t } from './i18n.js';
import { state, storedValues, patchModule, patchSettings } from './store.js';
import { buildPanel } from './controls.js';
import { emptyState } from './empty.js';
import { JobBar, mediaUrl, resultButton, estimateSeconds } from './job.js';
import { LiveView } from './live_view.js';
import { statsList } from './track.js';

export function createWorkbench(opts) {
  const { section, defaults } = opts;
  const get = (key) => {
    const v = storedValues(section)[key];
    return v === undefined || v === null ? defaults[key] : v;
  };
  const values = () => {
    const out = Object.assign({}, defaults);
    for (const [k, v] of Object.entries(storedValues(section))) if (v !== null && v !== undefined) out[k] = v;
    return out;
  };

  let panel = null;
  let job = null;
  // A module that renders frames tells how many (opts.frames(values));
  // the bar then knows how long the render will take.
  const estimate = () => {
    if (!job || !opts.frames) return;
    const v = values();
    const width = Number(v.width) || 0, height = Number(v.height) || 0;
    job.setEstimate({
      seconds: estimateSeconds(opts.id, opts.frames(v), width, height), width, height,
      apply: (w, hh) => setMany({ width: w, height: hh }),
    });
  };
  const set = (key, value, final) => {
    patchModule(section, { [key]: value });
    if (panel) panel.refresh();
    estimate();
    opts.onChange && opts.onChange([key], final !== false);
  };
  const setMany = (patch) => {
    patchModule(section, patch);
    if (panel) panel.refresh();
    estimate();
    opts.onChange && opts.onChange(Object.keys(patch), true);
  };
  const openGroups = () => ((state.settings && state.settings.ui_groups) || {})[section] || {};
  const ctx = {
    get, set, setMany, values,
    isOpen: (id, dflt) => (id in openGroups() ? !!openGroups()[id] : !!dflt),
    setOpen: (id, open) => {
      const all = Object.assign({}, (state.settings && state.settings.ui_groups) || {});
      all[section] = Object.assign({}, all[section] || {}, { [id]: open });
      patchSettings({ ui_groups: all });
    },
  };
  panel = buildPanel(opts.groups, ctx);

  // --- stage ---
  const stage = h('div', { class: 'stage', 'aria-label': t('stage.label') });
  const liveView = new LiveView(stage, t('stage.preview_title'));
  const spinner = h('div', { class: 'stage-loading', hidden: true }, h('div', { class: 'spinner small' }), h('span', { text: t('stage.loading') }));
  const badge = h('button', { type: 'button', class: 'stage-badge', hidden: true, title: t('preview.offline_hint'), onclick: () => window.openMapboxHelpModal && window.openMapboxHelpModal() });
  const renderShot = h('div', { class: 'stage-overlay render-shot', hidden: true }, h('img', { alt: t('stage.render_preview') }), h('span', { class: 'overlay-label', text: t('stage.render_preview') }));
  const resultBox = h('div', { class: 'stage-overlay result', hidden: true });
  const empty = emptyState(opts.emptyKey);
  stage.append(spinner, renderShot, resultBox);
  const stageWrap = h('div', { class: 'stage-wrap' }, stage, empty);
  const below = h('div', { class: 'below-stage' });

  const stats = h('div', { class: 'side-stats' });
  const side = h('aside', { class: 'side', 'aria-label': t('side.settings') },
    h('div', { class: 'side-head' }, h('h2', { text: t(opts.titleKey) }), opts.sideActions || null),
    h('div', { class: 'side-scroll' }, stats, panel.el));

  job = new JobBar(Object.assign({ kind: opts.id, frameSize: () => ({ width: Number(get('width')) || 0, height: Number(get('height')) || 0 }) }, opts.job, {
    onPreview: (b64) => {
      renderShot.hidden = false;
      renderShot.querySelector('img').src = 'data:image/jpeg;base64,' + b64;
    },
    onStart: () => { hideResult(); opts.job.onStart && opts.job.onStart(); },
    onDone: (rec) => {
      renderShot.hidden = true;
      if (!rec.cancelled && !rec.error && rec.output) showResult(rec.output);
      opts.job.onDone && opts.job.onDone(rec);
    },
  }));

  const el = h('section', { class: 'module module-' + opts.id },
    h('div', { class: 'main-col' }, stageWrap, below),
    side,
    job.el);

  async function showResult(path) {
    const url = await mediaUrl(path);
    const media = opts.resultKind === 'image'
      ? h('img', { class: 'result-media', src: url, alt: t('stage.result_image') })
      : h('video', { class: 'result-media', src: url, controls: true, preload: 'metadata', playsinline: true });
    resultBox.replaceChildren(media,
      h('div', { class: 'result-bar' },
        h('span', { class: 'result-name', text: path.split('/').pop(), title: path }),
        resultButton(path),
        h('button', { type: 'button', class: 'btn small', onclick: () => hideResult() }, icon('back', 14), h('span', { text: t('stage.back_to_preview') }))));
    resultBox.hidden = false;
    stage.classList.add('has-result');
  }

  function hideResult() {
    const v = resultBox.querySelector('video');
    if (v) v.pause();
    resultBox.hidden = true;
    resultBox.replaceChildren();
    stage.classList.remove('has-result');
  }

  function setLoading(on) {
    spinner.hidden = !on;
  }

  // `why`: the badge's hover text (what it stands for), else the help hint.
  function setBadge(text, why) {
    badge.hidden = !text;
    badge.textContent = text || '';
    badge.title = why || t('preview.offline_hint');
  }

  function onTrack(track) {
    empty.hidden = !!track;
    stage.hidden = !track;
    below.classList.toggle('no-track', !track);
    stats.replaceChildren(track ? h('details', { class: 'stats-box' }, h('summary', { text: t('stats.title') }), statsList(track)) : '');
    panel.refresh();
    estimate();
    if (!track) { liveView.clear(); hideResult(); }
  }

  return {
    el, stage, below, side, liveView, job, ctx, get, set, setMany, values, badge,
    refreshPanel: () => { panel.refresh(); estimate(); },
    onTrack, showResult, hideResult, setLoading, setBadge,
    dispose: () => { job.stop(); liveView.clear(); empty.dispose && empty.dispose(); },
  };
}

// Where the live view page loads the map library from: the loopback bridge
// serves its own copy; the desktop window's pages use the file copy.
export function mapLibraryOptions() {
  if (location.protocol === 'http:') return { map_library_base: new URL('lib/mapbox-gl/', location.href).href };
  return {};
}
