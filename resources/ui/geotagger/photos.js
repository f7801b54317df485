// The geotagger's photo list: previews as they arrive, capture time, the
// kind badges and where each photo stands (placed, by hand, outside the
// track's time, already located). Photos outside the track's time are
// listed apart, below the others.
import { h } from '../frame/dom.js';
import { t } from '../frame/i18n.js';
import { num } from '../frame/format.js';

// "2024-06-01T10:15:00" → "01.06.2024 10:15:00" style in the page's language.
export function shownTime(iso) {
  if (!iso) return t('gt.no_time');
  const m = String(iso).match(/^(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)/);
  if (!m) return String(iso);
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  return new Intl.DateTimeFormat(document.documentElement.lang || 'en', {
    timeZone: 'UTC', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  }).format(d);
}

function delta(seconds) {
  const s = Math.abs(Math.round(seconds));
  if (s < 90) return `${num(s)} s`;
  if (s < 5400) return `${num(Math.round(s / 60))} min`;
  return `${num(s / 3600, 1)} h`;
}

// Where a photo stands: 'manual', 'placed', 'outside', 'existing', 'none'.
export function standing(photo, match) {
  if (match && match.manual) return 'manual';
  if (match && match.lat !== null && match.lat !== undefined && match.in_range) return 'placed';
  if (match && match.matched_time_utc && !match.in_range) return 'outside';
  if (photo.existing_gps) return 'existing';
  return 'none';
}

function badges(photo) {
  const out = [];
  if (photo.is_raw) out.push(h('span', { class: 'badge', text: 'RAW' }));
  if (photo.is_video) out.push(h('span', { class: 'badge video', text: t('gt.badge_video') }));
  if (photo.tz_known) out.push(h('span', { class: 'badge tz', title: t('gt.badge_tz_hint'), text: t('gt.badge_tz') }));
  if (photo.existing_gps) out.push(h('span', { class: 'badge gps', title: t('gt.badge_gps_hint'), text: 'GPS' }));
  return out;
}

function statusLine(photo, match) {
  const s = standing(photo, match);
  if (s === 'manual') return h('span', { class: 'pstat manual', text: t('gt.status_manual') });
  if (s === 'placed') return h('span', { class: 'pstat ok', text: t('gt.status_placed', { delta: delta(match.time_delta_s || 0) }) });
  if (s === 'outside') return h('span', { class: 'pstat warn', text: t('gt.status_outside') });
  if (s === 'existing') return h('span', { class: 'pstat', text: t('gt.status_existing') });
  if (!photo.photo_time) return h('span', { class: 'pstat', text: photo.thumb || photo.read ? t('gt.status_no_time') : t('gt.status_reading') });
  return h('span', { class: 'pstat', text: t('gt.status_waiting') });
}

// list: the container; photos: records; matches: path → match; selected:
// path; onSelect(path); onRemove(path).
export function renderPhotoList(list, { photos, matches, selected, onSelect, onRemove }) {
  const inside = [];
  const outside = [];
  for (const p of photos) (standing(p, matches.get(p.path)) === 'outside' ? outside : inside).push(p);
  const item = (p) => {
    const m = matches.get(p.path);
    const thumb = p.thumb
      ? h('img', { class: 'pthumb', src: p.thumb, alt: '' })
      : h('div', { class: 'pthumb placeholder' + (p.read ? '' : ' pending') });
    const at = m && m.lat !== null && m.lat !== undefined ? { lat: String(m.lat), lon: String(m.lon) } : {};
    const row = h('li', {
      class: 'photo-item ' + standing(p, m) + (p.path === selected ? ' selected' : ''), role: 'option',
      'aria-selected': p.path === selected ? 'true' : 'false', tabindex: '0', title: p.path, dataset: Object.assign({ path: p.path }, at),
    },
    thumb,
    h('div', { class: 'pbody' },
      h('div', { class: 'pname', text: p.name }),
      h('div', { class: 'ptime', text: shownTime(p.photo_time) }),
      h('div', { class: 'pline' }, badges(p), statusLine(p, m))),
    h('button', { type: 'button', class: 'icon-btn small premove', title: t('gt.remove'), 'aria-label': t('gt.remove'), text: '×' }));
    row.addEventListener('click', (e) => {
      if (e.target.closest('.premove')) { onRemove(p.path); return; }
      onSelect(p.path);
    });
    row.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); onSelect(p.path); } });
    return row;
  };
  const rows = inside.map(item);
  if (outside.length) rows.push(h('li', { class: 'photo-sep', role: 'presentation', text: t('gt.outside_title', { n: outside.length }) }), ...outside.map(item));
  list.replaceChildren(...rows);
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', t('gt.photos'));
}
