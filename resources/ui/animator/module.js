// Route video: the render page as live view, every setting of the video,
// the camera keyframe timeline, and the render with its progress, preview
// images and the finished video.
import { debounce } from '../frame/dom.js';
import { t, errorText } from '../frame/i18n.js';
import { call } from '../frame/bridge.js';
import { state, patchSettings, flush, moduleDefaults } from '../frame/store.js';
import { createWorkbench, mapLibraryOptions } from '../frame/workbench.js';
import { toast } from '../frame/modal.js';
import { showMapNotice, mapNoticeText } from '../frame/notices.js';
import { animatorGroups, usableStyle } from './settings.js';
import { Timeline } from './timeline.js';

const CAMERA_KINDS = ['pitch', 'bearing', 'zoom', 'center', 'position', 'rotation'];
const CAMERA_ONLY = ['timeline_events', 'keyframes_enabled', 'cinematic_flyto', 'smooth_camera_3d', 'camera_follow_track',
  'camera_follow_inertia_pct', 'rotation', 'zoom_correction', 'codec', 'output_name'];

function create({ studio }) {
  let track = null;
  let active = false;
  let dirty = true;           // the page must be rebuilt before showing
  let pageInfo = null;        // animator_preview_page answer of the shown page
  let initialView = null;
  let faithfulKey = '';
  let frame = 0;
  let playing = false;
  let frameBusy = false;
  let wantedFrame = null;
  let lastCamera = null;
  let liveEvents = null;

  const tokenOk = () => !!(studio.tokenInfo && studio.tokenInfo.is_configured);
  const groups = animatorGroups({ tokenOk, get: (k) => wb.get(k), set: (k, v, f) => wb.set(k, v, f) });
  // The codec belongs to the render settings of every video; the module
  // shows and changes that one (and keeps its own copy for the project).
  const output = groups.find((g) => g.id === 'output');
  const codecItem = output.items.find((i) => i.key === 'codec');
  codecItem.read = () => ((state.settings && state.settings.render) || {}).codec || 'h264';
  codecItem.write = (v) => { patchSettings({ render: { codec: v } }); wb.set('codec', v, true); };

  const wb = createWorkbench({
    id: 'animator', section: 'animator', titleKey: 'module.animator', defaults: moduleDefaults('animator'), groups,
    emptyKey: 'empty.animator', resultKind: 'video',
    frames: (v) => Math.round(((Number(v.intro_s) || 0) + (Number(v.duration_s) || 0) + (Number(v.hold_s) || 0)) * (Number(v.fps) || 30)),
    onChange: (keys) => {
      // Camera settings move the camera of the page already shown.
      if (keys.every((k) => CAMERA_ONLY.includes(k))) { faithfulKey = ''; showFrame(frame); return; }
      scheduleLook();
    },
    job: {
      startKey: 'job.render_video', statusMethod: 'animator_status', cancelMethod: 'animator_cancel',
      start: async () => {
        stop();
        await flush();
        const r = await call('animator_start_render', request());
        showMapNotice(r);
        return r;
      },
    },
  });

  // --- request ---

  function effectiveStyle(v) {
    return usableStyle(v.map_style, tokenOk());
  }

  function request() {
    const v = wb.values();
    const events = liveEvents || v.timeline_events || [];
    const req = Object.assign({}, v, {
      gpx_path: track ? track.gpx_path : '',
      map_style: effectiveStyle(v),
      // Standing in for a style that needs a token: the offline map when the
      // free one cannot be reached.
      map_style_fallback: effectiveStyle(v) !== v.map_style,
      camera_follow_inertia: Math.max(0, Math.min(0.99, (Number(v.camera_follow_inertia_pct) || 0) / 100)),
      // Switched off, the keyframes stay in the project but the camera
      // ignores them.
      timeline_events: v.keyframes_enabled ? events : events.filter((e) => !(e && (CAMERA_KINDS.includes(e.kind) || e.kind === 'camera'))),
    });
    if (!req.output_name) delete req.output_name;
    return req;
  }

  // --- live view ---

  // Other settings change the page already shown where they can (paint,
  // overlay boxes, tilt, size); a new style, source or track builds a new
  // page, which takes seconds.
  const scheduleLook = debounce(() => { if (active && track) applyLook(); else dirty = true; }, 40);
  let loading = 0;            // page builds under way
  let lookBusy = false;
  let lookAgain = false;

  async function applyLook() {
    if (loading || !pageInfo || !wb.liveView.frame) { dirty = true; loadPage(); return; }
    if (lookBusy) { lookAgain = true; return; }
    lookBusy = true;
    try {
      do {
        lookAgain = false;
        const shown = pageInfo;
        const r = await call('animator_preview_look', request(), mapLibraryOptions());
        if (pageInfo !== shown || loading) return;
        if (!r || r.ok === false || r.key !== shown.key) { dirty = true; loadPage(); return; }
        wb.liveView.resize(r.viewport);
        if (wb.liveView.run(r.script) !== true) { dirty = true; loadPage(); return; }
        pageInfo = Object.assign({}, shown, { frames: r.frames, fps: r.fps, viewport: r.viewport });
        timeline.setFrames({ total: r.frames.total, fps: r.fps, intro: r.frames.intro, anim: r.frames.anim, hold: r.frames.hold });
        readInitialView();
        await showFrame(frame);
      } while (lookAgain);
    } finally {
      lookBusy = false;
    }
  }

  function readInitialView() {
    const view = wb.liveView.run(pageInfo.view_script);
    initialView = view && typeof view === 'object' ? JSON.parse(JSON.stringify(view)) : null;
    faithfulKey = '';
  }

  async function loadPage() {
    if (!track) return;
    dirty = false;
    stop();
    loading++;
    try {
      await buildPage();
    } finally {
      loading--;
    }
  }

  async function buildPage() {
    wb.setLoading(true);
    const r = await call('animator_preview_page', request(), mapLibraryOptions());
    if (!r || r.ok === false) {
      wb.setLoading(false);
      if (r && r.error) toast(t('preview.failed', { error: errorText(r) }), 'error', 7000);
      return;
    }
    pageInfo = r;
    timeline.setFrames({ total: r.frames.total, fps: r.fps, intro: r.frames.intro, anim: r.frames.anim, hold: r.frames.hold });
    wb.setBadge(r.offline ? t('preview.offline_badge') : '', mapNoticeText(r));
    showMapNotice(r, !r.offline);
    const ready = await wb.liveView.load(r.html, r.viewport, r.ready_check);
    if (pageInfo !== r) return;
    wb.setLoading(false);
    if (!ready && wb.liveView.frame === null) return;
    readInitialView();
    // A fresh track starts where the whole line is drawn.
    if (frame < 0) frame = r.frames.intro + r.frames.anim - 1;
    frame = Math.min(frame, r.frames.total - 1);
    await showFrame(frame);
  }

  // Coalesces scrubbing: one request at a time, the newest frame wins.
  async function showFrame(f) {
    if (!pageInfo) return;
    frame = Math.max(0, Math.min(pageInfo.frames.total - 1, f | 0));
    timeline.setFrame(frame);
    if (frameBusy) { wantedFrame = frame; return; }
    frameBusy = true;
    try {
      let next = frame;
      while (next !== null) {
        wantedFrame = null;
        const r = await call('animator_preview_frame', request(), next, initialView);
        if (r && r.ok) {
          const key = r.faithful_cams ? JSON.stringify(r.faithful_cams) : '';
          if (key && key !== faithfulKey) {
            wb.liveView.run(r.faithful_script);
            faithfulKey = key;
          }
          wb.liveView.run(r.script);
          lastCamera = Object.assign({}, r.camera, { zoom_abs_shift: r.zoom_abs_shift });
          timeline.setCamera(r.camera);
        }
        next = wantedFrame;
      }
    } finally {
      frameBusy = false;
    }
  }

  // --- playback ---

  function play() {
    if (!pageInfo) return;
    if (playing) { stop(); return; }
    if (frame >= pageInfo.frames.total - 1) frame = 0;
    playing = true;
    timeline.setPlaying(true);
    const startFrame = frame;
    const t0 = performance.now();
    const fps = pageInfo.fps || 30;
    const step = async () => {
      if (!playing) return;
      const target = startFrame + Math.floor(((performance.now() - t0) / 1000) * fps);
      if (target >= pageInfo.frames.total - 1) {
        await showFrame(pageInfo.frames.total - 1);
        stop();
        return;
      }
      await showFrame(target);
      requestAnimationFrame(step);
    };
    step();
  }

  function stop() {
    if (!playing) return;
    playing = false;
    timeline.setPlaying(false);
  }

  // --- keyframes ---

  function map() {
    const w = wb.liveView.window();
    return w && w.map ? w.map : null;
  }

  // The value of a lane as the live view shows it now (the user may have
  // moved the map in adjust mode).
  function valueFor(kind) {
    const m = map();
    const cam = lastCamera || {};
    switch (kind) {
      case 'pitch': return { value: round(m ? m.getPitch() : cam.pitch || 0, 2) };
      case 'bearing': return { value: round(m ? m.getBearing() : cam.bearing || 0, 2) };
      case 'zoom': {
        // The render shows value_absolute + the zoom shift of its viewport.
        const z = round((m ? m.getZoom() : cam.zoom || 12) - (cam.zoom_abs_shift || 0), 3);
        return { value: z, value_absolute: z };
      }
      case 'center': {
        const c = m ? m.getCenter() : { lng: cam.lon, lat: cam.lat };
        return { value: [round(c.lng, 6), round(c.lat, 6)] };
      }
      case 'position': return { value: cam.position ? { x: cam.position.x, y: cam.position.y } : { x: 0, y: 0 } };
      default: return {};
    }
  }

  // While a keyframe is dragged the live view follows the list being
  // dragged; the project gets it when the drag ends.
  function eventsChanged(events, final) {
    if (final) {
      liveEvents = null;
      const patch = { timeline_events: events.map((e) => Object.assign({}, e)) };
      const camera = events.some((e) => e && CAMERA_KINDS.includes(e.kind));
      if (camera && !wb.get('keyframes_enabled')) patch.keyframes_enabled = true;
      wb.setMany(patch);
    } else {
      liveEvents = events;
    }
    showFrame(frame);
  }

  const timeline = new Timeline({
    onScrub: (f) => { stop(); showFrame(f); },
    onChange: eventsChanged,
    valueFor,
    onPlay: play,
    onAdjust: (on) => { wb.liveView.setInteractive(on); if (!on) showFrame(frame); },
    onKeyFromView: () => {
      for (const kind of ['pitch', 'bearing', 'zoom', 'center']) timeline.add(kind, { select: kind === 'zoom', notify: false });
      timeline.changed(true);
      toast(t('tl.keys_added'), 'ok', 2500);
    },
  });
  timeline.addStatus(wb.badge);
  wb.below.appendChild(timeline.el);

  function loadEvents() {
    liveEvents = null;
    timeline.setEvents(wb.get('timeline_events') || []);
  }

  function round(v, d) { return Math.round(Number(v) * 10 ** d) / 10 ** d; }

  return {
    el: wb.el,
    activate() {
      active = true;
      wb.job.setEnabled(!!track, 'job.need_track');
      if (track && dirty) loadPage();
      wb.liveView.fit();
    },
    deactivate() { active = false; stop(); },
    onTrack(tr) {
      track = tr;
      wb.onTrack(tr);
      wb.job.setEnabled(!!tr, 'job.need_track');
      loadEvents();
      pageInfo = null;
      frame = -1;
      dirty = true;
      if (tr && active) loadPage();
      if (tr) wb.job.resume();
    },
    onProject() {
      wb.refreshPanel();
      loadEvents();
      dirty = true;
      if (track && active) loadPage();
    },
    onToken() { wb.refreshPanel(); dirty = true; if (track && active) loadPage(); },
    onKey(e) {
      if (!track || !pageInfo) return false;
      const fps = pageInfo.fps || 30;
      switch (e.key) {
        case ' ': play(); return true;
        case 'ArrowLeft': stop(); showFrame(frame - (e.shiftKey ? fps : 1)); return true;
        case 'ArrowRight': stop(); showFrame(frame + (e.shiftKey ? fps : 1)); return true;
        case 'Home': stop(); showFrame(0); return true;
        case 'End': stop(); showFrame(pageInfo.frames.total - 1); return true;
        case 'Delete': case 'Backspace': return timeline.remove();
        case 'k': case 'K': timeline.hooks.onKeyFromView(); return true;
        default: return false;
      }
    },
    dispose() { stop(); wb.dispose(); },
  };
}

export default { id: 'animator', titleKey: 'module.animator', icon: 'film', create };

