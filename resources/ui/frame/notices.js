// The notices under the header: lines that stay until they are closed or
// what they say is over (an update, a track read with warnings, the offline
// map standing in for a free one).
import { h, icon } from './dom.js';
import { t, messageText } from './i18n.js';

export function notice(kind, id, ...content) {
  const notices = document.getElementById('notice-area');
  const old = document.getElementById(id);
  if (old) old.remove();
  const close = h('button', { type: 'button', class: 'icon-btn small', 'aria-label': t('common.close'), title: t('common.close'), onclick: () => el.remove() }, icon('close', 14));
  const el = h('div', { class: 'notice ' + kind, id, role: 'status' }, icon(kind === 'warn' ? 'warn' : 'check', 16), h('div', { class: 'notice-body' }, ...content), close);
  notices.appendChild(el);
  return el;
}

const MAP_NOTICE = 'map-notice';
// The reasons the user closed: each is told once.
const closedReasons = new Set();

// Why an answer's map is the offline map standing in for a free one, in
// the interface's language; '' when it is not.
export function mapNoticeText(r) {
  if (!r || (!r.map_notice && !r.map_notice_id)) return '';
  return messageText(r.map_notice_id, r.map_notice_args) ?? String(r.map_notice || '');
}

// Shows why the offline map stands in (one notice, whichever module asked);
// an answer that drew a map of the network takes it away.
export function showMapNotice(r, drewNetworkMap = false) {
  const text = mapNoticeText(r);
  const shown = document.getElementById(MAP_NOTICE);
  if (!text) {
    if (drewNetworkMap && shown) shown.remove();
    return;
  }
  const reason = JSON.stringify([r.map_notice_id || '', r.map_notice_args || r.map_notice || '']);
  if (closedReasons.has(reason)) return;
  if (shown && shown.dataset.reason === reason && shown.querySelector('.map-notice-text').textContent === text) return;
  const el = notice('warn', MAP_NOTICE, h('span', { class: 'map-notice-text', text }));
  el.dataset.reason = reason;
  el.querySelector('.icon-btn').addEventListener('click', () => closedReasons.add(reason));
}
