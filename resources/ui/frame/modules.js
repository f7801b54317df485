// The studio's modules, one folder each, in the order of the switcher. A
// module exports {id, titleKey, icon, create(ctx)}; create() answers an
// object with `el` and optional hooks: activate, deactivate, onTrack(track),
// onProject(), onToken(), onBrowser(), onKey(event) -> handled, dispose.
import animator from '../animator/module.js';
import tourmap from '../tourmap/module.js';
import heightanim from '../heightanim/module.js';
import geotagger from '../geotagger/module.js';
import inspector from '../inspector/module.js';
import routes from '../routes/module.js';

export const MODULES = [animator, tourmap, heightanim, geotagger, inspector, routes];
