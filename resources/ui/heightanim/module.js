// Elevation video: the chart page the render draws, scrubbed and played in
// the live view, and the render with its progress and the finished video.
import { debounce, h, icon } from '../frame/dom.js';
import { t, errorText } from '../frame/i18n.js';
import { call } from '../frame/bridge.js';
import { flush, moduleDefaults } from '../frame/store.js';
import { createWorkbench } from '../frame/workbench.js';
import { toast } from '../frame/modal.js';
import { clock } from '../frame/format.js';
import { SIZES } from '../animator/settings.js';

const GROUPS = [
  {
    id: 'look', titleKey: 'group.look', open: true,
    items: [
      { key: 'line_color', kind: 'color', labelKey: 'set.line_color' },
      { key: 'line_width', kind: 'range', labelKey: 'set.line_width', min: 1, max: 20, step: 0.5, unit: 'px' },
      { key: 'background_color', kind: 'color', labelKey: 'set.background_color', when: (g) => !g('transparent_background') },
      { key: 'transparent_background', kind: 'toggle', labelKey: 'set.transparent_background', hintKey: 'set.transparent_hint' },
      { key: 'grid_enabled', kind: 'toggle', labelKey: 'set.grid_enabled' },
      { key: 'show_axes', kind: 'toggle', labelKey: 'set.show_axes' },
      { key: 'show_marker', kind: 'toggle', labelKey: 'set.show_marker' },
    ],
  },
  {
    id: 'range', titleKey: 'group.range', open: true,
    items: [
      { key: 'trim_start', kind: 'percent', labelKey: 'set.trim_start', min: 0, max: 0.99, step: 0.001, digits: 3 },
      { key: 'trim_end', kind: 'percent', labelKey: 'set.trim_end', min: 0.01, max: 1, step: 0.001, digits: 3 },
      { key: 'duration_s', kind: 'number', labelKey: 'set.ha_duration_s', min: 1, max: 3600, unit: 's' },
      { key: 'hold_s', kind: 'number', labelKey: 'set.hold_s', min: 0, max: 600, unit: 's' },
    ],
  },
  {
    id: 'output', titleKey: 'group.output', open: true,
    items: [
      { kind: 'size', labelKey: 'set.size', widthKey: 'width', heightKey: 'height', presets: SIZES },
      { key: 'fps', kind: 'select', labelKey: 'set.fps', options: [24, 25, 30, 50, 60].map((v) => ({ value: v, label: `${v} fps` })) },
      { key: 'codec', kind: 'select', labelKey: 'set.codec', options: [{ value: 'h264', label: 'H.264 (MP4)' }, { value: 'h265', label: 'H.265 / HEVC (MP4)' }, { value: 'prores', label: 'ProRes 4444 (MOV)' }], when: (g) => !g('transparent_background') },
      { key: 'crf', kind: 'range', labelKey: 'settings.crf', min: 1, max: 51, step: 1, when: (g) => !g('transparent_background') && g('codec') !== 'prores' },
      { key: 'max_sharpness', kind: 'toggle', labelKey: 'set.max_sharpness', hintKey: 'set.max_sharpness_hint', when: (g) => !g('transparent_background') && g('codec') !== 'prores' },
      { key: 'output_name', kind: 'text', labelKey: 'set.output_name', placeholderKey: 'set.output_name_placeholder' },
    ],
  },
];

function create() {
  let track = null;
  let active = false;
  let dirty = true;
  let info = null;
  let progress = 0;
  let playing = false;

  const wb = createWorkbench({
    id: 'heightanim', section: 'heightanim', titleKey: 'module.heightanim', defaults: moduleDefaults('heightanim'), groups: GROUPS,
    emptyKey: 'empty.heightanim', resultKind: 'video',
    frames: (v) => Math.round(((Number(v.duration_s) || 0) + (Number(v.hold_s) || 0)) * (Number(v.fps) || 30)),
    onChange: (keys) => {
      if (keys.includes('trim_start') || keys.includes('trim_end')) {
        // The range must stay ordered: start below end.
        const s = wb.get('trim_start'), e = wb.get('trim_end');
        if (s >= e) {
          if (keys.includes('trim_start')) wb.setMany({ trim_end: Math.min(1, Math.round((s + 0.01) * 1000) / 1000) });
          else wb.setMany({ trim_start: Math.max(0, Math.round((e - 0.01) * 1000) / 1000) });
          return;
        }
      }
      if (keys.length === 1 && keys[0] === 'output_name') return;
      schedule();
    },
    job: {
      startKey: 'job.render_video', statusMethod: 'heightanim_status', cancelMethod: 'heightanim_cancel',
      start: async () => { stop(); await flush(); return call('heightanim_start_render', request()); },
    },
  });

  function request() {
    const v = wb.values();
    const req = Object.assign({}, v, { gpx_path: track ? track.gpx_path : '' });
    if (!req.output_name) delete req.output_name;
    return req;
  }

  const schedule = debounce(() => { dirty = true; if (active && track) loadPage(); }, 400);

  async function loadPage() {
    dirty = false;
    stop();
    wb.setLoading(true);
    const r = await call('heightanim_preview_page', request());
    if (!r || r.ok === false) {
      wb.setLoading(false);
      if (r && r.error) toast(t('preview.failed', { error: errorText(r) }), 'error', 7000);
      return;
    }
    info = r;
    await wb.liveView.load(r.html, r.viewport, r.ready_check);
    if (info !== r) return;
    wb.setLoading(false);
    show(progress);
  }

  // --- scrubbing: the chart's own entry point takes the progress ---
  const play = h('button', { type: 'button', class: 'icon-btn', title: t('tl.play'), 'aria-label': t('tl.play') }, icon('play', 18));
  const slider = h('input', { type: 'range', id: 'ha-scrub', min: 0, max: 1000, step: 1, value: 0, 'aria-label': t('ha.scrub') });
  const time = h('span', { class: 'tl-time' });
  wb.below.appendChild(h('div', { class: 'transport simple' }, play, h('label', { for: 'ha-scrub', class: 'sr-only', text: t('ha.scrub') }), slider, time));

  // The scrubber covers the whole video, the hold at the end included; the
  // chart is complete once the animation part has passed.
  const videoSeconds = () => {
    const fps = Number(wb.get('fps')) || 30;
    const anim = Math.max(1, Math.round((Number(wb.get('duration_s')) || 0) * fps));
    const hold = Math.max(0, Math.round((Number(wb.get('hold_s')) || 0) * fps));
    return { fps, anim, total: (anim + hold) / fps };
  };
  function show(p) {
    progress = Math.max(0, Math.min(1, p));
    slider.value = Math.round(progress * 1000);
    const v = videoSeconds();
    const at = progress * v.total;
    const frame = Math.round(at * v.fps);
    const chart = v.anim > 1 ? Math.min(1, frame / (v.anim - 1)) : 1;
    time.textContent = `${clock(at)} / ${clock(v.total)}`;
    if (info) wb.liveView.run(`window[${JSON.stringify(info.frame_function)}](${chart})`);
  }

  slider.addEventListener('input', () => { stop(); show(slider.value / 1000); });
  function stop() {
    playing = false;
    play.replaceChildren(icon('play', 18));
  }
  function toggle() {
    if (playing) { stop(); return; }
    if (!info) return;
    playing = true;
    play.replaceChildren(icon('pause', 18));
    if (progress >= 1) progress = 0;
    const dur = videoSeconds().total;
    let last = performance.now();
    const step = (now) => {
      if (!playing) return;
      show(progress + (now - last) / 1000 / dur);
      last = now;
      if (progress >= 1) { stop(); return; }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }
  play.addEventListener('click', toggle);

  return {
    el: wb.el,
    activate() { active = true; wb.job.setEnabled(!!track, 'job.need_track'); if (track && dirty) loadPage(); wb.liveView.fit(); },
    deactivate() { active = false; stop(); },
    onTrack(tr) {
      track = tr;
      wb.onTrack(tr);
      wb.job.setEnabled(!!tr, 'job.need_track');
      dirty = true;
      progress = 1;
      if (tr && active) loadPage();
      if (tr) wb.job.resume();
    },
    onProject() { wb.refreshPanel(); dirty = true; if (track && active) loadPage(); },
    onKey(e) {
      if (!track || !info) return false;
      if (e.key === ' ') { toggle(); return true; }
      if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        stop();
        const v = videoSeconds();
        const d = (e.shiftKey ? 1 : 1 / v.fps) / v.total;
        show(progress + (e.key === 'ArrowLeft' ? -d : d));
        return true;
      }
      if (e.key === 'Home') { stop(); show(0); return true; }
      if (e.key === 'End') { stop(); show(1); return true; }
      return false;
    },
    dispose() { stop(); wb.dispose(); },
  };
}

export default { id: 'heightanim', titleKey: 'module.heightanim', icon: 'chart', create };
