// Geotagger: photos and videos placed on the track by their capture times,
// corrected by the camera's time zone and clock offset, or placed by hand;
// then the positions are written into the files after a backup.
import { h, icon, debounce } from '../frame/dom.js';
import { t, errorText, warningText } from '../frame/i18n.js';
import { call, inBrowser } from '../frame/bridge.js';
import { state, patchSettings } from '../frame/store.js';
import { toast, promptText } from '../frame/modal.js';
import { baseName } from '../frame/format.js';
import { pickGpx, loadTrack, isTrackFile, uploadFiles } from '../frame/track.js';
import { createMap } from '../frame/map.js';
import { renderPhotoList, standing } from './photos.js';
import { createWriteBar } from './write.js';
import { parseOffset, formatOffset } from './offset.js';
import { createGroupPanel, groupKey, cameraName, driftText, tzLabel } from './groups.js';
import { createOverlayTool } from './overlays.js';

// The camera's zone is chosen automatically unless the user picks one: the
// zone the other photos store, else the zone of the track's place.
const DEFAULTS = {
  offset_seconds: 0, tz_auto: true, tz_offset_minutes: 0, max_gap_seconds: 600, make_backup: true, overwrite_existing: false,
  adjust_photo_time: false, set_time_from_track: false, last_photos_dir: '', folder_recursive: false,
  interpolate: false, raw_sidecar: false,
};
// Above this median spacing of the track's points the nearest point can lie
// far from where a photo was taken.
const SPARSE_TRACK_S = 5;
const POLL_MS = 300;

function create({ studio }) {
  // The values in force are the page's own; the settings document keeps
  // them for the next start (a write must not wait for that round trip).
  const values = Object.assign({}, DEFAULTS, (state.settings && state.settings.geotagger) || {});
  const opts = () => values;
  const save = (patch) => { Object.assign(values, patch); patchSettings({ geotagger: patch }); };

  let photos = [];            // photo records of the bridge, in registration order
  let matches = new Map();    // path → match record (manual placements included)
  const manual = new Map();   // path → hand placement
  let track = null;           // geotagger_load_gpx answer
  let selected = '';
  let mode = '';              // '', 'place', 'offset'
  let polling = null;
  let fromDrops = false;
  let mapApi = null;
  let markers = new Map();
  let groups = [];            // camera groups of the bridge
  const groupOwn = new Map(); // group key → own {offset_seconds, tz_offset_minutes} (null: the default)

  // --- layout ---
  const folderInput = h('input', { type: 'text', id: 'gt-folder', class: 'grow', placeholder: t('gt.folder_placeholder'), 'aria-label': t('gt.folder') });
  const recursive = h('input', { type: 'checkbox', id: 'gt-recursive' });
  const trackLabel = h('span', { class: 'gt-track', id: 'gt-track', text: t('gt.no_track') });
  const toolbar = h('div', { class: 'tool-bar' },
    h('button', { type: 'button', class: 'btn small', id: 'gt-open-track', onclick: () => pickGpx() }, icon('file', 14), h('span', { text: t('gt.open_track') })),
    trackLabel,
    h('div', { class: 'spacer' }),
    h('button', { type: 'button', class: 'btn small', id: 'gt-browse-folder', title: t('gt.browse_folder'), onclick: () => browseFolder() }, icon('folder', 14)),
    folderInput,
    h('label', { class: 'check small', title: t('gt.recursive_hint') }, recursive, h('span', { text: t('gt.recursive') })),
    h('button', { type: 'button', class: 'btn small primary', id: 'gt-add-folder', onclick: () => addFolder(folderInput.value.trim()) }, h('span', { text: t('gt.add_folder') })),
    h('button', { type: 'button', class: 'btn small', id: 'gt-add-files', onclick: () => addFiles() }, icon('image', 14), h('span', { text: t('gt.add_files') })));
  const suggestions = h('div', { class: 'gt-suggest', hidden: true });
  const list = h('ul', { class: 'photo-list', id: 'gt-photos' });
  const listHead = h('div', { class: 'list-head' }, h('span', { id: 'gt-count', text: t('gt.photos_none') }), h('div', { class: 'spacer' }),
    h('button', { type: 'button', class: 'link-btn small', id: 'gt-clear', text: t('gt.clear'), onclick: () => clearAll() }));
  const emptyList = h('div', { class: 'photo-empty muted', text: t('gt.drop_hint') });
  const mapBox = h('div', { class: 'tool-map', id: 'gt-map' });
  const hint = h('div', { class: 'map-hint', hidden: true });
  const stage = h('div', { class: 'tool-stage' }, mapBox, hint);
  const body = h('div', { class: 'gt-body' }, h('div', { class: 'photo-col' }, listHead, list, emptyList), stage);

  // --- settings side ---
  const tz = h('select', { id: 'gt-tz' });
  const tzAuto = h('option', { value: 'auto', text: t('gt.tz_auto') });
  tz.appendChild(tzAuto);
  for (let m = -720; m <= 840; m += 15) {
    // Whole and half hours, and the few zones a quarter off (Nepal +5:45).
    if (m % 30 && ![345, 525, 765, 825].includes(m)) continue;
    tz.appendChild(h('option', { value: String(m), text: tzLabel(m) }));
  }
  const tzNote = h('div', { class: 'ctl-hint', id: 'gt-tz-note', text: t('gt.tz_hint') });
  const shiftNote = h('div', { class: 'gt-shift', id: 'gt-shift-note', role: 'status', hidden: true });
  let zoneHint = null;
  const offset = h('input', { type: 'text', id: 'gt-offset', class: 'num wide', spellcheck: 'false' });
  const offsetNote = h('div', { class: 'ctl-hint', id: 'gt-offset-note', text: t('gt.offset_hint') });
  const gap = h('input', { type: 'number', id: 'gt-gap', class: 'num', min: 0, max: 1440, step: 1 });
  const checks = {};
  const check = (key, labelKey, hintKey) => {
    checks[key] = h('input', { type: 'checkbox', id: 'gt-' + key.replaceAll('_', '-') });
    checks[key].addEventListener('change', () => save({ [key]: checks[key].checked }));
    return h('label', { class: 'check', title: hintKey ? t(hintKey) : '' }, checks[key], h('span', { text: t(labelKey) }));
  };
  const placeBtn = h('button', { type: 'button', class: 'btn small toggle', id: 'gt-place', 'aria-pressed': 'false', disabled: true, onclick: () => setMode(mode === 'place' ? '' : 'place') }, icon('target', 14), h('span', { text: t('gt.place') }));
  const refBtn = h('button', { type: 'button', class: 'btn small toggle', id: 'gt-find-offset', 'aria-pressed': 'false', disabled: true, onclick: () => setMode(mode === 'offset' ? '' : 'offset') }, icon('move', 14), h('span', { text: t('gt.find_offset') }));
  const unplaceBtn = h('button', { type: 'button', class: 'btn small ghost', id: 'gt-unplace', hidden: true, onclick: () => { manual.delete(selected); rematch(); } }, h('span', { text: t('gt.unplace') }));
  const selBox = h('div', { class: 'sel-box' });
  const interpSuggest = h('div', { class: 'ctl-hint gt-suggest-interp', id: 'gt-interp-suggest', hidden: true });
  const groupPanel = createGroupPanel({
    onChange: (camera, values) => { setGroupOwn(camera, values); rematch(); },
    onRemoveReference: async (path) => { await call('geotagger_remove_reference', path); rematch(); },
    onSelect: (path) => select(path),
  });
  const overlayTool = createOverlayTool({
    clips: () => photos.filter((p) => p.is_video).map((p) => p.path),
    hasTrack: () => !!track,
  });
  const side = h('aside', { class: 'side', 'aria-label': t('side.settings') },
    h('div', { class: 'side-head' }, h('h2', { text: t('module.geotagger') })),
    h('div', { class: 'side-scroll' },
      h('section', { class: 'tool-group' },
        h('h3', { text: t('gt.time_title') }),
        h('label', { class: 'ctl-label', for: 'gt-tz', text: t('gt.tz') }), tz,
        tzNote, shiftNote,
        h('label', { class: 'ctl-label', for: 'gt-offset', text: t('gt.offset') }),
        h('div', { class: 'row' }, offset,
          h('button', { type: 'button', class: 'btn step', text: '−1 h', onclick: () => setOffset(currentOffset() - 3600) }),
          h('button', { type: 'button', class: 'btn step', text: '+1 h', onclick: () => setOffset(currentOffset() + 3600) })),
        offsetNote,
        h('label', { class: 'ctl-label', for: 'gt-gap', text: t('gt.max_gap') }),
        h('div', { class: 'row' }, gap, h('span', { class: 'unit', text: 'min' })),
        h('div', { class: 'ctl-hint', text: t('gt.max_gap_hint') }),
        check('interpolate', 'gt.interpolate', 'gt.interpolate_hint'),
        interpSuggest),
      groupPanel.el,
      h('section', { class: 'tool-group' },
        h('h3', { text: t('gt.photo_title') }),
        selBox,
        h('div', { class: 'row wrap' }, placeBtn, refBtn, unplaceBtn)),
      h('section', { class: 'tool-group' },
        h('h3', { text: t('gt.write_title') }),
        check('make_backup', 'gt.make_backup', 'gt.make_backup_hint'),
        check('overwrite_existing', 'gt.overwrite_existing'),
        check('set_time_from_track', 'gt.set_time_from_track', 'gt.set_time_from_track_hint'),
        check('adjust_photo_time', 'gt.adjust_photo_time', 'gt.adjust_photo_time_hint'),
        check('raw_sidecar', 'gt.raw_sidecar', 'gt.raw_sidecar_hint')),
      overlayTool.el));

  const bar = createWriteBar({
    toWrite: () => writable(),
    options: () => { const o = opts(); return [!!o.make_backup, !!o.overwrite_existing, !!o.adjust_photo_time, currentOffset(), !!o.set_time_from_track, !!o.raw_sidecar]; },
    onDone: async (rec) => {
      if (rec.from_drops || fromDrops) bar.offerExport(() => exportTagged());
      // Written positions become the photos' own positions.
      const st = await call('geotagger_get_state');
      if (st && st.ok) { photos = st.photos || photos; render(); }
    },
  });

  const el = h('section', { class: 'module module-geotagger tool-module' },
    h('div', { class: 'main-col' }, toolbar, suggestions, body),
    side, bar.el);

  // --- values ---
  function showOptions() {
    const o = opts();
    tz.value = o.tz_auto ? 'auto' : String(o.tz_offset_minutes || 0);
    if (!tz.value) tz.value = String(Math.round((o.tz_offset_minutes || 0) / 30) * 30);
    offset.value = formatOffset(o.offset_seconds || 0);
    gap.value = String(Math.round((o.max_gap_seconds ?? 600) / 60));
    recursive.checked = !!o.folder_recursive;
    if (!folderInput.value) folderInput.value = o.last_photos_dir || '';
    for (const [k, c] of Object.entries(checks)) c.checked = !!o[k];
  }
  function currentOffset() { return Number(opts().offset_seconds) || 0; }
  function setOffset(sec, note) {
    offset.value = formatOffset(sec);
    offsetNote.textContent = note || t('gt.offset_hint');
    save({ offset_seconds: sec });
    rematch();
  }
  offset.addEventListener('change', () => {
    const v = parseOffset(offset.value);
    if (v === null) { toast(t('gt.offset_invalid'), 'error'); offset.value = formatOffset(currentOffset()); return; }
    setOffset(v);
  });
  tz.addEventListener('change', () => {
    if (tz.value === 'auto') save({ tz_auto: true });
    else save({ tz_auto: false, tz_offset_minutes: Number(tz.value) });
    rematch();
  });
  gap.addEventListener('change', () => {
    const v = Math.max(0, Math.min(1440, Number(gap.value) || 0));
    gap.value = String(v);
    save({ max_gap_seconds: v * 60 });
    rematch();
  });
  recursive.addEventListener('change', () => save({ folder_recursive: recursive.checked }));
  checks.interpolate.addEventListener('change', () => rematch());

  // --- camera groups ---
  function setGroupOwn(camera, values) {
    const v = { offset_seconds: values.offset_seconds ?? null, tz_offset_minutes: values.tz_offset_minutes ?? null };
    if (v.offset_seconds === null && v.tz_offset_minutes === null) groupOwn.delete(groupKey(camera));
    else groupOwn.set(groupKey(camera), v);
  }
  // What geotagger_match takes: each group's own values (the defaults
  // apply where they are null).
  function groupList() {
    return [...groupOwn].map(([key, v]) => ({ camera: key === '' ? null : key, offset_seconds: v.offset_seconds, tz_offset_minutes: v.tz_offset_minutes }));
  }
  async function refreshGroups() {
    const r = await call('geotagger_groups');
    groups = r && r.ok ? r.groups : [];
    groupPanel.update(groups, groupOwn);
  }
  function showInterpSuggestion() {
    const step = track && track.median_interval_s;
    const sparse = !!step && step > SPARSE_TRACK_S && !opts().interpolate;
    interpSuggest.hidden = !sparse;
    if (sparse) interpSuggest.textContent = t('gt.interpolate_suggest', { s: Math.round(step) });
  }

  // --- photos ---
  async function registered(r, dropped = false) {
    if (!r || r.ok === false) { toast(errorText(r, t('common.error')), 'error', 7000); return; }
    if (r.warning) toast(warningText(r), 'error', 8000);
    if (dropped && r.added) fromDrops = true;
    photos = r.photos || [];
    render();
    if (r.added) pollThumbs();
    else toast(t('gt.nothing_added'), 'info');
  }

  async function addFolder(folder) {
    if (!folder) { folderInput.focus(); toast(t('gt.folder_missing'), 'error'); return; }
    const r = await call('geotagger_load_photos_from_folder', folder, recursive.checked);
    if (r && r.ok) save({ last_photos_dir: folder });
    await registered(r);
    if (r && r.ok && !track) suggestTracks(folder);
  }

  async function browseFolder() {
    const r = await call('pick_file', 'folder', [], false);
    if (Array.isArray(r) && r.length) { folderInput.value = r[0]; addFolder(r[0]); return; }
    if (r && r.unavailable) toast(t('gt.folder_type_it'), 'info', 6000);
  }

  async function addFiles() {
    if (!inBrowser()) {
      const r = await call('pick_file', 'open', [t('gt.media_filter') + ' (*.jpg;*.jpeg;*.heic;*.heif;*.tif;*.tiff;*.dng;*.cr2;*.cr3;*.nef;*.arw;*.orf;*.rw2;*.raf;*.mp4;*.mov;*.m4v)'], true);
      if (Array.isArray(r)) { if (r.length) registered(await call('geotagger_register_photos', r)); return; }
    }
    const input = h('input', { type: 'file', multiple: true, style: { display: 'none' } });
    input.addEventListener('change', async () => {
      const files = Array.from(input.files || []);
      input.remove();
      if (files.length) registered(await call('geotagger_register_photos', await uploadFiles(files)), true);
    });
    document.body.appendChild(input);
    input.click();
  }

  function pollThumbs() {
    clearTimeout(polling);
    const tick = async () => {
      const known = photos.filter((p) => p.read).map((p) => p.path);
      const r = await call('geotagger_poll_thumbs', known);
      if (r && r.ok) {
        let changed = false;
        for (const [path, rec] of Object.entries(r.deltas || {})) {
          const p = photos.find((x) => x.path === path);
          if (!p) continue;
          Object.assign(p, rec.error ? {} : rec, { read: true, error: rec.error || '' });
          changed = true;
        }
        if (changed) { render(); rematchSoon(); }
        if (r.progress && r.progress.running) { polling = setTimeout(tick, POLL_MS); return; }
      }
      polling = null;
      rematch();
    };
    polling = setTimeout(tick, 120);
  }

  async function removePhoto(path) {
    await call('geotagger_remove_photos', [path]);
    photos = photos.filter((p) => p.path !== path);
    manual.delete(path);
    if (selected === path) selected = '';
    rematch();
  }

  async function clearAll() {
    await call('geotagger_remove_photos', photos.map((p) => p.path));
    photos = [];
    manual.clear();
    matches = new Map();
    selected = '';
    fromDrops = false;
    render();
  }

  // --- tracks near the photos ---
  async function suggestTracks(folder) {
    const r = await call('geotagger_find_gpx_near', folder);
    if (!r || !r.ok || !r.matches || !r.matches.length) { suggestions.hidden = true; return; }
    suggestions.replaceChildren(h('span', { class: 'muted', text: t('gt.suggest') }),
      ...r.matches.slice(0, 4).map((m) => h('button', { type: 'button', class: 'btn small', title: m.path, onclick: () => { suggestions.hidden = true; loadTrack(m.path); } }, icon('file', 13), h('span', { text: m.name }))),
      h('button', { type: 'button', class: 'icon-btn small', 'aria-label': t('common.close'), onclick: () => { suggestions.hidden = true; } }, icon('close', 13)));
    suggestions.hidden = false;
  }

  // --- matching ---
  // The zone in force: the one chosen, or in automatic mode the one the
  // bridge suggests from the photos and the track.
  function zoneInForce() {
    const o = opts();
    if (!o.tz_auto) return Number(o.tz_offset_minutes) || 0;
    return zoneHint ? zoneHint.tz_minutes : 0;
  }

  // Which zone and why, and whether whole hours of shift would place more
  // photos on the track.
  function showZone() {
    const o = opts();
    const z = zoneHint && zoneHint.zone;
    tzAuto.textContent = o.tz_auto && z && z.source !== 'none' ? t('gt.tz_auto_is', { zone: tzLabel(z.tz_minutes) }) : t('gt.tz_auto');
    let note = t('gt.tz_hint');
    if (z && z.source === 'photos' && !z.untagged) note = t('gt.tz_all_tagged', { n: z.tagged });
    else if (z && z.source === 'photos') note = t('gt.tz_from_photos', { zone: tzLabel(z.tz_minutes), n: z.tagged, m: z.untagged });
    else if (z && z.source === 'track') note = t('gt.tz_from_track', { zone: tzLabel(z.tz_minutes), name: z.zone });
    else if (o.tz_auto) note = t('gt.tz_none');
    if (!o.tz_auto && z && z.source !== 'none' && z.tz_minutes !== zoneInForce()) note = t('gt.tz_suggested', { note });
    tzNote.textContent = note;
    const shift = zoneHint && zoneHint.shift;
    shiftNote.hidden = !shift;
    if (shift) {
      const hours = (shift.hours > 0 ? '+' : '−') + Math.abs(shift.hours);
      shiftNote.replaceChildren(icon('warn', 14),
        h('span', { text: t('gt.shift_hint', { n: shift.photos, h: hours }) }),
        h('button', { type: 'button', class: 'link-btn', id: 'gt-shift-apply', text: t('gt.shift_apply', { h: hours }),
          onclick: () => setOffset(currentOffset() + shift.hours * 3600, t('gt.shift_applied', { h: hours })) }));
    }
  }

  // Only the answer to the latest change counts.
  let matchSeq = 0;
  async function rematch() {
    const seq = ++matchSeq;
    const o = opts();
    const offsetS = Number(o.offset_seconds) || 0, gapS = Number(o.max_gap_seconds ?? 600);
    if (track || photos.length) {
      const hint = await call('geotagger_zone_hint', offsetS, gapS, o.tz_auto ? null : Number(o.tz_offset_minutes) || 0);
      if (seq !== matchSeq) return;
      zoneHint = hint && hint.ok ? hint : null;
    } else zoneHint = null;
    showZone();
    showInterpSuggestion();
    if (!track || !photos.length) { matches = new Map(); await refreshGroups(); render(); return; }
    const r = await call('geotagger_match', offsetS, gapS, zoneInForce(), groupList(), !!o.interpolate);
    if (seq !== matchSeq) return;
    await refreshGroups();
    if (!r || !r.ok) { if (r && r.error) toast(errorText(r), 'error', 7000); render(); return; }
    matches = new Map(r.matches.map((m) => [m.path, m]));
    for (const [path, m] of manual) if (matches.has(path)) matches.set(path, Object.assign({}, matches.get(path), m));
    render();
  }
  const rematchSoon = debounce(rematch, 400);

  // What the write sends: placed photos and hand placements; photos
  // outside the track's time are left out.
  function writable() {
    return photos.map((p) => matches.get(p.path)).filter((m) => m && m.lat !== null && m.lat !== undefined && (m.in_range || m.manual));
  }

  // --- map ---
  async function ensureMap() {
    if (mapApi) return mapApi;
    mapApi = await createMap(mapBox, { studio });
    mapApi.map.on('click', (e) => mapClick(e.lngLat));
    mapApi.ready.then(() => { drawTrack(); drawPhotos(); });
    return mapApi;
  }

  function drawTrack() {
    if (!mapApi) return;
    mapApi.setLine('gt-track', track ? track.coords : []);
    if (track) mapApi.fit(track.coords);
  }

  function drawPhotos() {
    if (!mapApi) return;
    const want = new Map();
    for (const p of photos) {
      const m = matches.get(p.path);
      const s = standing(p, m);
      let at = null;
      if (s === 'placed' || s === 'manual') at = [m.lon, m.lat];
      else if (s === 'existing') at = [p.existing_gps.lon, p.existing_gps.lat];
      if (at) want.set(p.path, { at, s, p });
    }
    for (const [path, mk] of markers) if (!want.has(path)) { mk.remove(); markers.delete(path); }
    for (const [path, w] of want) {
      let mk = markers.get(path);
      if (!mk) {
        const node = h('div', { class: 'photo-pin', title: w.p.name, dataset: { path } });
        node.addEventListener('click', (e) => { e.stopPropagation(); select(path); });
        mk = new mapApi.gl.Marker({ element: node, anchor: 'bottom' }).setLngLat(w.at).addTo(mapApi.map);
        markers.set(path, mk);
      }
      mk.setLngLat(w.at);
      const node = mk.getElement();
      // The library keeps its own classes on the element (its anchor).
      for (const c of ['placed', 'manual', 'existing']) node.classList.toggle(c, w.s === c);
      node.classList.toggle('selected', path === selected);
      node.replaceChildren(w.p.thumb ? h('img', { src: w.p.thumb, alt: '' }) : h('span', { class: 'pin-dot' }));
    }
  }

  function setMode(next) {
    mode = next;
    placeBtn.setAttribute('aria-pressed', mode === 'place' ? 'true' : 'false');
    refBtn.setAttribute('aria-pressed', mode === 'offset' ? 'true' : 'false');
    hint.hidden = !mode;
    hint.textContent = mode === 'place' ? t('gt.place_hint') : mode === 'offset' ? t('gt.find_offset_hint') : '';
    mapBox.classList.toggle('picking', !!mode);
  }

  async function mapClick(ll) {
    if (!mode || !selected) return;
    const path = selected;
    const was = mode;
    setMode('');
    if (was === 'place') {
      const r = await call('geotagger_track_point_at', ll.lng, ll.lat);
      if (!r || !r.ok) { toast(errorText(r, t('common.error')), 'error'); return; }
      manual.set(path, { lat: r.lat, lon: r.lon, alt: r.ele ?? null, matched_time_utc: r.time || null, manual: true, in_range: true });
      toast(t('gt.placed_manually', { name: baseName(path) }), 'ok', 2500);
      rematch();
    } else {
      // A reference of the photo's camera; the pass of the track nearest to
      // its present match wins where the track comes by more than once.
      const m = matches.get(path);
      const r = await call('geotagger_add_reference', path, ll.lat, ll.lng, (m && m.matched_time_utc) || null);
      if (!r || !r.ok) { toast(errorText(r, t('common.error')), 'error', 7000); return; }
      const g = r.group;
      const ref = g.references.find((x) => x.path === path);
      groupPanel.reveal(g.camera);
      toast(g.references.length > 1
        ? t('gt.drift_from', { camera: cameraName(g.camera), n: g.references.length, drift: driftText(g.correction.drift_s_per_day) })
        : t('gt.offset_from', { name: baseName(path), offset: ref ? ref.human : '' }), 'ok', 5000);
      rematch();
    }
  }

  function select(path) {
    selected = selected === path ? '' : path;
    if (!selected) setMode('');
    render();
    const m = matches.get(selected);
    if (mapApi && m && m.lat !== null && m.lat !== undefined) mapApi.map.easeTo({ center: [m.lon, m.lat], duration: 300 });
  }

  function renderSelection() {
    const p = photos.find((x) => x.path === selected);
    placeBtn.disabled = !p || !track;
    refBtn.disabled = !p || !track || !p.photo_time;
    unplaceBtn.hidden = !(p && manual.has(p.path));
    selBox.replaceChildren(p
      ? h('div', { class: 'sel-photo' }, p.thumb ? h('img', { src: p.thumb, alt: '' }) : null, h('div', { class: 'sel-name', text: p.name, title: p.path }))
      : h('p', { class: 'muted small', text: t('gt.select_hint') }));
  }

  function render() {
    renderPhotoList(list, { photos, matches, selected, onSelect: select, onRemove: removePhoto });
    emptyList.hidden = photos.length > 0;
    listHead.querySelector('#gt-clear').hidden = !photos.length;
    const placed = writable().length;
    listHead.querySelector('#gt-count').textContent = photos.length ? t('gt.photos_count', { n: photos.length, placed }) : t('gt.photos_none');
    trackLabel.textContent = track ? track.name : t('gt.no_track');
    trackLabel.title = track ? t('gt.track_info', { name: track.name, n: track.n_points }) : '';
    renderSelection();
    drawPhotos();
    bar.update(placed, !!track);
    overlayTool.update();
  }

  // --- the studio's track is the geotagger's track ---
  async function takeTrack(tr) {
    if (!tr || !tr.gpx_path) { track = null; drawTrack(); render(); return; }
    const r = await call('geotagger_load_gpx', tr.gpx_path);
    if (!r || !r.ok) { toast(errorText(r, t('common.error')), 'error', 7000); return; }
    track = r;
    suggestions.hidden = true;
    showInterpSuggestion();
    drawTrack();
    rematch();
  }

  // Returning to a workspace the bridge kept (a rebuilt page).
  async function restore() {
    const st = await call('geotagger_get_state');
    const gr = await call('geotagger_groups');
    for (const g of (gr && gr.ok && gr.groups) || []) setGroupOwn(g.camera, g);
    if (st && st.ok && st.has_state) {
      photos = st.photos || [];
      for (const p of photos) p.read = !!(p.photo_time || p.thumb);
      render();
      if (st.thumb_progress && st.thumb_progress.running) pollThumbs();
    }
  }

  async function exportTagged() {
    let dest = '';
    if (!inBrowser()) {
      const r = await call('pick_file', 'folder', [], false);
      if (Array.isArray(r)) { if (!r.length) return; dest = r[0]; }
    }
    if (!dest) dest = await promptText({ titleKey: 'gt.export_title', labelKey: 'gt.export_folder', okKey: 'gt.export_ok' });
    if (!dest) return;
    const items = photos.map((p) => ({ src: p.path, name: p.name }));
    const r = await call('geotagger_export_tagged', items, dest);
    if (r && r.ok) toast(t('gt.exported', { n: r.exported, dest: r.dest }), (r.errors || []).length ? 'error' : 'ok', 7000);
    else toast(errorText(r, t('common.error')), 'error', 7000);
  }

  // Files and folders the program was given to open (lumotrek PHOTOS...).
  async function openMedia(files, folders) {
    for (const folder of folders) { folderInput.value = folder; await addFolder(folder); }
    if (files.length) await registered(await call('geotagger_register_photos', files));
  }

  async function onDrop(native, files) {
    const paths = native && native.ok && native.paths ? Object.values(native.paths).filter((p) => !isTrackFile(p)) : [];
    if (paths.length) { registered(await call('geotagger_register_photos', paths)); return true; }
    const media = files.filter((f) => !isTrackFile(f.name));
    if (!media.length) return false;
    registered(await call('geotagger_register_photos', await uploadFiles(media)), true);
    return true;
  }

  showOptions();
  restore();

  return {
    el,
    activate() { ensureMap().then(() => mapApi.resize()); },
    deactivate() { setMode(''); },
    onTrack(tr) { takeTrack(tr); },
    onKey(e) { if (e.key === 'Escape' && mode) { setMode(''); return true; } return false; },
    onDrop,
    openMedia,
    dispose() { clearTimeout(polling); bar.stop(); if (mapApi) mapApi.remove(); },
  };
}

export default { id: 'geotagger', titleKey: 'module.geotagger', icon: 'target', create };
