// Modal dialogs and small notices. One modal at a time; Escape and the
// close button dismiss it unless it is busy (a running install).
import { h, icon, clear } from './dom.js';
import { t } from './i18n.js';

let current = null;

export function closeModal(result) {
  if (!current || current.busy) return;
  const m = current;
  current = null;
  m.el.remove();
  if (m.lastFocus && m.lastFocus.focus) m.lastFocus.focus();
  m.resolve(result);
}

export function modalOpen() {
  return !!current;
}

// openModal({titleKey | title, body: Node, actions: [{labelKey, primary,
// danger, onClick -> value|false}], wide, className}) → promise of the
// value of the action that closed it (undefined when dismissed).
export function openModal(opts) {
  if (current) { current.busy = false; closeModal(); }
  return new Promise((resolve) => {
    const titleId = 'modal-title-' + Date.now();
    const closeBtn = h('button', { type: 'button', class: 'icon-btn modal-close', 'aria-label': t('common.close'), title: t('common.close'), onclick: () => closeModal() }, icon('close', 18));
    const footer = h('footer', { class: 'modal-actions' });
    const box = h('div', { class: 'modal' + (opts.wide ? ' wide' : '') + (opts.className ? ' ' + opts.className : ''), role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
      h('header', { class: 'modal-head' }, h('h2', { id: titleId, text: opts.title !== undefined ? opts.title : t(opts.titleKey) }), closeBtn),
      h('div', { class: 'modal-body' }, opts.body),
      footer);
    const overlay = h('div', { class: 'modal-overlay' }, box);
    overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) closeModal(); });
    const m = { el: overlay, resolve, busy: false, lastFocus: document.activeElement, footer, closeBtn };
    const setActions = (actions) => {
      clear(footer);
      for (const a of actions || []) {
        const b = h('button', { type: 'button', class: 'btn' + (a.primary ? ' primary' : '') + (a.danger ? ' danger' : ''), text: a.label !== undefined ? a.label : t(a.labelKey) });
        b.addEventListener('click', async () => {
          const v = a.onClick ? await a.onClick() : a.value;
          if (v !== false) { m.busy = false; closeModal(v); }
        });
        footer.appendChild(b);
      }
      footer.hidden = !footer.children.length;
    };
    m.setActions = setActions;
    m.setBusy = (busy) => { m.busy = busy; closeBtn.disabled = busy; for (const b of footer.querySelectorAll('button')) b.disabled = busy; };
    setActions(opts.actions);
    current = m;
    document.getElementById('modal-root').appendChild(overlay);
    const focusable = box.querySelector('[autofocus], input, select, textarea, .btn.primary, button');
    if (focusable) setTimeout(() => focusable.focus(), 0);
    if (opts.onOpen) opts.onOpen(m);
  });
}

export function currentModal() {
  return current;
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && current) { e.preventDefault(); closeModal(); }
});

// A text prompt: resolves the entered text, or null.
export async function promptText({ titleKey, labelKey, value = '', okKey = 'common.ok' }) {
  const input = h('input', { type: 'text', id: 'prompt-input', value, autofocus: true });
  const body = h('div', { class: 'form' }, h('label', { for: 'prompt-input', class: 'ctl-label', text: t(labelKey) }), input);
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); input.closest('.modal').querySelector('.btn.primary').click(); } });
  const r = await openModal({
    titleKey, body,
    actions: [{ labelKey: 'common.cancel', value: null }, { labelKey: okKey, primary: true, onClick: () => input.value.trim() }],
  });
  return typeof r === 'string' ? r : null;
}

export async function confirmAction({ titleKey, text, okKey = 'common.ok', danger = false }) {
  const r = await openModal({
    titleKey, body: h('p', { class: 'modal-text', text }),
    actions: [{ labelKey: 'common.cancel', value: false }, { labelKey: okKey, primary: !danger, danger, onClick: () => true }],
  });
  return r === true;
}

// Short notices in the corner.
// Toasts sit at the foot of the shown module's stage (the preview or the
// map), which holds no control: never over the side panel's buttons, the
// timeline or the render bar.
function placeToasts(root) {
  const stage = [...document.querySelectorAll('.module:not([hidden]) :is(.stage-wrap, .tool-stage)')]
    .map((el) => el.getBoundingClientRect()).find((r) => r.width > 0 && r.height > 0);
  if (!stage) { root.removeAttribute('style'); return; }
  Object.assign(root.style, {
    left: `${Math.round(stage.left + 12)}px`, right: `${Math.round(window.innerWidth - stage.right + 12)}px`,
    bottom: `${Math.round(window.innerHeight - stage.bottom + 12)}px`,
  });
}

export function toast(text, kind = 'info', ms = 4200) {
  const el = h('div', { class: 'toast ' + kind, role: kind === 'error' ? 'alert' : 'status' }, h('span', { text }));
  const root = document.getElementById('toasts');
  placeToasts(root);
  root.appendChild(el);
  setTimeout(() => { el.classList.add('gone'); setTimeout(() => el.remove(), 400); }, ms);
  return el;
}
