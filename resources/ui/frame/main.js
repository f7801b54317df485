// Start of the studio page: texts and settings, the module switcher, the
// functions the native menus call, track loading, the update notice and the
// headless-browser check.
import { h, icon, clear } from './dom.js';
import { t, has, loadStrings, applyI18n, errorText } from './i18n.js';
import { call, hasMethod, inBrowser, logToApp } from './bridge.js';
import { state, on, loadSettings, patchSettings, flush } from './store.js';
import { openModal, modalOpen, toast } from './modal.js';
import { openSettingsModal, openAboutModal, openMapboxHelpModal, openBugReportModal, openBrowserInstallModal } from './dialogs.js';
import { openBatchModal } from '../batch/batch.js';
import { pickGpx, loadTrack, installDrop, renderTrackChip, lastTrackPath, trackFileName } from './track.js';
import { renderProjectMenu } from './projects.js';
import { MODULES } from './modules.js';
import { showMenu, closeMenu, menuOpen, menuItem, menuSeparator } from './menu.js';
import { downloadPath } from './job.js';
import { baseName } from './format.js';
import { notice } from './notices.js';

const app = document.getElementById('app');
const workspace = document.getElementById('workspace');
const tabs = document.getElementById('module-tabs');

let instances = [];
let active = null;

// Facts every module may ask about.
export const studio = {
  browser: { checked: false, present: true, error: '' },
  tokenInfo: { is_configured: false },
  edition: 'studio',
  async refreshToken() {
    const r = await call('mapbox_token_info');
    this.tokenInfo = r && typeof r === 'object' ? r : { is_configured: false };
    return this.tokenInfo;
  },
};

// The geotagger edition shows its one module.
function shownModules() {
  return studio.edition === 'geotagger' ? MODULES.filter((m) => m.id === 'geotagger') : MODULES;
}

function moduleById(id) {
  return instances.find((m) => m.def.id === id) || instances[0];
}

function activate(id, persist = true) {
  const next = moduleById(id);
  if (!next) return;
  if (active && active !== next) { active.deactivate && active.deactivate(); active.el.hidden = true; }
  active = next;
  active.el.hidden = false;
  for (const b of tabs.querySelectorAll('[role=tab]')) {
    const on = b.dataset.module === active.def.id;
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  }
  active.activate && active.activate();
  if (persist && state.settings && state.settings.active_module !== active.def.id) patchSettings({ active_module: active.def.id });
}

function buildTabs() {
  clear(tabs);
  tabs.setAttribute('aria-label', t('frame.modules'));
  const list = shownModules();
  tabs.hidden = list.length < 2;
  for (const m of list) {
    const b = h('button', {
      type: 'button', role: 'tab', class: 'module-tab', id: 'tab-' + m.id, dataset: { module: m.id },
      'aria-controls': 'module-' + m.id, 'aria-selected': 'false', title: t(m.titleKey), 'aria-label': t(m.titleKey),
    }, icon(m.icon, 15), h('span', { class: 'tab-label', text: t(m.titleKey) }));
    b.addEventListener('click', () => activate(m.id));
    b.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      e.preventDefault();
      const i = list.findIndex((x) => x.id === active.def.id);
      const n = list[(i + (e.key === 'ArrowRight' ? 1 : list.length - 1)) % list.length];
      activate(n.id);
      document.getElementById('tab-' + n.id).focus();
    });
    tabs.appendChild(b);
  }
}

function mountModules() {
  for (const m of instances) m.dispose && m.dispose();
  clear(workspace);
  instances = shownModules().map((def) => {
    const inst = def.create({ studio });
    inst.def = def;
    inst.el.id = 'module-' + def.id;
    inst.el.setAttribute('role', 'tabpanel');
    inst.el.setAttribute('aria-labelledby', 'tab-' + def.id);
    inst.el.hidden = true;
    workspace.appendChild(inst.el);
    return inst;
  });
  active = null;
}

let appName = document.title;

function renderHeader() {
  renderTrackChip(document.getElementById('track-chip'), state.track);
  renderProjectMenu(document.getElementById('project-menu'));
  // The window shows the page's title: "mountain_loop — Lumotrek Studio".
  const name = trackFileName(state.track);
  document.title = name ? `${name} — ${appName}` : appName;
  fitTabs();
}

// Module names show whenever the bar has room for them beside everything
// else. What gives way, in turn: the program's name, the track's figures
// (cut to a short width, whole in their tooltip), the names of the other
// tabs (named in their tooltips), the texts of the track and project
// buttons.
const CROWDING = ['no-brand', 'narrow', 'compact', 'tight'];
const CROWDED = [[], ['no-brand'], ['no-brand', 'narrow'], ['no-brand', 'compact'], ['no-brand', 'compact', 'narrow'],
  ['no-brand', 'compact', 'narrow', 'tight']];
function fitTabs() {
  const bar = document.querySelector('.topbar');
  if (!bar) return;
  for (const level of CROWDED) {
    for (const c of CROWDING) bar.classList.toggle(c, level.includes(c));
    if (bar.scrollWidth <= bar.clientWidth) break;
  }
}
new ResizeObserver(() => fitTabs()).observe(document.querySelector('.topbar'));

// The page's own menu, for a studio in a browser, which has no menu bar:
// open, export, the guide and the help dialogs.
function pageMenuButton() {
  const btn = h('button', {
    type: 'button', class: 'icon-btn', id: 'btn-menu', 'aria-haspopup': 'menu', title: t('frame.menu'), 'aria-label': t('frame.menu'),
    dataset: { i18nTitle: 'frame.menu', i18nAriaLabel: 'frame.menu' },
  }, icon('menu', 18));
  btn.addEventListener('click', () => {
    if (menuOpen(btn)) { closeMenu(); return; }
    const noTrack = !state.track;
    const exportItem = (key, fmt) => menuItem(t(key), () => window.exportCurrent(fmt), { disabled: noTrack, dataset: { export: fmt } });
    showMenu(btn, h('div', { class: 'menu', role: 'menu', id: 'page-menu' },
      menuItem(t('menu.open_track'), () => window.pickGpx()),
      menuSeparator(),
      exportItem('menu.export_gpx', 'gpx'), exportItem('menu.export_kml', 'kml'), exportItem('menu.export_kmz', 'kmz'),
      exportItem('menu.export_tcx', 'tcx'), exportItem('menu.export_geojson', 'geojson'), exportItem('menu.export_csv', 'csv'),
      menuSeparator(),
      menuItem(t('menu.batch'), () => window.openBatchModal(), { dataset: { menu: 'batch' } }),
      menuSeparator(),
      menuItem(t('menu.user_guide'), () => openGuide()),
      menuItem(t('menu.mapbox_help'), () => window.openMapboxHelpModal()),
      menuItem(t('menu.feedback'), () => window.openBugReportModal('Feedback (Menü)')),
      menuItem(t('menu.about'), () => window.openAboutModal())));
  });
  return btn;
}

function openGuide() {
  if (inBrowser()) { window.open(new URL('docs/USER_GUIDE.html', location.href).href, '_blank', 'noopener'); return; }
  call('open_user_guide');
}

// Texts are built in; a language change builds the page anew from the
// program's state (nothing is lost: it all lives behind the bridge).
async function build() {
  await loadStrings();
  applyI18n(document);
  buildTabs();
  mountModules();
  renderHeader();
  const list = shownModules();
  const start = (state.settings && state.settings.active_module) || list[0].id;
  activate(list.some((m) => m.id === start) ? start : list[0].id, false);
  for (const m of instances) m.onTrack && m.onTrack(state.track);
}

async function rebuildForLanguage() {
  await flush();
  await loadSettings();
  await build();
  showBrowserNotice();
  showTrackWarnings(state.track);
}

// --- notices ---

function showUpdate(r) {
  if (!r || !r.ok || !r.available || r.dismissed) return;
  const el = notice('info', 'update-notice',
    h('span', { text: t('update.available', { version: r.latest }) }),
    h('button', { type: 'button', class: 'link-btn', text: t('update.download'), onclick: () => call('open_url', r.download_url || r.page_url) }),
    r.changelog_url ? h('button', { type: 'button', class: 'link-btn', text: t('update.changelog'), onclick: () => call('open_url', r.changelog_url) }) : null,
    h('button', { type: 'button', class: 'link-btn', text: t('update.dismiss'), onclick: async () => { await call('update_dismiss', r.latest); el.remove(); } }));
}

// What the load answer says about a track that was read anyway (a wrong
// checksum, points left out): a notice that stays until the next track.
// The answer's own text (German) stands where the page has none of its own.
function showTrackWarnings(track) {
  const old = document.getElementById('track-warning-notice');
  if (old) old.remove();
  const warnings = (track && Array.isArray(track.warnings)) ? track.warnings : [];
  if (!warnings.length) return;
  notice('warn', 'track-warning-notice', ...warnings.map((w) => {
    const key = 'track.warning.' + String((w && w.code) || '');
    return h('span', { class: 'track-warning', text: has(key) ? t(key, { n: w.count }) : String((w && w.message) || '') });
  }));
}

function showBrowserNotice() {
  const b = studio.browser;
  const old = document.getElementById('browser-notice');
  if (old) old.remove();
  if (!b.checked || b.present) return;
  notice('warn', 'browser-notice',
    h('span', { text: t('browser.missing_notice') }),
    h('button', { type: 'button', class: 'link-btn', text: t('browser.install'), onclick: async () => {
      const ok = await openBrowserInstallModal({ error: errorText(b) });
      if (ok) { b.present = true; showBrowserNotice(); for (const m of instances) m.onBrowser && m.onBrowser(); }
    } }));
}

async function checkBrowser() {
  const r = await call('playwright_check');
  studio.browser = { checked: true, present: !!(r && r.ok && r.browser_present), error: errorText(r) };
  showBrowserNotice();
  for (const m of instances) m.onBrowser && m.onBrowser();
}

// --- files from the command line and from later starts ---

// The window's own start and every later `lumotrek FILE ...` leave their
// files with the bridge; a track opens in the studio, photos and folders
// (with the track, when one came along) in the geotagger.
let taking = Promise.resolve();
function takeOpenRequest() {
  taking = taking.then(async () => {
    if (!hasMethod('consume_open_paths')) return false;
    const r = await call('consume_open_paths');
    if (!r || !r.ok) return false;
    const ignored = r.ignored || [];
    if (ignored.length) toast(t('open.ignored', { names: ignored.map((p) => baseName(p) || p).join(', ') }), 'error', 8000);
    if (r.track) await loadTrack(r.track);
    const photos = r.photos || [], folders = r.folders || [];
    if (photos.length || folders.length) {
      const gt = instances.find((m) => m.def.id === 'geotagger');
      if (gt && gt.openMedia) { activate('geotagger'); await gt.openMedia(photos, folders); }
    }
    return !!r.track;
  }).catch(() => false);
  return taking;
}

// The render key: the active module's render button, as if clicked.
function renderCurrent() {
  const b = active && active.el.querySelector('.render-btn');
  if (!b) { toast(t('job.nothing_to_render'), 'info', 5000); return; }
  if (b.disabled) { if (b.title) toast(b.title, 'info', 5000); return; }
  b.click();
}

// --- keyboard ---

function typingTarget(el) {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable) return true;
  if (tag !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'color', 'range'].includes(el.type);
}

document.addEventListener('keydown', (e) => {
  if (modalOpen() || e.defaultPrevented) return;
  if (typingTarget(e.target)) return;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'o') { e.preventDefault(); pickGpx(); return; }
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  // Range sliders keep their own arrow keys.
  if (e.target && e.target.type === 'range' && e.key.startsWith('Arrow')) return;
  if (active && active.onKey && active.onKey(e)) e.preventDefault();
});

// --- the functions the menus call ---

function expose() {
  window.pickGpx = () => pickGpx();
  window.openSettingsModal = () => openSettingsModal(rebuildForLanguage);
  window.openAboutModal = () => openAboutModal();
  window.openBatchModal = () => openBatchModal();
  window.openMapboxHelpModal = () => openMapboxHelpModal();
  window.openBugReportModal = (context) => openBugReportModal(context);
  const exported = async (method, ...args) => {
    if (!state.track) { toast(t('export.no_track'), 'error'); return; }
    // A browser has no save dialog: the export is written in the support
    // folder and handed to the browser as a download.
    if (inBrowser()) {
      const fmt = method === 'export_current_gpx' ? 'gpx' : method === 'export_current_csv' ? 'csv' : args[0];
      const f = await call('export_current_file', fmt);
      if (f && f.ok) { await downloadPath(f.path); toast(t('export.downloaded', { name: f.path.split('/').pop() }), 'ok', 5000); }
      else toast(errorText(f, t('common.error')), 'error', 7000);
      return;
    }
    const r = await call(method, ...args);
    if (r && r.ok) toast(t('export.done', { path: r.path }), 'ok', 6000);
    else if (r && r.cancelled) return;
    else toast(errorText(r, t('common.error')), 'error', 7000);
  };
  window.exportCurrentGpx = () => exported('export_current_gpx');
  window.exportCurrentCsv = () => exported('export_current_csv');
  window.exportCurrent = (fmt) => exported('export_current', String(fmt || 'gpx'));
  window.renderCurrent = () => renderCurrent();
  window.openRequested = () => takeOpenRequest();
  studio.activate = (id) => activate(id);
  window.__studio = { state, studio, activate: (id) => activate(id), loadTrack };
}

// --- start ---

async function boot() {
  if (!window.lumotrek || !window.lumotrek.api) {
    workspace.replaceChildren(h('div', { class: 'fatal' }, h('h1', { text: 'Lumotrek Studio' }), h('p', { text: 'No bridge: open this page through the program (lumotrek, or lumotrek ui --browser).' })));
    app.classList.remove('is-booting');
    return;
  }
  if (inBrowser()) app.classList.add('in-browser');
  await loadSettings();
  await studio.refreshToken();
  const info = await call('get_app_info');
  if (info && info.ok && info.edition) studio.edition = info.edition;
  if (studio.edition === 'geotagger') {
    appName = document.title = info.name || 'Lumotrek Geotagger';
    document.querySelector('.brand-name').textContent = document.title;
  }
  expose();
  await build();
  const settingsBtn = document.getElementById('btn-settings');
  settingsBtn.addEventListener('click', () => window.openSettingsModal());
  if (inBrowser()) settingsBtn.before(pageMenuButton());
  installDrop(document.getElementById('drop-veil'), async (native, files) => !!(active && active.onDrop && await active.onDrop(native, files)));

  on('track', () => { renderHeader(); showTrackWarnings(state.track); for (const m of instances) m.onTrack && m.onTrack(state.track); });
  on('project', () => { renderHeader(); for (const m of instances) m.onProject && m.onProject(); });
  on('error', (msg) => { if (msg) toast(String(msg), 'error', 7000); });
  on('token', async () => { await studio.refreshToken(); for (const m of instances) m.onToken && m.onToken(); });
  on('update', showUpdate);
  app.classList.remove('is-booting');

  checkBrowser();
  if (hasMethod('check_for_update')) call('check_for_update', false).then(showUpdate);
  // Files the program was started with come before the last track.
  if (!(await takeOpenRequest())) {
    const last = await lastTrackPath();
    if (last && !state.track) loadTrack(last, { quiet: true });
  }
  window.addEventListener('beforeunload', () => { flush(); });
}

window.addEventListener('error', (e) => logToApp('error', `${e.message} (${e.filename}:${e.lineno})`));
window.addEventListener('unhandledrejection', (e) => logToApp('error', `unhandled: ${e.reason && (e.reason.stack || e.reason.message || e.reason)}`));

boot();
