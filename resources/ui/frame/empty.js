// What a module's stage shows before any track is open: the ways to open
// one, and the three steps from a track to a video.
import { h, icon } from './dom.js';
import { t } from './i18n.js';
import { state, on } from './store.js';
import { pickGpx, loadTrack, samples, lastTrackPath } from './track.js';
import { baseName } from './format.js';

export function emptyState(kindKey) {
  const last = h('div', { class: 'empty-last' });
  const sampleBtn = h('button', { type: 'button', class: 'btn', id: 'btn-sample' }, h('span', { text: t('empty.sample') }));
  sampleBtn.addEventListener('click', async () => {
    const list = await samples();
    if (list.length) loadTrack(list[0].path);
  });
  const el = h('div', { class: 'empty-state' },
    h('div', { class: 'empty-card' },
      h('h2', { text: t('empty.title') }),
      h('p', { class: 'muted', text: t(kindKey) }),
      h('div', { class: 'empty-actions' },
        h('button', { type: 'button', class: 'btn primary', onclick: () => pickGpx() }, icon('file', 16), h('span', { text: t('track.open') })),
        sampleBtn),
      last,
      h('p', { class: 'drop-hint', text: t('empty.drop') }),
      h('ol', { class: 'empty-steps' },
        h('li', {}, h('strong', { text: t('empty.step1_title') }), h('span', { text: t('empty.step1') })),
        h('li', {}, h('strong', { text: t('empty.step2_title') }), h('span', { text: t('empty.step2') })),
        h('li', {}, h('strong', { text: t('empty.step3_title') }), h('span', { text: t('empty.step3') })))));
  const showLast = async () => {
    const p = await lastTrackPath();
    last.replaceChildren(p ? h('button', { type: 'button', class: 'link-btn', title: p, onclick: () => loadTrack(p) }, h('span', { text: t('empty.last', { name: baseName(p) }) })) : '');
  };
  showLast();
  const off = on('track-loading', (path) => el.classList.toggle('busy', !!path));
  el.dispose = off;
  return el;
}
