// Every setting of a route video the user may change, grouped as the panel
// shows them. The values a new project starts from come from the bridge
// (moduleDefaults in store.js).

export const MAP_STYLES = ['satellite', 'satellite_streets', 'streets', 'outdoors', 'light', 'dark', 'free_streets', 'free_outdoor', 'free_imagery', 'offline'];
// Our own styles: no account needed.
export const OWN_STYLES = ['free_streets', 'free_outdoor', 'free_imagery', 'offline'];
// Our styles that print names.
const LABELLED_STYLES = ['free_streets', 'free_outdoor', 'offline'];
// The style a page uses: without a token a Mapbox style cannot draw, and
// the free streets map takes its place.
export function usableStyle(style, tokenOk) {
  if (OWN_STYLES.includes(style)) return style;
  return tokenOk ? style : 'free_streets';
}
export const POSITIONS = ['tl', 'tc', 'tr', 'ml', 'cc', 'mr', 'bl', 'bc', 'br', 'tcw', 'bcw'];
export const LIVE_FIELDS = ['dist_done', 'dist_left', 'speed', 'time_elapsed', 'time_left', 'ele_now', 'grade'];
export const TOTAL_FIELDS = ['dist_total', 'duration', 'moving_time', 'avg_speed', 'avg_speed_total', 'max_speed', 'elev_gain', 'elev_loss', 'ele_high', 'ele_low'];
export const FONTS = ['system', 'nunito', 'quicksand', 'fredoka', 'oswald', 'bebas'];
export const SIZES = [
  { w: 3840, h: 2160, labelKey: 'size.4k' },
  { w: 2560, h: 1440, labelKey: 'size.qhd' },
  { w: 1920, h: 1080, labelKey: 'size.fullhd' },
  { w: 1280, h: 720, labelKey: 'size.hd' },
  { w: 1080, h: 1920, labelKey: 'size.portrait' },
  { w: 1080, h: 1350, labelKey: 'size.social' },
  { w: 1080, h: 1080, labelKey: 'size.square' },
];

const opts = (list, prefix) => list.map((v) => ({ value: v, labelKey: prefix + v }));
export function styleGroups(ctx) {
  // Without a token every page uses one of our own styles, whatever is
  // stored; the free styles have terrain from the free elevation tiles.
  const mapbox = (get) => ctx.tokenOk() && !OWN_STYLES.includes(get('map_style'));
  const shown = (get) => usableStyle(get('map_style'), ctx.tokenOk());
  const terrain = (get) => mapbox(get) || ['free_streets', 'free_outdoor', 'free_imagery'].includes(shown(get));
  // Our styles take the light and the borders too; names come with the
  // vector maps (imagery has none; the offline map names what the user's
  // own map file names).
  const named = (get) => mapbox(get) || LABELLED_STYLES.includes(shown(get));
  return {
    map: {
      id: 'map', titleKey: 'group.map', open: true,
      items: [
        {
          key: 'map_style', kind: 'select', labelKey: 'set.map_style', hintKey: 'set.map_style_hint', dynamic: true,
          options: () => MAP_STYLES.map((v) => ({ value: v, labelKey: 'style.' + v, disabled: !OWN_STYLES.includes(v) && !ctx.tokenOk() })),
          read: () => usableStyle(ctx.get('map_style'), ctx.tokenOk()),
          write: (v) => ctx.set('map_style', v, true),
        },
        { key: 'light_preset', kind: 'select', labelKey: 'set.light_preset', options: opts(['day', 'dawn', 'dusk', 'night'], 'light.') },
        { key: 'enable_terrain', kind: 'toggle', labelKey: 'set.enable_terrain', when: terrain },
        { key: 'exaggeration', kind: 'range', labelKey: 'set.exaggeration', min: 0, max: 5, step: 0.1, unit: '×', when: (g) => terrain(g) && g('enable_terrain') },
        { key: 'hide_labels', kind: 'toggle', labelKey: 'set.hide_labels', when: named },
        { key: 'show_place_labels', kind: 'toggle', labelKey: 'set.show_place_labels', hintKey: 'set.show_place_labels_hint', when: (g) => named(g) && !g('hide_labels') },
        { key: 'show_road_labels', kind: 'toggle', labelKey: 'set.show_road_labels', when: (g) => named(g) && !g('hide_labels') },
        { key: 'show_poi_labels', kind: 'toggle', labelKey: 'set.show_poi_labels', when: (g) => mapbox(g) && !g('hide_labels') },
        { key: 'show_transit_labels', kind: 'toggle', labelKey: 'set.show_transit_labels', when: (g) => mapbox(g) && !g('hide_labels') },
        { key: 'show_admin_boundaries', kind: 'toggle', labelKey: 'set.show_admin_boundaries' },
      ],
    },
    line: {
      id: 'line', titleKey: 'group.line', open: true,
      items: [
        { key: 'line_color', kind: 'color', labelKey: 'set.line_color' },
        { key: 'line_width', kind: 'range', labelKey: 'set.line_width', min: 0.5, max: 20, step: 0.5, unit: 'px' },
        { key: 'line_style', kind: 'select', labelKey: 'set.line_style', options: opts(['solid', 'dashed', 'dotted', 'dashdot'], 'linestyle.') },
        { key: 'line_style_spacing', kind: 'range', labelKey: 'set.line_style_spacing', min: 0.1, max: 5, step: 0.1, unit: '×', when: (g) => g('line_style') !== 'solid' },
        { key: 'track_style', kind: 'select', labelKey: 'set.track_style', options: opts(['flat', 'tube'], 'trackstyle.') },
      ],
    },
    glow: {
      id: 'glow', titleKey: 'group.glow',
      items: [
        { key: 'glow_enabled', kind: 'toggle', labelKey: 'set.glow_enabled' },
        { key: 'glow_strength', kind: 'range', labelKey: 'set.glow_strength', min: 0, max: 20, step: 0.5, when: (g) => g('glow_enabled') },
        { key: 'shadow_enabled', kind: 'toggle', labelKey: 'set.shadow_enabled' },
        { key: 'shadow_strength', kind: 'range', labelKey: 'set.shadow_strength', min: 0, max: 20, step: 0.5, when: (g) => g('shadow_enabled') },
      ],
    },
    ghost: {
      id: 'ghost', titleKey: 'group.ghost',
      items: [
        { key: 'ghost_track_enabled', kind: 'toggle', labelKey: 'set.ghost_track_enabled', hintKey: 'set.ghost_track_hint' },
        { key: 'ghost_track_color', kind: 'color', labelKey: 'set.ghost_track_color', when: (g) => g('ghost_track_enabled') },
        { key: 'ghost_track_opacity', kind: 'range', labelKey: 'set.ghost_track_opacity', min: 0, max: 1, step: 0.05, when: (g) => g('ghost_track_enabled') },
      ],
    },
  };
}

export function overlayGroups({ live = true, elevationDefault = true, windows = true } = {}) {
  const on = (g) => g('show_overlays');
  const box = (name) => (g) => on(g) && g(`overlay_${name}_enabled`);
  const windowItems = (name) => (windows ? [
    { key: `overlay_${name}_from_s`, kind: 'number', labelKey: 'set.overlay_from_s', min: 0, max: 36000, step: 0.5, integer: false, unit: 's', when: box(name) },
    { key: `overlay_${name}_to_s`, kind: 'number', labelKey: 'set.overlay_to_s', min: 0, max: 36000, step: 0.5, integer: false, unit: 's', when: box(name), hintKey: 'set.overlay_to_hint' },
  ] : []);
  const groups = [{
    id: 'overlays', titleKey: 'group.overlays',
    items: [
      { key: 'show_overlays', kind: 'toggle', labelKey: 'set.show_overlays' },
      { key: 'overlay_totals_enabled', kind: 'toggle', labelKey: 'set.overlay_totals_enabled', when: on },
      { key: 'overlay_totals_position', kind: 'select', labelKey: 'set.overlay_position', options: opts(POSITIONS, 'pos.'), when: box('totals') },
      { key: 'overlay_totals_fields', kind: 'fields', labelKey: 'set.overlay_totals_fields', options: opts(TOTAL_FIELDS, 'field.'), when: box('totals') },
      ...windowItems('totals'),
    ],
  }];
  if (live) {
    groups[0].items.push(
      { key: 'overlay_live_enabled', kind: 'toggle', labelKey: 'set.overlay_live_enabled', when: on },
      { key: 'overlay_live_position', kind: 'select', labelKey: 'set.overlay_position', options: opts(POSITIONS, 'pos.'), when: box('live') },
      { key: 'overlay_live_fields', kind: 'fields', labelKey: 'set.overlay_live_fields', options: opts(LIVE_FIELDS, 'field.'), when: box('live') },
      ...windowItems('live'));
  }
  groups[0].items.push(
    { key: 'overlay_elevation_enabled', kind: 'toggle', labelKey: 'set.overlay_elevation_enabled', when: on },
    { key: 'overlay_elevation_position', kind: 'select', labelKey: 'set.overlay_position', options: opts(POSITIONS, 'pos.'), when: box('elevation') },
    ...windowItems('elevation'));
  groups.push({
    id: 'fonts', titleKey: 'group.fonts',
    items: [
      { key: 'overlay_font', kind: 'select', labelKey: 'set.overlay_font', options: opts(FONTS, 'font.'), when: on, hintKey: 'set.overlay_font_hint' },
      { key: 'video_language', kind: 'select', labelKey: 'set.video_language', options: opts(['auto', 'de', 'en'], 'vlang.'), when: on, hintKey: 'set.video_language_hint' },
      { key: 'overlay_text_color', kind: 'color', labelKey: 'set.overlay_text_color', when: on },
      { key: 'overlay_bg_color', kind: 'color', labelKey: 'set.overlay_bg_color', when: on },
      { key: 'overlay_bg_opacity', kind: 'range', labelKey: 'set.overlay_bg_opacity', min: 0.05, max: 1, step: 0.05, when: on },
    ],
  });
  void elevationDefault;
  return groups;
}

export function animatorGroups(ctx) {
  const s = styleGroups(ctx);
  return [
    s.map,
    {
      id: 'timing', titleKey: 'group.timing', open: true,
      items: [
        { key: 'intro_s', kind: 'number', labelKey: 'set.intro_s', min: 0, max: 600, unit: 's' },
        { key: 'duration_s', kind: 'number', labelKey: 'set.duration_s', min: 1, max: 3600, unit: 's' },
        { key: 'hold_s', kind: 'number', labelKey: 'set.hold_s', min: 0, max: 600, unit: 's' },
        { key: 'render_start_anchor', kind: 'percent', labelKey: 'set.trim_start', min: 0, max: 1, step: 0.001, digits: 3 },
        { key: 'render_end_anchor', kind: 'percent', labelKey: 'set.trim_end', min: 0, max: 1, step: 0.001, digits: 3 },
        { key: 'stats_use_trim', kind: 'toggle', labelKey: 'set.stats_use_trim' },
        { key: 'show_pretrim_track', kind: 'toggle', labelKey: 'set.show_pretrim_track' },
      ],
    },
    {
      id: 'camera', titleKey: 'group.camera', open: true,
      items: [
        { key: 'pitch', kind: 'range', labelKey: 'set.pitch', min: 0, max: 85, step: 1, unit: '°' },
        { key: 'rotation', kind: 'range', labelKey: 'set.rotation', min: -360, max: 360, step: 5, unit: '°', hintKey: 'set.rotation_hint' },
        { key: 'camera_follow_track', kind: 'toggle', labelKey: 'set.camera_follow_track' },
        { key: 'camera_follow_inertia_pct', kind: 'range', labelKey: 'set.camera_follow_inertia', min: 0, max: 95, step: 5, unit: '%', when: (g) => g('camera_follow_track') },
        { key: 'keyframes_enabled', kind: 'toggle', labelKey: 'set.keyframes_enabled', hintKey: 'set.keyframes_hint' },
        { key: 'cinematic_flyto', kind: 'toggle', labelKey: 'set.cinematic_flyto', when: (g) => g('keyframes_enabled') },
        { key: 'smooth_camera_3d', kind: 'toggle', labelKey: 'set.smooth_camera_3d', when: (g) => g('keyframes_enabled') },
        { key: 'zoom_correction', kind: 'range', labelKey: 'set.zoom_correction', min: -3, max: 3, step: 0.1 },
      ],
    },
    s.line, s.glow, s.ghost,
    ...overlayGroups(),
    {
      id: 'output', titleKey: 'group.output', open: true,
      items: [
        { kind: 'size', labelKey: 'set.size', widthKey: 'width', heightKey: 'height', presets: SIZES },
        { key: 'fps', kind: 'select', labelKey: 'set.fps', options: [24, 25, 30, 50, 60].map((v) => ({ value: v, label: `${v} fps` })) },
        { key: 'codec', kind: 'select', labelKey: 'set.codec', options: [{ value: 'h264', label: 'H.264 (MP4)' }, { value: 'h265', label: 'H.265 / HEVC (MP4)' }, { value: 'prores', label: 'ProRes 4444 (MOV)' }], hintKey: 'set.codec_hint' },
        { key: 'point_count', kind: 'number', labelKey: 'set.point_count', min: 0, max: 100000, hintKey: 'set.point_count_hint' },
        { key: 'map_smoothing', kind: 'range', labelKey: 'set.map_smoothing', min: 0, max: 3, step: 0.1, unit: 'px', hintKey: 'set.map_smoothing_hint' },
        { key: 'output_name', kind: 'text', labelKey: 'set.output_name', placeholderKey: 'set.output_name_placeholder' },
      ],
    },
  ];
}
