// Tour map: one still image of the whole track from the same page the
// route video uses; the view can be fitted to the track or taken from the
// live view after moving it.
import { debounce, h, icon } from '../frame/dom.js';
import { t, errorText } from '../frame/i18n.js';
import { call } from '../frame/bridge.js';
import { flush, moduleDefaults } from '../frame/store.js';
import { createWorkbench, mapLibraryOptions } from '../frame/workbench.js';
import { toast } from '../frame/modal.js';
import { showMapNotice, mapNoticeText } from '../frame/notices.js';
import { styleGroups, overlayGroups, SIZES, usableStyle } from '../animator/settings.js';

function create({ studio }) {
  let track = null;
  let active = false;
  let dirty = true;
  let info = null;
  const tokenOk = () => !!(studio.tokenInfo && studio.tokenInfo.is_configured);
  const s = styleGroups({ tokenOk, get: (k) => wb.get(k), set: (k, v, f) => wb.set(k, v, f) });
  // A still has no shadow layer and no time windows.
  s.glow.items = s.glow.items.filter((i) => !String(i.key).startsWith('shadow'));
  const groups = [
    s.map,
    {
      id: 'view', titleKey: 'group.view', open: true,
      items: [
        { key: 'pitch', kind: 'range', labelKey: 'set.pitch', min: 0, max: 85, step: 1, unit: '°' },
        { key: 'bearing', kind: 'range', labelKey: 'set.bearing', min: -180, max: 180, step: 1, unit: '°' },
        { key: 'padding_pct', kind: 'range', labelKey: 'set.padding_pct', min: 0, max: 40, step: 1, unit: '%', when: (g) => !g('override_center') },
        { kind: 'note', labelKey: 'set.view_note' },
        { kind: 'action', labelKey: 'tm.fit_track', run: () => wb.setMany({ override_center: null, override_zoom: null }) },
        { key: 'show_pins', kind: 'toggle', labelKey: 'set.show_pins' },
      ],
    },
    s.line, s.glow, s.ghost,
    ...overlayGroups({ live: false, windows: false }),
    {
      id: 'output', titleKey: 'group.output', open: true,
      items: [
        { kind: 'size', labelKey: 'set.size', widthKey: 'width', heightKey: 'height', presets: SIZES },
        { key: 'map_smoothing', kind: 'range', labelKey: 'set.map_smoothing', min: 0, max: 3, step: 0.1, unit: 'px', hintKey: 'set.map_smoothing_hint' },
        { key: 'output_name', kind: 'text', labelKey: 'set.output_name', placeholderKey: 'set.output_name_placeholder_png' },
      ],
    },
  ];

  const wb = createWorkbench({
    id: 'tourmap', section: 'tourmap', titleKey: 'module.tourmap', defaults: moduleDefaults('tourmap'), groups,
    emptyKey: 'empty.tourmap', resultKind: 'image',
    onChange: (keys) => { if (keys.length === 1 && keys[0] === 'output_name') return; schedule(); },
    job: {
      startKey: 'job.render_image', statusMethod: 'tourmap_status', cancelMethod: 'tourmap_cancel',
      resultKind: 'image',
      start: async () => {
        await flush();
        const r = await call('tourmap_render', request());
        showMapNotice(r);
        return r;
      },
    },
  });

  function request() {
    const v = wb.values();
    const req = Object.assign({}, v, {
      gpx_path: track ? track.gpx_path : '',
      map_style: usableStyle(v.map_style, tokenOk()),
      map_style_fallback: usableStyle(v.map_style, tokenOk()) !== v.map_style,
    });
    if (!Array.isArray(req.override_center) || req.override_center.length !== 2 || typeof req.override_zoom !== 'number') {
      delete req.override_center;
      delete req.override_zoom;
    }
    if (!req.output_name) delete req.output_name;
    return req;
  }

  const schedule = debounce(() => { dirty = true; if (active && track) loadPage(); }, 450);

  async function loadPage() {
    dirty = false;
    wb.setLoading(true);
    const r = await call('tourmap_preview_page', request(), mapLibraryOptions());
    if (!r || r.ok === false) {
      wb.setLoading(false);
      if (r && r.error) toast(t('preview.failed', { error: errorText(r) }), 'error', 7000);
      return;
    }
    info = r;
    wb.setBadge(r.offline ? t('preview.offline_badge') : '', mapNoticeText(r));
    showMapNotice(r, !r.offline);
    const ready = await wb.liveView.load(r.html, r.viewport, r.ready_check);
    if (info !== r) return;
    wb.setLoading(false);
    if (ready) wb.liveView.run(r.ready_script);
  }

  // Adjusting: the user moves the live view map, then keeps its view.
  const adjust = h('button', { type: 'button', class: 'btn small toggle', 'aria-pressed': 'false', title: t('tl.adjust_hint') }, icon('move', 14), h('span', { text: t('tl.adjust') }));
  const useView = h('button', { type: 'button', class: 'btn small', id: 'btn-use-view', disabled: true }, icon('target', 14), h('span', { text: t('tm.use_view') }));
  adjust.addEventListener('click', () => {
    const on = adjust.getAttribute('aria-pressed') !== 'true';
    adjust.setAttribute('aria-pressed', on ? 'true' : 'false');
    useView.disabled = !on;
    wb.liveView.setInteractive(on);
  });
  useView.addEventListener('click', () => {
    const w = wb.liveView.window();
    if (!w || !w.map || !info) return;
    const m = w.map;
    const c = m.getCenter();
    wb.setMany({
      override_center: [Math.round(c.lng * 1e6) / 1e6, Math.round(c.lat * 1e6) / 1e6],
      override_zoom: Math.round((m.getZoom() + Math.log2(info.viewport.dsf || 1)) * 1000) / 1000,
      pitch: Math.round(m.getPitch()),
      bearing: Math.round(m.getBearing()),
    });
    adjust.click();
    toast(t('tm.view_kept'), 'ok', 2500);
  });
  wb.below.appendChild(h('div', { class: 'stage-tools' }, adjust, useView, h('span', { class: 'muted small', text: t('tm.tools_hint') }), h('div', { class: 'spacer' }), wb.badge));

  return {
    el: wb.el,
    activate() { active = true; wb.job.setEnabled(!!track, 'job.need_track'); if (track && dirty) loadPage(); wb.liveView.fit(); },
    deactivate() { active = false; },
    onTrack(tr) {
      track = tr;
      wb.onTrack(tr);
      wb.job.setEnabled(!!tr, 'job.need_track');
      dirty = true;
      if (tr && active) loadPage();
      if (tr) wb.job.resume();
    },
    onProject() { wb.refreshPanel(); dirty = true; if (track && active) loadPage(); },
    onToken() { wb.refreshPanel(); dirty = true; if (track && active) loadPage(); },
    dispose() { wb.dispose(); },
  };
}

export default { id: 'tourmap', titleKey: 'module.tourmap', icon: 'image', create };
