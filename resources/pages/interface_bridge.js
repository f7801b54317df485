// The interface page's way into the program: a frozen window[object].api
// whose methods return a promise of the parsed answer. The desktop window
// posts a script message to its shell; the browser interface POSTs to the
// loopback server. Either way every call settles: a failure on the way (the
// page went away, the shell closed, the server stopped) gives
// {ok: false, error}. The program calls this expression with one data
// object: {object, methods, transport: "message", handler} or
// {object, methods, transport: "http", base}.
(function (config) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, config.object)) return;
  function failure(e) { return { ok: false, error: String((e && e.message) || e) }; }

  var send;
  if (config.transport === 'message') {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var port = handlers && handlers[config.handler];
    if (!port) return;
    var post = port.postMessage.bind(port);
    send = function (method, args) {
      var text;
      try { text = JSON.stringify({ method: method, args: args }); }
      catch (e) { return Promise.resolve(failure(e)); }
      var sent;
      try { sent = post(text); } catch (e) { return Promise.resolve(failure(e)); }
      return Promise.resolve(sent).then(function (reply) { return JSON.parse(reply); }, failure);
    };
  } else {
    send = function (method, args) {
      var body;
      try { body = JSON.stringify(args); } catch (e) { return Promise.resolve(failure(e)); }
      return fetch(config.base + method, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                           body: body, cache: 'no-store', credentials: 'omit' })
        .then(function (r) { return r.text(); })
        .then(function (text) { return JSON.parse(text); })
        .catch(failure);
    };
  }

  var api = Object.create(null);
  config.methods.forEach(function (m) {
    api[m] = function () { return send(m, Array.prototype.slice.call(arguments)); };
  });
  Object.freeze(api);
  Object.defineProperty(window, config.object, { value: Object.freeze({ api: api }), enumerable: true });
})
