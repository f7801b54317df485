// Drop-down menus of the top bar (the project menu, the page menu): one open
// at a time, under its button, closed by a click elsewhere or Escape,
// walked with the arrow keys.
import { h } from './dom.js';

let open = null;

export function closeMenu() {
  if (!open) return;
  open.menu.remove();
  document.removeEventListener('mousedown', outside, true);
  open = null;
}

function outside(e) {
  if (open && !open.menu.contains(e.target) && !open.anchor.contains(e.target)) closeMenu();
}

export function menuOpen(anchor) {
  return !!open && (!anchor || open.anchor === anchor);
}

// A menu entry; the menu closes before `run` runs.
export function menuItem(text, run, opts = {}) {
  return h('button', {
    type: 'button', role: 'menuitem', class: 'menu-item' + (opts.danger ? ' danger' : ''), disabled: opts.disabled,
    dataset: opts.dataset, onclick: async () => { closeMenu(); await run(); },
  }, h('span', { text }));
}

export function menuSeparator() {
  return h('div', { class: 'menu-sep' });
}

// Shows `menu` (a .menu element) under `anchor`, right-aligned with it.
export function showMenu(anchor, menu) {
  closeMenu();
  const r = anchor.getBoundingClientRect();
  menu.style.top = Math.round(r.bottom + 6) + 'px';
  menu.style.right = Math.round(window.innerWidth - r.right) + 'px';
  // A short window keeps the whole menu reachable.
  menu.style.maxHeight = Math.max(120, window.innerHeight - r.bottom - 16) + 'px';
  document.getElementById('app').appendChild(menu);
  open = { menu, anchor };
  document.addEventListener('mousedown', outside, true);
  const first = menu.querySelector('.menu-item.active') || menu.querySelector('.menu-item:not([disabled])');
  if (first) first.focus();
  menu.addEventListener('keydown', (e) => {
    const items = [...menu.querySelectorAll('.menu-item:not([disabled])')];
    const i = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown') { e.preventDefault(); items[(i + 1) % items.length].focus(); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
    else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeMenu(); anchor.focus(); }
  });
}
