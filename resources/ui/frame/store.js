// What the page knows between calls: the settings document, the open track,
// and the track's session with its active project. The program keeps no
// active session, so the page does; every value lives in the program's
// stores (settings.json, sessions.json), never in the browser.
//
// Module values: with a track open they are the active project's section;
// without one the settings document's section. Each change is patched into
// that place at once (a short debounce merges a slider's many steps).
import { call, hasMethod } from './bridge.js';
import { errorText } from './i18n.js';

const listeners = new Map();

export function on(event, fn) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(fn);
  return () => listeners.get(event).delete(fn);
}

export function emit(event, payload) {
  for (const fn of listeners.get(event) || []) {
    try { fn(payload); } catch (e) { console.error(event, e); }
  }
}

export const state = {
  settings: null,  // the settings document
  track: null,     // animator_load_gpx result
  trackHash: '',
  session: null,   // session summary
  projects: [],    // project list entries
  project: null,   // active project record
};

export function sessionsAvailable() {
  return hasMethod('session_open_for_track');
}

export async function loadSettings() {
  const s = await call('settings_get');
  if (s && typeof s === 'object' && !('ok' in s && s.ok === false)) state.settings = s;
  else state.settings = state.settings || {};
  if (!state.moduleDefaults) {
    const d = await call('settings_module_defaults');
    if (d && d.ok) state.moduleDefaults = d;
  }
  return state.settings;
}

// What a render module starts from where neither the project nor the
// settings hold a value: the bridge's settings tables, never a copy here.
export function moduleDefaults(module) {
  return (state.moduleDefaults && state.moduleDefaults[module]) || {};
}

export async function patchSettings(patch) {
  const r = await call('settings_set', patch);
  if (r && r.ok && r.settings) {
    state.settings = r.settings;
    emit('settings', state.settings);
  }
  return r;
}

// The stored values of a module (without the page's own defaults).
export function storedValues(module) {
  if (state.project) return state.project[module] || {};
  return (state.settings && state.settings[module]) || {};
}

// --- pending patches ---

const pending = new Map();  // module -> patch
let flushTimer = null;
let flushing = Promise.resolve();

export function patchModule(module, patch) {
  const target = state.project ? (state.project[module] = state.project[module] || {})
    : (state.settings[module] = state.settings[module] || {});
  Object.assign(target, patch);
  pending.set(module, Object.assign(pending.get(module) || {}, patch));
  clearTimeout(flushTimer);
  flushTimer = setTimeout(flush, 250);
}

export function flush() {
  clearTimeout(flushTimer);
  flushTimer = null;
  if (!pending.size) return flushing;
  const batch = [...pending.entries()];
  pending.clear();
  const hash = state.trackHash;
  const project = state.project;
  flushing = flushing.then(async () => {
    for (const [module, patch] of batch) {
      let r;
      if (project && hash) {
        r = await call('session_update_project_settings', hash, project.id, module, patch);
      } else {
        r = await call('settings_set', { [module]: patch });
        if (r && r.ok && r.settings) state.settings = r.settings;
      }
      if (r && r.ok === false) emit('error', errorText(r));
    }
    emit('saved');
  });
  return flushing;
}

// --- track and projects ---

function takeProjectAnswer(r) {
  if (r.active_project) state.project = r.active_project;
  if (r.projects) state.projects = r.projects;
}

export async function openSession(track) {
  state.trackHash = '';
  state.session = null;
  state.projects = [];
  state.project = null;
  if (!track || !sessionsAvailable()) return null;
  const r = await call('session_open_for_track', track.coords, track.gpx_path || '');
  if (r && r.ok) {
    state.trackHash = r.track_hash;
    state.session = r.session;
    takeProjectAnswer(r);
  } else if (r) {
    emit('error', errorText(r));
  }
  return r;
}

async function projectCall(method, ...args) {
  await flush();
  const r = await call(method, state.trackHash, ...args);
  if (r && r.ok) {
    takeProjectAnswer(r);
    emit('project', state.project);
  } else if (r) {
    emit('error', errorText(r));
  }
  return r;
}

export const projects = {
  switchTo: (id) => projectCall('session_set_active_project', id),
  create: (name) => projectCall('session_create_project', name, ''),
  duplicate: (name) => projectCall('session_create_project', name, state.project ? state.project.id : ''),
  rename: async (id, name) => {
    const r = await projectCall('session_rename_project', id, name);
    if (r && r.ok && state.project && state.project.id === id) state.project.name = name || '?';
    emit('project', state.project);
    return r;
  },
  remove: (id) => projectCall('session_delete_project', id),
  saveDefaults: async () => {
    await flush();
    return call('save_user_defaults', state.trackHash || '', state.project ? state.project.id : '');
  },
  resetDefaults: () => call('reset_user_defaults'),
  defaultsInfo: () => call('get_user_defaults_info'),
};

export function setTrack(track) {
  state.track = track;
  emit('track', track);
}
