// The frame's dialogs: settings, About, Mapbox token help, bug report and
// the headless-browser install.
import { h, icon } from './dom.js';
import { t, languages, requestedLanguage, errorText } from './i18n.js';
import { call, hasMethod } from './bridge.js';
import { openModal, closeModal, toast, currentModal } from './modal.js';
import { state, patchSettings, loadSettings, emit } from './store.js';
import { bytes } from './format.js';

const MAPBOX_TOKENS_PAGE = 'https://account.mapbox.com/access-tokens/';

function field(labelKey, control, hintKey) {
  if (!control.id) control.id = 'f-' + labelKey.replace(/\W/g, '-');
  return h('div', { class: 'form-row' },
    h('label', { class: 'ctl-label', for: control.id, text: t(labelKey) }),
    control,
    hintKey ? h('p', { class: 'ctl-hint', text: t(hintKey) }) : null);
}

function section(titleKey, ...rows) {
  return h('section', { class: 'form-section' }, h('h3', { text: t(titleKey) }), ...rows);
}

// "pk.…abc123": a token is never shown whole.
export function maskToken(token) {
  const s = String(token || '');
  if (!s) return '';
  return s.length > 8 ? `${s.slice(0, 3)}…${s.slice(-6)}` : `${s.slice(0, 3)}…`;
}

function copyButton(getText) {
  const b = h('button', { type: 'button', class: 'btn small', text: t('common.copy') });
  b.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(getText());
    } catch (e) {
      const ta = h('textarea', { style: { position: 'fixed', opacity: '0' } });
      ta.value = getText();
      document.body.appendChild(ta);
      ta.select();
      document.execCommand('copy');
      ta.remove();
    }
    b.textContent = t('common.copied');
    setTimeout(() => { b.textContent = t('common.copy'); }, 1500);
  });
  return b;
}

// --- settings ---

function tokenList() {
  const s = state.settings || {};
  const list = Array.isArray(s.mapbox_tokens) ? s.mapbox_tokens.filter((x) => x && typeof x.token === 'string') : [];
  if (s.mapbox_token && !list.some((x) => x.token === s.mapbox_token)) list.unshift({ label: t('settings.token_default_label'), token: s.mapbox_token });
  return list;
}

function tokenSection(onChanged) {
  const listEl = h('div', { class: 'token-list', role: 'radiogroup', 'aria-label': t('settings.tokens') });
  const info = h('p', { class: 'ctl-hint' });
  const render = async () => {
    const list = tokenList();
    const active = (state.settings || {}).mapbox_token || '';
    listEl.replaceChildren(...(list.length ? list.map((x, i) => {
      const id = 'token-' + i;
      const radio = h('input', { type: 'radio', name: 'active-token', id, checked: x.token === active });
      radio.addEventListener('change', async () => {
        await patchSettings({ mapbox_token: x.token });
        await render();
        onChanged();
      });
      const del = h('button', { type: 'button', class: 'icon-btn small', title: t('settings.token_remove'), 'aria-label': t('settings.token_remove') + ' ' + (x.label || maskToken(x.token)) }, icon('trash', 14));
      del.addEventListener('click', async () => {
        const rest = tokenList().filter((y) => y.token !== x.token);
        const patch = { mapbox_tokens: rest };
        if (x.token === active) patch.mapbox_token = rest.length ? rest[0].token : '';
        await patchSettings(patch);
        await render();
        onChanged();
      });
      return h('div', { class: 'token-row' + (x.token === active ? ' active' : '') }, radio,
        h('label', { for: id }, h('span', { class: 'token-label', text: x.label || t('settings.token_unnamed') }), h('code', { text: maskToken(x.token) })), del);
    }) : [h('p', { class: 'muted', text: t('settings.no_tokens') })]));
    const r = await call('mapbox_token_info');
    info.textContent = r && r.is_configured ? t('settings.token_active', { token: r.token_preview || '' }) : t('settings.token_none_active');
  };
  const label = h('input', { type: 'text', id: 'new-token-label', placeholder: t('settings.token_label_placeholder') });
  const value = h('input', { type: 'password', id: 'new-token', placeholder: 'pk.…', autocomplete: 'off', spellcheck: 'false' });
  const err = h('p', { class: 'form-error', role: 'alert' });
  const add = h('button', { type: 'button', class: 'btn small primary', text: t('settings.token_add') });
  add.addEventListener('click', async () => {
    const token = value.value.trim();
    err.textContent = '';
    if (!/^pk\./.test(token) || token.length <= 20) { err.textContent = t('settings.token_invalid'); return; }
    const list = tokenList().filter((y) => y.token !== token);
    list.push({ label: label.value.trim(), token });
    await patchSettings({ mapbox_tokens: list, mapbox_token: token });
    value.value = '';
    label.value = '';
    await render();
    onChanged();
  });
  const force = h('input', { type: 'checkbox', id: 'force-osm', checked: !!(state.settings || {}).force_osm });
  force.addEventListener('change', async () => { await patchSettings({ force_osm: force.checked }); await render(); onChanged(); });
  render();
  return section('settings.mapbox',
    listEl, info,
    h('div', { class: 'token-add' },
      h('label', { class: 'ctl-label', for: 'new-token-label', text: t('settings.token_label') }), label,
      h('label', { class: 'ctl-label', for: 'new-token', text: t('settings.token_value') }), value, add),
    err,
    h('div', { class: 'form-row inline' }, force, h('label', { for: 'force-osm', text: t('settings.force_osm') })),
    h('p', { class: 'ctl-hint', text: t('settings.force_osm_hint') }),
    h('button', { type: 'button', class: 'link-btn', text: t('settings.token_help'), onclick: () => openMapboxHelpModal() }));
}

function renderSection() {
  const r = (state.settings || {}).render || {};
  const select = (id, key, options) => {
    const el = h('select', { id }, options.map(([v, k]) => h('option', { value: v, text: k.startsWith('=') ? k.slice(1) : t(k) })));
    el.value = String(r[key] ?? options[0][0]);
    el.addEventListener('change', () => patchSettings({ render: { [key]: el.value } }));
    return el;
  };
  const number = (id, key, min, max) => {
    const el = h('input', { type: 'number', id, class: 'num', min, max, step: 1, value: r[key] ?? '' });
    el.addEventListener('change', () => {
      const v = Math.min(max, Math.max(min, Math.round(Number(el.value))));
      if (!isFinite(v)) return;
      el.value = v;
      patchSettings({ render: { [key]: v } });
    });
    return el;
  };
  return section('settings.render',
    field('settings.codec', select('set-codec', 'codec', [['h264', '=H.264 (MP4)'], ['h265', '=H.265 / HEVC (MP4)'], ['prores', '=ProRes 4444 (MOV)']]), 'settings.codec_hint'),
    field('settings.crf', number('set-crf', 'crf', 1, 51), 'settings.crf_hint'),
    field('settings.preset', select('set-preset', 'encoder_preset', [['ultrafast', 'preset.ultrafast'], ['veryfast', 'preset.veryfast'], ['fast', 'preset.fast'], ['medium', 'preset.medium'], ['slow', 'preset.slow']])),
    field('settings.frame_format', select('set-frame-format', 'frame_format', [['jpeg', '=JPEG'], ['png', '=PNG']]), 'settings.frame_format_hint'),
    field('settings.jpeg_quality', number('set-jpeg-quality', 'jpeg_quality', 1, 100)));
}

function generalSection(onLanguage) {
  const sel = h('select', { id: 'set-language' },
    h('option', { value: 'auto', text: t('settings.language_auto') }),
    languages().map((l) => h('option', { value: l.code, text: l.native_label || l.label || l.code })));
  sel.value = (state.settings || {}).language || requestedLanguage() || 'auto';
  sel.addEventListener('change', async () => {
    await patchSettings({ language: sel.value });
    await onLanguage();
  });
  const upd = h('input', { type: 'checkbox', id: 'set-update-check', checked: (state.settings || {}).update_check_enabled !== false });
  upd.addEventListener('change', () => patchSettings({ update_check_enabled: upd.checked }));
  const checkNow = h('button', { type: 'button', class: 'btn small', text: t('settings.update_check_now') });
  const updInfo = h('span', { class: 'muted' });
  checkNow.addEventListener('click', async () => {
    checkNow.disabled = true;
    updInfo.textContent = t('common.loading');
    const r = await call('check_for_update', true);
    checkNow.disabled = false;
    if (!r || r.ok === false) updInfo.textContent = t('settings.update_failed');
    else if (r.available) { updInfo.textContent = t('update.available', { version: r.latest }); emit('update', Object.assign({}, r, { dismissed: false })); }
    else updInfo.textContent = t('settings.update_current', { version: r.current || '' });
  });
  return section('settings.general',
    field('settings.language', sel, 'settings.language_hint'),
    h('div', { class: 'form-row inline' }, upd, h('label', { for: 'set-update-check', text: t('settings.update_check') })),
    hasMethod('check_for_update') ? h('div', { class: 'form-row inline' }, checkNow, updInfo) : null);
}

export function openSettingsModal(onLanguage) {
  const body = h('div', { class: 'settings-body' });
  const build = () => body.replaceChildren(
    generalSection(async () => { closeModal(); await onLanguage(); }),
    tokenSection(() => emit('token')),
    renderSection());
  loadSettings().then(build);
  build();
  return openModal({ titleKey: 'settings.title', body, wide: true, actions: [{ labelKey: 'common.close', primary: true }] });
}

// --- about ---

export async function openAboutModal() {
  const r = await call('get_app_info');
  const info = r && r.ok !== false ? r : {};
  const row = (k, v) => v ? h('div', { class: 'about-row' }, h('dt', { text: t(k) }), h('dd', { text: v })) : null;
  const body = h('div', { class: 'about' },
    h('div', { class: 'about-head' },
      h('img', { class: 'about-logo', src: new URL('./lumotrek.svg', import.meta.url).href, alt: '', 'aria-hidden': 'true' }),
      h('div', {}, h('div', { class: 'about-name', text: info.name || 'Lumotrek Studio' }),
        h('div', { class: 'muted', text: `${t('about.version')} ${info.version || '?'} · ${t('about.edition_' + (info.edition || 'full'))}` }))),
    h('p', { class: 'modal-text', text: t('about.text') }),
    h('dl', { class: 'about-list' },
      row('about.runtime', info.runtime),
      row('about.support_folder', info.app_support),
      row('about.renders_folder', info.renders_dir),
      row('about.tourmaps_folder', info.tour_maps_dir),
      row('about.log', info.log_path)),
    h('p', { class: 'muted small', text: t('about.support_text') }));
  return openModal({ titleKey: 'about.title', body, actions: [{ labelKey: 'common.close', primary: true }] });
}

// --- Mapbox token help ---

export function openMapboxHelpModal() {
  const steps = ['mapbox.step1', 'mapbox.step2', 'mapbox.step3', 'mapbox.step4'];
  const body = h('div', { class: 'help' },
    h('p', { class: 'modal-text', text: t('mapbox.intro') }),
    h('ol', { class: 'steps' }, steps.map((k) => h('li', { text: t(k) }))),
    h('p', { class: 'ctl-hint', text: t('mapbox.offline_note') }),
    h('p', { class: 'ctl-hint', text: t('mapbox.privacy') }));
  return openModal({
    titleKey: 'mapbox.title', body,
    actions: [
      { labelKey: 'mapbox.open_site', onClick: async () => { const r = await call('open_url', MAPBOX_TOKENS_PAGE); if (r && r.ok === false) toast(errorText(r), 'error'); return false; } },
      { labelKey: 'mapbox.open_settings', primary: true, onClick: () => { setTimeout(() => window.openSettingsModal(), 0); return true; } },
    ],
  });
}

// --- bug report ---

export async function openBugReportModal(context) {
  const body = h('div', { class: 'bugreport' }, h('p', { class: 'muted', text: t('common.loading') }));
  const promise = openModal({ titleKey: 'bugreport.title', body, wide: true, actions: [{ labelKey: 'common.close' }] });
  const [r, log] = await Promise.all([call('prepare_bug_report', String(context || '')), call('get_log_info')]);
  if (!r || r.ok === false) {
    body.replaceChildren(h('p', { class: 'form-error', text: errorText(r, t('common.error')) }));
    return promise;
  }
  const subject = h('input', { type: 'text', id: 'bug-subject', readonly: true, value: r.subject });
  const text = h('textarea', { id: 'bug-body', readonly: true, rows: 12 });
  text.value = r.body;
  body.replaceChildren(
    h('p', { class: 'modal-text', text: t('bugreport.intro') }),
    h('div', { class: 'form-row' }, h('div', { class: 'label-line' }, h('label', { class: 'ctl-label', for: 'bug-subject', text: t('bugreport.subject') }), copyButton(() => r.subject)), subject),
    h('div', { class: 'form-row' }, h('div', { class: 'label-line' }, h('label', { class: 'ctl-label', for: 'bug-body', text: t('bugreport.body') }), copyButton(() => r.body)), text),
    h('p', { class: 'ctl-hint', text: t('bugreport.to', { to: r.to }) }),
    log && log.ok !== false ? h('p', { class: 'ctl-hint', text: t('bugreport.log_info', { path: log.path, size: bytes(log.size || 0) }) }) : null);
  const m = currentModal();
  if (m) m.setActions([
    { labelKey: 'log.show', onClick: async () => { const x = await call('open_log'); if (x && x.ok === false) toast(errorText(x), 'error'); return false; } },
    { labelKey: 'log.reveal', onClick: async () => { const x = await call('reveal_log_in_finder'); if (x && x.ok === false) toast(errorText(x), 'error'); return false; } },
    { labelKey: 'bugreport.open_mail', primary: true, onClick: async () => { const x = await call('open_url', r.mailto); if (x && x.ok === false) { toast(errorText(x), 'error'); return false; } return true; } },
  ]);
  return promise;
}

// --- headless browser ---

// Shows the install dialog; answers whether a browser is there afterwards.
export async function openBrowserInstallModal(check) {
  const status = h('p', { class: 'modal-text', text: t('browser.missing_text') });
  const detail = check && check.error ? h('p', { class: 'ctl-hint', text: check.error }) : null;
  const logBox = h('pre', { class: 'log-box', hidden: true });
  const spinner = h('div', { class: 'spinner', hidden: true, role: 'progressbar', 'aria-label': t('browser.installing') });
  const body = h('div', {}, status, detail, spinner, logBox);
  let installed = false;
  await openModal({
    titleKey: 'browser.title', body,
    actions: [
      { labelKey: 'common.cancel' },
      {
        labelKey: 'browser.install', primary: true,
        onClick: async () => {
          const m = currentModal();
          m.setBusy(true);
          spinner.hidden = false;
          status.textContent = t('browser.installing');
          const r = await call('playwright_install_chromium');
          spinner.hidden = true;
          m.setBusy(false);
          if (r && r.log) { logBox.hidden = false; logBox.textContent = r.log; }
          const c = await call('playwright_check');
          installed = !!(c && c.ok && c.browser_present);
          if (installed) { status.textContent = t('browser.installed'); m.setActions([{ labelKey: 'common.close', primary: true }]); }
          else status.textContent = t('browser.install_failed', { error: errorText(r) || errorText(c) });
          return false;
        },
      },
    ],
  });
  return installed;
}
