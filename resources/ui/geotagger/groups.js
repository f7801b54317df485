// The geotagger's cameras: the photos grouped by camera, each group with
// its own clock offset and time zone (the values above are the defaults of
// every group), and the reference photos placed by hand that set a group's
// offset and, from two on, the drift of its clock.
import { h, icon } from '../frame/dom.js';
import { t } from '../frame/i18n.js';
import { num } from '../frame/format.js';
import { parseOffset, formatOffset } from './offset.js';

// A group's key in the page's maps: the camera label, '' for none.
export const groupKey = (camera) => (camera === null || camera === undefined ? '' : String(camera));

export function cameraName(camera) {
  return camera === null || camera === undefined ? t('gt.unknown_camera') : String(camera);
}

export function tzLabel(min) {
  const a = Math.abs(Math.round(min));
  return `UTC${min < 0 ? '−' : '+'}${String(Math.floor(a / 60)).padStart(2, '0')}:${String(a % 60).padStart(2, '0')}`;
}

function seconds(v, digits = 1) {
  return `${v > 0 ? '+' : v < 0 ? '−' : '±'}${num(Math.abs(v), digits)} s`;
}

// The drift as a user reads a clock: it gains (runs fast) when the offset
// that corrects it shrinks day by day.
export function driftText(driftPerDay) {
  const s = num(Math.abs(driftPerDay), 1);
  if (Math.abs(driftPerDay) < 0.05) return t('gt.drift_none');
  return driftPerDay < 0 ? t('gt.drift_fast', { s }) : t('gt.drift_slow', { s });
}

// opts: {onChange(camera, {offset_seconds, tz_offset_minutes}), onRemoveReference(path),
// onSelect(path)}. update(groups, own) draws the groups of the bridge with
// the page's own values (key → {offset_seconds, tz_offset_minutes}).
export function createGroupPanel(opts) {
  const open = new Set();  // keys of groups whose editor is shown
  const list = h('ul', { class: 'gt-groups', id: 'gt-groups', 'aria-label': t('gt.groups_title') });
  const empty = h('p', { class: 'muted small', text: t('gt.groups_empty') });
  const el = h('section', { class: 'tool-group', id: 'gt-groups-box' },
    h('h3', { text: t('gt.groups_title') }), list, empty,
    h('div', { class: 'ctl-hint', text: t('gt.groups_hint') }));

  function editor(g, own) {
    const key = groupKey(g.camera);
    const byRefs = g.references.length > 0;
    const offset = h('input', { type: 'text', class: 'num wide gt-group-offset', spellcheck: 'false', 'aria-label': t('gt.offset'), disabled: byRefs });
    offset.value = formatOffset(byRefs ? g.correction.offset_seconds : own.offset_seconds ?? g.correction.offset_seconds);
    offset.addEventListener('change', () => {
      const v = parseOffset(offset.value);
      if (v === null) { offset.value = formatOffset(g.correction.offset_seconds); offset.setCustomValidity(t('gt.offset_invalid')); offset.reportValidity(); return; }
      offset.setCustomValidity('');
      opts.onChange(g.camera, Object.assign({}, own, { offset_seconds: v }));
    });
    const tz = h('select', { class: 'gt-group-tz', 'aria-label': t('gt.tz') });
    const zone = Math.round((own.tz_offset_minutes ?? g.correction.tz_offset_minutes) / 30) * 30;
    for (let m = -720; m <= 840; m += 30) tz.appendChild(h('option', { value: String(m), text: tzLabel(m), selected: m === zone }));
    tz.addEventListener('change', () => opts.onChange(g.camera, Object.assign({}, own, { tz_offset_minutes: Number(tz.value) })));
    const reset = h('button', { type: 'button', class: 'link-btn small gt-group-reset', text: t('gt.group_reset'),
      hidden: own.offset_seconds === null && own.tz_offset_minutes === null,
      onclick: () => opts.onChange(g.camera, { offset_seconds: null, tz_offset_minutes: null }) });
    const refs = g.references.map((r) => h('li', { class: 'gt-ref', dataset: { path: r.path } },
      h('button', { type: 'button', class: 'link-btn small gt-ref-name', text: r.name, title: r.path, onclick: () => opts.onSelect(r.path) }),
      h('span', { class: 'gt-ref-res', title: t('gt.residual_hint'), text: r.residual_s === null ? '–' : seconds(r.residual_s) }),
      h('button', { type: 'button', class: 'icon-btn small gt-ref-remove', title: t('gt.ref_remove'), 'aria-label': t('gt.ref_remove'),
        onclick: () => opts.onRemoveReference(r.path) }, icon('close', 12))));
    return h('div', { class: 'gt-group-edit', dataset: { key } },
      h('div', { class: 'row' }, offset, tz),
      byRefs ? h('div', { class: 'ctl-hint', text: t('gt.offset_by_refs') }) : null,
      reset,
      refs.length ? h('ul', { class: 'gt-refs' }, refs) : h('div', { class: 'ctl-hint', text: t('gt.refs_none') }));
  }

  function summary(g) {
    const c = g.correction;
    const parts = [formatOffset(c.offset_seconds), tzLabel(c.tz_offset_minutes)];
    const lines = [h('div', { class: 'gt-group-clock', text: parts.join(' · ') })];
    if (g.references.length > 1) lines.push(h('div', { class: 'gt-group-drift', text: `${driftText(c.drift_s_per_day)} · ${t('gt.group_refs', { n: g.references.length })}` }));
    else if (g.references.length === 1) lines.push(h('div', { class: 'gt-group-drift', text: t('gt.offset_from', { name: g.references[0].name, offset: g.references[0].human || '' }) }));
    if (g.fit_error) lines.push(h('div', { class: 'gt-group-error', text: g.fit_error }));
    return lines;
  }

  function update(groups, own) {
    empty.hidden = groups.length > 0;
    list.replaceChildren(...groups.map((g) => {
      const key = groupKey(g.camera);
      const mine = own.get(key) || { offset_seconds: null, tz_offset_minutes: null };
      const isOwn = mine.offset_seconds !== null || mine.tz_offset_minutes !== null || g.references.length > 0;
      const shown = open.has(key);
      const toggle = h('button', { type: 'button', class: 'gt-group-head', 'aria-expanded': shown ? 'true' : 'false',
        onclick: () => { if (open.has(key)) open.delete(key); else open.add(key); update(groups, own); } },
      h('span', { class: 'gt-group-name', text: cameraName(g.camera) }),
      h('span', { class: 'gt-group-count', text: g.count === 1 ? t('gt.group_count_one') : t('gt.group_count', { n: g.count }) }),
      icon(shown ? 'up' : 'down', 14));
      return h('li', { class: 'gt-group' + (isOwn ? ' own' : ''), dataset: { key } },
        toggle, ...summary(g), shown ? editor(g, mine) : null);
    }));
  }

  return {
    el,
    update,
    // Shows a group's editor (after a reference was placed for it).
    reveal(camera) { open.add(groupKey(camera)); },
  };
}
