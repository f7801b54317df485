// The camera keyframe timeline under the live view: a ruler over the whole
// video (intro, flight, hold), one lane per camera property, keyframes that
// can be added at the playhead, dragged, edited and deleted, and the
// transport (play, step, time). Keyframes are the camera events the render
// reads; events of other kinds in the same list are kept untouched.
import { h, icon } from '../frame/dom.js';
import { t } from '../frame/i18n.js';
import { clock, num } from '../frame/format.js';

export const LANES = ['pitch', 'bearing', 'zoom', 'center', 'position'];
export const EASINGS = ['linear', 'ease_in', 'ease_out', 'ease_in_out'];

const round = (v, d) => Math.round(v * 10 ** d) / 10 ** d;

export function describeValue(ev) {
  const v = ev.value;
  switch (ev.kind) {
    case 'pitch':
    case 'bearing':
      return `${num(Number(v) || 0, 1)}°`;
    case 'zoom':
      return num(Number(ev.value_absolute ?? v) || 0, 2);
    case 'center':
      return Array.isArray(v) ? `${num(v[1], 4)}, ${num(v[0], 4)}` : t('tl.follow');
    case 'position':
      return v ? `${num(v.x || 0, 0)} % / ${num(v.y || 0, 0)} %` : '–';
    default:
      return '';
  }
}

export class Timeline {
  // hooks: onScrub(frame), onChange(events, final), valueFor(kind) ->
  // partial event, onPlay(), onAdjust(on), onKeyFromView()
  constructor(hooks) {
    this.hooks = hooks;
    this.frames = { total: 1, fps: 30, intro: 0, anim: 1, hold: 0 };
    this.events = [];
    this.frame = 0;
    this.selected = null;  // an event object of this.events
    this.camera = null;
    this.playing = false;

    this.playBtn = h('button', { type: 'button', class: 'icon-btn', id: 'btn-play', title: t('tl.play'), 'aria-label': t('tl.play') }, icon('play', 18));
    this.playBtn.addEventListener('click', () => hooks.onPlay());
    const prev = h('button', { type: 'button', class: 'icon-btn', title: t('tl.prev'), 'aria-label': t('tl.prev'), onclick: () => hooks.onScrub(this.frame - 1) }, icon('prev', 16));
    const next = h('button', { type: 'button', class: 'icon-btn', title: t('tl.next'), 'aria-label': t('tl.next'), onclick: () => hooks.onScrub(this.frame + 1) }, icon('next', 16));
    this.timeEl = h('span', { class: 'tl-time', id: 'tl-time' });
    this.frameEl = h('span', { class: 'tl-frame' });
    this.phaseEl = h('span', { class: 'tl-phase' });
    this.adjustBtn = h('button', { type: 'button', class: 'btn small toggle', 'aria-pressed': 'false', title: t('tl.adjust_hint') }, icon('move', 14), h('span', { text: t('tl.adjust') }));
    this.adjustBtn.addEventListener('click', () => {
      const on = this.adjustBtn.getAttribute('aria-pressed') !== 'true';
      this.adjustBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
      hooks.onAdjust(on);
    });
    this.keyBtn = h('button', { type: 'button', class: 'btn small', id: 'btn-key-from-view', title: t('tl.key_from_view_hint') }, icon('target', 14), h('span', { text: t('tl.key_from_view') }));
    this.keyBtn.addEventListener('click', () => hooks.onKeyFromView());
    this.status = h('span', { class: 'tl-status' });
    const transport = h('div', { class: 'transport' }, this.playBtn, prev, next, this.timeEl, this.frameEl, this.phaseEl,
      this.status, h('div', { class: 'spacer' }), this.adjustBtn, this.keyBtn);

    this.ruler = h('div', { class: 'tl-ruler', 'aria-hidden': 'true' });
    this.playhead = h('div', { class: 'tl-playhead', 'aria-hidden': 'true' });
    this.lanes = {};
    const labels = h('div', { class: 'tl-labels' }, h('div', { class: 'tl-label-head', text: t('tl.keyframes') }));
    this.tracks = h('div', { class: 'tl-tracks' }, this.ruler);
    for (const kind of LANES) {
      const add = h('button', { type: 'button', class: 'mini add', title: t('tl.add', { lane: t('lane.' + kind) }), 'aria-label': t('tl.add', { lane: t('lane.' + kind) }), dataset: { lane: kind } }, icon('plus', 12));
      add.addEventListener('click', () => this.add(kind));
      labels.appendChild(h('div', { class: 'tl-label' }, h('span', { text: t('lane.' + kind) }), add));
      const lane = h('div', { class: 'tl-lane', dataset: { lane: kind } });
      this.lanes[kind] = lane;
      this.tracks.appendChild(lane);
    }
    this.tracks.appendChild(this.playhead);
    this.bindScrub();
    this.inspector = h('div', { class: 'tl-inspector', 'aria-live': 'polite' });
    this.el = h('div', { class: 'timeline' }, transport, h('div', { class: 'tl-grid' }, labels, this.tracks), this.inspector);
    this.renderInspector();
  }

  addStatus(el) {
    this.status.appendChild(el);
  }

  setFrames(f) {
    this.frames = Object.assign({ total: 1, fps: 30, intro: 0, anim: 1, hold: 0 }, f);
    this.renderRuler();
    this.renderLanes();
    this.setFrame(Math.min(this.frame, this.frames.total - 1));
  }

  setEvents(events) {
    const keep = this.selected ? JSON.stringify(this.selected) : null;
    this.events = Array.isArray(events) ? events.map((e) => Object.assign({}, e)) : [];
    this.selected = keep ? this.events.find((e) => JSON.stringify(e) === keep) || null : null;
    this.renderLanes();
    this.renderInspector();
  }

  setFrame(frame) {
    this.frame = Math.max(0, Math.min(this.frames.total - 1, frame | 0));
    const x = this.fraction(this.frame) * 100;
    this.playhead.style.left = `calc(${x}% - 1px)`;
    const fps = this.frames.fps || 30;
    this.timeEl.textContent = `${clock(this.frame / fps)} / ${clock((this.frames.total - 1) / fps)}`;
    this.frameEl.textContent = t('tl.frame', { i: this.frame + 1, n: this.frames.total });
    const phase = this.frame < this.frames.intro ? 'intro' : this.frame < this.frames.intro + this.frames.anim ? 'anim' : 'hold';
    this.phaseEl.textContent = t('phase.' + phase);
    this.phaseEl.dataset.phase = phase;
  }

  setCamera(cam) {
    this.camera = cam;
    if (!this.selected) this.renderInspector();
  }

  setPlaying(on) {
    this.playing = on;
    this.playBtn.replaceChildren(icon(on ? 'pause' : 'play', 18));
    this.playBtn.title = t(on ? 'tl.pause' : 'tl.play');
    this.playBtn.setAttribute('aria-label', this.playBtn.title);
  }

  fraction(frame) {
    return this.frames.total > 1 ? frame / (this.frames.total - 1) : 0;
  }

  anchorOf(frame) {
    return round(this.fraction(frame), 6);
  }

  frameOf(anchor) {
    return Math.round(Math.max(0, Math.min(1, Number(anchor) || 0)) * (this.frames.total - 1));
  }

  renderRuler() {
    const { total, fps, intro, hold } = this.frames;
    const seconds = (total - 1) / (fps || 30);
    const step = seconds <= 15 ? 1 : seconds <= 40 ? 2 : seconds <= 120 ? 5 : seconds <= 600 ? 30 : 60;
    const kids = [];
    if (intro > 0) kids.push(h('div', { class: 'tl-zone intro', style: { left: '0%', width: `${this.fraction(intro) * 100}%` } }));
    if (hold > 0) kids.push(h('div', { class: 'tl-zone hold', style: { left: `${this.fraction(total - hold) * 100}%`, right: '0%' } }));
    for (let s = 0; s <= seconds + 1e-9; s += step) {
      const x = seconds > 0 ? (s / seconds) * 100 : 0;
      kids.push(h('div', { class: 'tl-tick', style: { left: `${x}%` } }, h('span', { text: `${s}s` })));
    }
    this.ruler.replaceChildren(...kids);
  }

  laneEvents(kind) {
    return this.events.filter((e) => e && e.kind === kind);
  }

  renderLanes() {
    for (const kind of LANES) {
      const lane = this.lanes[kind];
      lane.replaceChildren(...this.laneEvents(kind).map((ev) => this.diamond(ev)));
    }
  }

  diamond(ev) {
    const f = this.frameOf(ev.anchor);
    const b = h('button', {
      type: 'button', class: 'kf' + (ev === this.selected ? ' selected' : ''),
      style: { left: `${(Number(ev.anchor) || 0) * 100}%` },
      title: `${t('lane.' + ev.kind)} · ${clock(f / (this.frames.fps || 30))} · ${describeValue(ev)}`,
      'aria-label': t('tl.keyframe_label', { lane: t('lane.' + ev.kind), time: clock(f / (this.frames.fps || 30)), value: describeValue(ev) }),
    });
    b.addEventListener('pointerdown', (e) => this.dragKey(e, ev, b));
    b.addEventListener('click', (e) => e.stopPropagation());
    b.addEventListener('keydown', (e) => {
      if (e.key === 'Delete' || e.key === 'Backspace') { e.preventDefault(); e.stopPropagation(); this.select(ev); this.remove(); }
    });
    return b;
  }

  dragKey(e, ev, el) {
    e.preventDefault();
    e.stopPropagation();
    this.select(ev);
    el.focus();
    const rect = this.tracks.getBoundingClientRect();
    const startX = e.clientX;
    let moved = false;
    const move = (m) => {
      if (!moved && Math.abs(m.clientX - startX) < 3) return;
      moved = true;
      const x = Math.max(0, Math.min(1, (m.clientX - rect.left) / rect.width));
      ev.anchor = this.anchorOf(Math.round(x * (this.frames.total - 1)));
      el.style.left = `${ev.anchor * 100}%`;
      this.hooks.onScrub(this.frameOf(ev.anchor));
      this.hooks.onChange(this.events, false);
      this.renderInspector();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (moved) { this.changed(true); } else { this.hooks.onScrub(this.frameOf(ev.anchor)); }
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  bindScrub() {
    const at = (e) => {
      const r = this.tracks.getBoundingClientRect();
      const x = Math.max(0, Math.min(1, (e.clientX - r.left) / r.width));
      return Math.round(x * (this.frames.total - 1));
    };
    this.tracks.addEventListener('pointerdown', (e) => {
      if (e.target.closest('.kf')) return;
      e.preventDefault();
      this.select(null);
      this.hooks.onScrub(at(e));
      const move = (m) => this.hooks.onScrub(at(m));
      const up = () => { window.removeEventListener('pointermove', move); window.removeEventListener('pointerup', up); };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
    });
  }

  select(ev) {
    this.selected = ev;
    for (const kind of LANES) for (const b of this.lanes[kind].children) b.classList.remove('selected');
    this.renderLanes();
    this.renderInspector();
  }

  changed(final) {
    this.renderLanes();
    this.renderInspector();
    this.hooks.onChange(this.events, final);
  }

  // A keyframe at the playhead with the live view's current value; an
  // existing one at the same frame is replaced.
  add(kind, { select = true, notify = true } = {}) {
    const anchor = this.anchorOf(this.frame);
    const base = Object.assign({ kind, anchor, easing: 'ease_in_out' }, this.hooks.valueFor(kind) || {});
    const same = this.events.findIndex((e) => e && e.kind === kind && this.frameOf(e.anchor) === this.frame);
    if (same >= 0) {
      base.easing = this.events[same].easing || base.easing;
      this.events[same] = base;
    } else {
      this.events.push(base);
    }
    if (select) this.selected = base;
    if (notify) this.changed(true);
    return base;
  }

  remove() {
    if (!this.selected) return false;
    this.events = this.events.filter((e) => e !== this.selected);
    this.selected = null;
    this.changed(true);
    return true;
  }

  renderInspector() {
    const ev = this.selected;
    if (!ev) {
      const c = this.camera;
      this.inspector.replaceChildren(
        h('span', { class: 'insp-title', text: t('tl.camera_now') }),
        c ? h('span', { class: 'insp-readout', text: t('tl.camera_values', { pitch: num(c.pitch, 1), bearing: num(c.bearing, 1), zoom: num(c.zoom, 2) }) }) : null,
        h('span', { class: 'insp-hint', text: t('tl.inspector_hint') }));
      return;
    }
    const fps = this.frames.fps || 30;
    const id = (k) => `kf-${k}`;
    const numInput = (key, value, step, onset, label) => {
      const el = h('input', { type: 'number', class: 'num', id: id(key), step, value: round(Number(value) || 0, 4), 'aria-label': label });
      el.addEventListener('change', () => { const v = Number(el.value); if (isFinite(v)) { onset(v); this.changed(true); } });
      return el;
    };
    const time = numInput('time', this.frameOf(ev.anchor) / fps, 1 / fps, (v) => { ev.anchor = this.anchorOf(Math.round(v * fps)); this.hooks.onScrub(this.frameOf(ev.anchor)); }, t('tl.time'));
    const parts = [h('span', { class: 'insp-title', text: t('tl.keyframe_of', { lane: t('lane.' + ev.kind) }) }),
      h('label', { for: id('time'), text: t('tl.time') }), time, h('span', { class: 'unit', text: 's' })];
    if (ev.kind === 'pitch' || ev.kind === 'bearing') {
      parts.push(h('label', { for: id('value'), text: t('tl.value') }), numInput('value', ev.value, 1, (v) => { ev.value = ev.kind === 'pitch' ? Math.max(0, Math.min(85, v)) : v; }, t('tl.value')), h('span', { class: 'unit', text: '°' }));
    } else if (ev.kind === 'zoom') {
      parts.push(h('label', { for: id('value'), text: t('tl.zoom') }), numInput('value', ev.value_absolute ?? ev.value, 0.1, (v) => { ev.value_absolute = Math.max(0, Math.min(22, v)); ev.value = ev.value_absolute; delete ev.value_offset; }, t('tl.zoom')));
    } else if (ev.kind === 'center') {
      const follow = h('input', { type: 'checkbox', id: id('follow'), checked: !Array.isArray(ev.value) });
      follow.addEventListener('change', () => {
        ev.value = follow.checked ? null : (this.hooks.valueFor('center') || {}).value || null;
        this.changed(true);
      });
      parts.push(follow, h('label', { for: id('follow'), text: t('tl.follow_track') }));
      if (Array.isArray(ev.value)) {
        parts.push(h('label', { for: id('lat'), text: t('tl.lat') }), numInput('lat', ev.value[1], 0.0001, (v) => { ev.value = [ev.value[0], Math.max(-85, Math.min(85, v))]; }, t('tl.lat')),
          h('label', { for: id('lon'), text: t('tl.lon') }), numInput('lon', ev.value[0], 0.0001, (v) => { ev.value = [Math.max(-180, Math.min(180, v)), ev.value[1]]; }, t('tl.lon')));
      }
    } else if (ev.kind === 'position') {
      const v = ev.value || { x: 0, y: 0 };
      parts.push(h('label', { for: id('x'), text: 'x' }), numInput('x', v.x, 1, (x) => { ev.value = { x: Math.max(-50, Math.min(50, x)), y: (ev.value || {}).y || 0 }; }, t('tl.pos_x')), h('span', { class: 'unit', text: '%' }),
        h('label', { for: id('y'), text: 'y' }), numInput('y', v.y, 1, (y) => { ev.value = { x: (ev.value || {}).x || 0, y: Math.max(-50, Math.min(50, y)) }; }, t('tl.pos_y')), h('span', { class: 'unit', text: '%' }));
    }
    if (ev.kind !== 'position') {
      const easing = h('select', { id: id('easing') }, EASINGS.map((e) => h('option', { value: e, text: t('easing.' + e) })));
      easing.value = ev.easing || 'linear';
      easing.addEventListener('change', () => { ev.easing = easing.value; this.changed(true); });
      parts.push(h('label', { for: id('easing'), text: t('tl.easing') }), easing);
    }
    parts.push(h('div', { class: 'spacer' }),
      h('button', { type: 'button', class: 'btn small', text: t('tl.from_view'), onclick: () => { Object.assign(ev, this.hooks.valueFor(ev.kind) || {}); this.changed(true); } }),
      h('button', { type: 'button', class: 'btn small danger', onclick: () => this.remove() }, icon('trash', 14), h('span', { text: t('tl.delete') })));
    this.inspector.replaceChildren(...parts);
  }
}
