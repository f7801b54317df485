// Settings panels built from a description of each setting: collapsible
// groups of labelled controls. A module describes its settings once; the
// panel shows the current values, reports every change and re-reads all
// values when the project changes.
//
// Control kinds: range, number, select, toggle, color, text, fields (an
// ordered choice of overlay fields), size (width × height with presets),
// percent (a 0..1 value shown in per cent).
import { h, icon } from './dom.js';
import { t } from './i18n.js';
import { num } from './format.js';

let uid = 0;
const nextId = (key) => `ctl-${key}-${++uid}`;

function optionLabel(o) {
  return o.label !== undefined ? o.label : t(o.labelKey);
}

function rangeControl(item, ctx) {
  const id = nextId(item.key);
  const digits = item.digits ?? (item.step && item.step < 1 ? String(item.step).split('.')[1].length : 0);
  const scale = item.kind === 'percent' ? 100 : 1;
  const input = h('input', { type: 'range', id, min: item.min * scale, max: item.max * scale, step: (item.step || 1) * scale });
  const out = h('input', {
    type: 'number', class: 'range-value', min: item.min * scale, max: item.max * scale, step: (item.step || 1) * scale,
    'aria-label': t(item.labelKey),
  });
  const unit = item.unit ? h('span', { class: 'unit', text: item.kind === 'percent' ? '%' : item.unit }) : (item.kind === 'percent' ? h('span', { class: 'unit', text: '%' }) : null);
  const show = (v) => {
    const shown = Number(v) * scale;
    input.value = shown;
    out.value = isFinite(shown) ? Number(shown.toFixed(Math.max(0, digits - (scale === 100 ? 2 : 0)))) : '';
  };
  const commit = (raw, final) => {
    let v = Number(raw) / scale;
    if (!isFinite(v)) return;
    if (item.clamp !== false) v = Math.min(item.max, Math.max(item.min, v));
    if (item.integer) v = Math.round(v);
    show(v);
    ctx.set(item.key, v, final);
  };
  input.addEventListener('input', () => commit(input.value, false));
  input.addEventListener('change', () => commit(input.value, true));
  out.addEventListener('change', () => commit(out.value, true));
  return { el: h('div', { class: 'ctl-range' }, input, h('span', { class: 'range-box' }, out, unit)), id, show };
}

function numberControl(item, ctx) {
  const id = nextId(item.key);
  const input = h('input', { type: 'number', id, min: item.min, max: item.max, step: item.step || 1, class: 'num' });
  const show = (v) => { input.value = v ?? ''; };
  input.addEventListener('change', () => {
    let v = Number(input.value);
    if (!isFinite(v)) { show(ctx.get(item.key)); return; }
    if (item.min !== undefined) v = Math.max(item.min, v);
    if (item.max !== undefined) v = Math.min(item.max, v);
    if (item.integer !== false) v = Math.round(v);
    show(v);
    ctx.set(item.key, v, true);
  });
  const unit = item.unit ? h('span', { class: 'unit', text: item.unit }) : null;
  return { el: h('div', { class: 'ctl-number' }, input, unit), id, show };
}

function selectControl(item, ctx) {
  const id = nextId(item.key);
  const select = h('select', { id });
  const fill = () => {
    const opts = typeof item.options === 'function' ? item.options(ctx) : item.options;
    select.replaceChildren(...opts.map((o) => h('option', { value: String(o.value), text: optionLabel(o), disabled: o.disabled })));
  };
  fill();
  const show = (v) => {
    if (item.dynamic) fill();
    select.value = String(v);
  };
  select.addEventListener('change', () => {
    const opts = typeof item.options === 'function' ? item.options(ctx) : item.options;
    const o = opts.find((x) => String(x.value) === select.value);
    ctx.set(item.key, o ? o.value : select.value, true);
  });
  return { el: select, id, show };
}

function toggleControl(item, ctx) {
  const id = nextId(item.key);
  const input = h('input', { type: 'checkbox', id, role: 'switch' });
  const show = (v) => { input.checked = !!v; };
  input.addEventListener('change', () => ctx.set(item.key, input.checked, true));
  return { el: h('span', { class: 'switch' }, input, h('span', { class: 'switch-track', 'aria-hidden': 'true' })), id, show };
}

function colorControl(item, ctx) {
  const id = nextId(item.key);
  const input = h('input', { type: 'color', id });
  const text = h('input', { type: 'text', class: 'hex', maxlength: 7, spellcheck: 'false', 'aria-label': t(item.labelKey) });
  const show = (v) => {
    const c = /^#[0-9a-fA-F]{6}$/.test(v || '') ? v : (/^#[0-9a-fA-F]{3}$/.test(v || '') ? '#' + v.slice(1).split('').map((c) => c + c).join('') : '#000000');
    input.value = c.toLowerCase();
    text.value = v || '';
  };
  input.addEventListener('input', () => { text.value = input.value; ctx.set(item.key, input.value, false); });
  input.addEventListener('change', () => ctx.set(item.key, input.value, true));
  text.addEventListener('change', () => {
    const v = text.value.trim();
    if (/^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(v)) { show(v); ctx.set(item.key, v.toLowerCase(), true); }
    else show(ctx.get(item.key));
  });
  return { el: h('div', { class: 'ctl-color' }, input, text), id, show };
}

function textControl(item, ctx) {
  const id = nextId(item.key);
  const input = h('input', { type: 'text', id, placeholder: item.placeholderKey ? t(item.placeholderKey) : '' });
  const show = (v) => { input.value = v ?? ''; };
  input.addEventListener('change', () => ctx.set(item.key, input.value.trim(), true));
  return { el: input, id, show };
}

// An ordered selection: checked fields first in their order, the rest after.
function fieldsControl(item, ctx) {
  const id = nextId(item.key);
  const list = h('div', { class: 'fields-list', id, role: 'group' });
  let current = [];
  const options = () => (typeof item.options === 'function' ? item.options(ctx) : item.options);
  const save = () => ctx.set(item.key, current.slice(), true);
  const render = () => {
    const all = options();
    const known = new Set(all.map((o) => o.value));
    const rest = all.filter((o) => !current.includes(o.value));
    const rows = [...current.filter((v) => known.has(v)).map((v) => all.find((o) => o.value === v)), ...rest];
    list.replaceChildren(...rows.map((o) => {
      const on = current.includes(o.value);
      const cid = nextId(item.key + '-' + o.value);
      const box = h('input', { type: 'checkbox', id: cid, checked: on });
      box.addEventListener('change', () => {
        current = box.checked ? [...current, o.value] : current.filter((v) => v !== o.value);
        render();
        save();
      });
      const pos = current.indexOf(o.value);
      const move = (d) => {
        const j = pos + d;
        if (pos < 0 || j < 0 || j >= current.length) return;
        [current[pos], current[j]] = [current[j], current[pos]];
        render();
        save();
      };
      return h('div', { class: 'field-row' + (on ? ' on' : '') + (o.unavailable ? ' unavailable' : '') },
        box, h('label', { for: cid, text: optionLabel(o) }),
        on ? h('span', { class: 'field-move' },
          h('button', { type: 'button', class: 'mini', disabled: pos === 0, title: t('ctl.move_up'), 'aria-label': t('ctl.move_up'), onclick: () => move(-1) }, '↑'),
          h('button', { type: 'button', class: 'mini', disabled: pos === current.length - 1, title: t('ctl.move_down'), 'aria-label': t('ctl.move_down'), onclick: () => move(1) }, '↓')) : null);
    }));
  };
  const show = (v) => { current = Array.isArray(v) ? v.slice() : []; render(); };
  return { el: list, id, show, wide: true };
}

// Width and height with presets; changes both keys together.
function sizeControl(item, ctx) {
  const id = nextId('size');
  const select = h('select', { id });
  const presets = item.presets;
  select.replaceChildren(
    ...presets.map((p) => h('option', { value: `${p.w}x${p.h}`, text: `${p.w} × ${p.h}${p.labelKey ? ' · ' + t(p.labelKey) : ''}` })),
    h('option', { value: 'custom', text: t('ctl.size_custom') }));
  const w = h('input', { type: 'number', class: 'num', min: 16, max: 7680, step: 2, 'aria-label': t('ctl.width') });
  const hh = h('input', { type: 'number', class: 'num', min: 16, max: 4320, step: 2, 'aria-label': t('ctl.height') });
  const custom = h('div', { class: 'size-custom' }, w, h('span', { class: 'times', text: '×' }), hh, h('span', { class: 'unit', text: 'px' }));
  const show = () => {
    const cw = ctx.get(item.widthKey), ch = ctx.get(item.heightKey);
    w.value = cw; hh.value = ch;
    const key = `${cw}x${ch}`;
    const known = presets.some((p) => `${p.w}x${p.h}` === key);
    select.value = known ? key : 'custom';
  };
  select.addEventListener('change', () => {
    if (select.value === 'custom') { w.focus(); return; }
    const [sw, sh] = select.value.split('x').map(Number);
    ctx.setMany({ [item.widthKey]: sw, [item.heightKey]: sh });
    show();
  });
  const commit = () => {
    const nw = Math.round(Number(w.value)), nh = Math.round(Number(hh.value));
    if (!(nw >= 16 && nh >= 16)) { show(); return; }
    ctx.setMany({ [item.widthKey]: Math.min(7680, nw), [item.heightKey]: Math.min(4320, nh) });
    show();
  };
  w.addEventListener('change', commit);
  hh.addEventListener('change', commit);
  return { el: h('div', { class: 'ctl-size' }, select, custom), id, show, wide: true, keys: [item.widthKey, item.heightKey] };
}

const KINDS = {
  range: rangeControl, percent: rangeControl, number: numberControl, select: selectControl,
  toggle: toggleControl, color: colorControl, text: textControl, fields: fieldsControl, size: sizeControl,
};

// groups: [{id, titleKey, items: [item...]}], item: {key, kind, labelKey,
// hintKey?, when?(get) -> bool}. ctx: {get(key), set(key, value, final),
// setMany(patch), isOpen(groupId), setOpen(groupId, open)}.
export function buildPanel(groups, ctx) {
  const controls = [];
  const sections = [];
  const root = h('div', { class: 'panel-groups' });
  for (const g of groups) {
    const bodyId = nextId('group-' + g.id);
    const body = h('div', { class: 'group-body', id: bodyId });
    const head = h('button', { type: 'button', class: 'group-head', 'aria-controls': bodyId },
      h('span', { class: 'group-title', text: t(g.titleKey) }), icon('chevron', 16));
    const section = h('section', { class: 'group', dataset: { group: g.id } }, head, body);
    const setOpen = (open) => {
      section.classList.toggle('open', open);
      head.setAttribute('aria-expanded', open ? 'true' : 'false');
    };
    head.addEventListener('click', () => {
      const open = !section.classList.contains('open');
      setOpen(open);
      ctx.setOpen && ctx.setOpen(g.id, open);
    });
    setOpen(ctx.isOpen ? ctx.isOpen(g.id, g.open) : !!g.open);
    for (const item of g.items) {
      if (item.kind === 'note') {
        const note = h('p', { class: 'group-note', text: t(item.labelKey) });
        controls.push({ item, row: note, show() {} });
        body.appendChild(note);
        continue;
      }
      if (item.kind === 'action') {
        const btn = h('button', { type: 'button', class: 'btn small', text: t(item.labelKey), onclick: () => item.run(ctx) });
        const row = h('div', { class: 'ctl-row action' }, btn);
        controls.push({ item, row, show() {} });
        body.appendChild(row);
        continue;
      }
      // A setting kept elsewhere (a global one shown in a module) brings
      // its own reader and writer.
      const ictx = item.read ? Object.assign({}, ctx, { get: () => item.read(), set: (k, v, final) => item.write(v, final) }) : ctx;
      const c = KINDS[item.kind](item, ictx);
      const label = h('label', { class: 'ctl-label', for: c.id, text: t(item.labelKey) });
      const row = h('div', { class: 'ctl-row' + (c.wide ? ' wide' : '') + ' kind-' + item.kind, dataset: { key: item.key || '' } }, label, c.el);
      if (item.hintKey) row.appendChild(h('p', { class: 'ctl-hint', text: t(item.hintKey) }));
      body.appendChild(row);
      controls.push({ item, row, show: c.show, get: ictx.get });
    }
    sections.push(section);
    root.appendChild(section);
  }
  const refresh = () => {
    for (const c of controls) {
      if (c.item.key) c.show((c.get || ctx.get)(c.item.key));
      else c.show();
      const enabled = c.item.when ? !!c.item.when(ctx.get) : true;
      c.row.classList.toggle('disabled', !enabled);
      // Reorder buttons keep the state their list drew for them.
      for (const el of c.row.querySelectorAll('input, select, button:not(.mini)')) el.disabled = !enabled;
      if (!enabled) for (const el of c.row.querySelectorAll('button.mini')) el.disabled = true;
      if (c.item.visible) c.row.hidden = !c.item.visible(ctx.get);
    }
  };
  return { el: root, refresh };
}

export { num };
