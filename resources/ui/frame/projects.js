// The project menu of the open track: switch, create, duplicate, rename and
// delete projects; save or reset the user's own defaults.
import { h, icon } from './dom.js';
import { t, errorText } from './i18n.js';
import { state, projects, sessionsAvailable } from './store.js';
import { promptText, confirmAction, toast } from './modal.js';
import { showMenu as popup, closeMenu, menuOpen, menuItem, menuSeparator } from './menu.js';

function item(labelKey, run, opts = {}) {
  return menuItem(opts.label !== undefined ? opts.label : t(labelKey), run, opts);
}

async function defaultsActions() {
  const info = await projects.defaultsInfo();
  const has = !!(info && info.ok && info.has_custom);
  return [
    item('project.save_defaults', async () => {
      if (!(await confirmAction({ titleKey: 'project.save_defaults', text: t('project.save_defaults_text') }))) return;
      const r = await projects.saveDefaults();
      if (r && r.ok) toast(t('project.defaults_saved'), 'ok');
      else toast(errorText(r, t('common.error')), 'error');
    }),
    item('project.reset_defaults', async () => {
      if (!(await confirmAction({ titleKey: 'project.reset_defaults', text: t('project.reset_defaults_text'), danger: true }))) return;
      const r = await projects.resetDefaults();
      if (r && r.ok) toast(t(r.had_custom ? 'project.defaults_reset' : 'project.defaults_none'), 'ok');
      else toast(errorText(r, t('common.error')), 'error');
    }, { disabled: !has }),
  ];
}

async function showMenu(anchor) {
  closeMenu();
  const current = state.project;
  const list = h('div', { class: 'menu-section', role: 'group', 'aria-label': t('project.list') },
    state.projects.map((p) => h('button', {
      type: 'button', role: 'menuitemradio', class: 'menu-item project-item' + (p.is_active ? ' active' : ''),
      'aria-checked': p.is_active ? 'true' : 'false', dataset: { projectId: p.id },
      onclick: async () => { closeMenu(); if (!p.is_active) await projects.switchTo(p.id); },
    }, h('span', { class: 'check' }, p.is_active ? icon('check', 14) : null), h('span', { text: p.name || '?' }))));
  const menu = h('div', { class: 'menu', role: 'menu' },
    list,
    menuSeparator(),
    item('project.new', async () => {
      const name = await promptText({ titleKey: 'project.new', labelKey: 'project.name', value: t('project.default_new_name', { n: state.projects.length + 1 }) });
      if (name !== null) await projects.create(name);
    }),
    item('project.duplicate', async () => {
      const name = await promptText({ titleKey: 'project.duplicate', labelKey: 'project.name', value: t('project.copy_of', { name: current ? current.name : '' }) });
      if (name !== null) await projects.duplicate(name);
    }, { disabled: !current }),
    item('project.rename', async () => {
      const name = await promptText({ titleKey: 'project.rename', labelKey: 'project.name', value: current ? current.name : '' });
      if (name !== null && current) await projects.rename(current.id, name);
    }, { disabled: !current }),
    item('project.delete', async () => {
      if (!current) return;
      const ok = await confirmAction({ titleKey: 'project.delete', text: t('project.delete_text', { name: current.name }), okKey: 'project.delete_ok', danger: true });
      if (ok) await projects.remove(current.id);
    }, { disabled: !current, danger: true }),
    menuSeparator(),
    ...(await defaultsActions()));
  popup(anchor, menu);
}

export function renderProjectMenu(el) {
  closeMenu();
  if (!state.track || !sessionsAvailable() || !state.project) {
    el.replaceChildren();
    el.hidden = true;
    return;
  }
  el.hidden = false;
  const btn = h('button', { type: 'button', class: 'btn small project-btn', 'aria-haspopup': 'menu', title: t('project.menu') },
    h('span', { class: 'project-label', text: t('project.label') }),
    h('span', { class: 'project-name', id: 'project-name', text: state.project.name || '?' }),
    icon('chevron', 14));
  btn.addEventListener('click', () => (menuOpen(btn) ? closeMenu() : showMenu(btn)));
  el.replaceChildren(btn);
}
