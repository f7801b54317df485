// The geotagger's video overlays: one transparent overlay per video clip of
// the list, the track at the clip's real time with its camera's clock.
import { h, icon } from '../frame/dom.js';
import { t, errorText, messageText } from '../frame/i18n.js';
import { call } from '../frame/bridge.js';
import { toast, confirmAction } from '../frame/modal.js';
import { revealPath } from '../frame/job.js';

const POLL_MS = 500;

// opts: {clips() → paths of the listed videos, hasTrack() → bool}.
export function createOverlayTool(opts) {
  const status = h('div', { class: 'ctl-hint', id: 'gt-overlay-status', role: 'status' });
  const button = h('button', { type: 'button', class: 'btn small', id: 'gt-overlays', disabled: true, onclick: () => start() },
    icon('film', 14), h('span', { text: t('gt.overlays') }));
  const el = h('section', { class: 'tool-group', id: 'gt-overlay-box' },
    h('h3', { text: t('gt.overlays_title') }), button, status,
    h('div', { class: 'ctl-hint', text: t('gt.overlays_hint') }));
  let running = false;

  function update() {
    const n = opts.clips().length;
    button.disabled = running || !n || !opts.hasTrack();
    if (!running) status.textContent = n ? t(n === 1 ? 'gt.overlays_one' : 'gt.overlays_n', { n }) : t('gt.overlays_none');
  }

  async function start(confirmLong = false) {
    const clips = opts.clips();
    if (!clips.length) return;
    const r = await call('overlay_start_render', { clips, confirm_long: confirmLong });
    if (!r || !r.ok) {
      if (r && r.needs_confirm && !confirmLong) {
        if (await confirmAction({ titleKey: 'gt.overlays_title', text: errorText(r), okKey: 'gt.overlays' })) start(true);
        return;
      }
      toast(errorText(r, t('common.error')), 'error', 9000);
      return;
    }
    running = true;
    update();
    for (;;) {
      await new Promise((res) => setTimeout(res, POLL_MS));
      const st = await call('overlay_status');
      if (!st) continue;
      status.textContent = st.status || '';
      if (st.running) continue;
      running = false;
      if (st.error) toast(messageText(st.error_id, st.error_args) ?? st.error.split('\n')[0], 'error', 9000);
      else if (!st.cancelled) {
        const note = toast(t('gt.overlays_done', { n: r.outputs.length }), 'ok', 8000);
        note.appendChild(h('button', { type: 'button', class: 'link-btn small', text: t('job.reveal'), onclick: () => revealPath(r.outputs[0]) }));
      }
      update();
      return;
    }
  }

  return { el, update };
}
