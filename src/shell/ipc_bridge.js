// The page's door to the desktop application, injected before any script of the page runs and
// only into the application's own pages. Every call goes to the shell as one JSON message and
// comes back as {"ok": value} (resolve) or {"err": value} (reject with the AppError object or
// the shell's refusal text). Events arrive from the shell in batches through _emitBatch, each
// handed to its listeners in the order the shell sent them.
(() => {
  'use strict';
  if (window.__OVIK_IPC__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovik;
  if (!channel) return;

  const post = (op, fields) =>
    channel.postMessage(JSON.stringify(Object.assign({ op }, fields))).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    });

  // Arguments travel as their own JSON text so that the core reads exactly what was sent.
  const argsText = (args) => (args === undefined ? '' : JSON.stringify(args));

  const listeners = new Map(); // event name -> Set of callbacks
  // Events of a name this page has never listened to wait for its first listener (the page
  // subscribes once its scripts have run, and an event may come first), at most EARLY_LIMIT
  // per name. Once a name has had a listener, its events are only delivered live.
  const EARLY_LIMIT = 32;
  const early = new Map(); // event name -> payloads, oldest first
  const heard = new Set();

  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry.cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const api = {
    invoke(cmd, args) {
      return post('invoke', { cmd: String(cmd), args: argsText(args) });
    },
    // Registration needs no round trip here, but callers await it like any shell call.
    listen(name, cb) {
      const key = String(name);
      let set = listeners.get(key);
      if (!set) {
        set = new Set();
        listeners.set(key, set);
      }
      // Each registration is its own entry, so one callback may listen twice and stop once.
      const entry = { cb };
      set.add(entry);
      if (!heard.has(key)) {
        heard.add(key);
        // After the caller has its unlisten; events arriving meanwhile queue behind these.
        if (early.has(key)) {
          setTimeout(() => {
            const waiting = early.get(key) || [];
            early.delete(key);
            for (const payload of waiting) deliver(key, payload);
          }, 0);
        }
      }
      const unlisten = () => {
        set.delete(entry);
        if (set.size === 0 && listeners.get(key) === set) listeners.delete(key);
      };
      return Promise.resolve(unlisten);
    },
    pickFolder(defaultPath) {
      const start = typeof defaultPath === 'string' && defaultPath !== '' ? defaultPath : null;
      return post('plugin:dialog|open', { args: argsText({ directory: true, defaultPath: start }) });
    },
    openUrl(url) {
      return post('plugin:opener|open_url', { args: argsText({ url: String(url) }) }).then(() => {});
    },
    notification: Object.freeze({
      permission() {
        return post('plugin:notification|is_permission_granted', { args: '' }).then((granted) =>
          granted ? 'granted' : 'default',
        );
      },
      request() {
        return post('plugin:notification|request_permission', { args: '' });
      },
      notify(title, body) {
        return post('plugin:notification|notify', {
          args: argsText({ title: String(title ?? ''), body: String(body ?? '') }),
        });
      },
    }),
  };

  const emit = (name, payload) => {
    const key = String(name);
    if (!heard.has(key) || early.has(key)) {
      const waiting = early.get(key) || [];
      if (waiting.length === EARLY_LIMIT) waiting.shift();
      waiting.push(payload);
      early.set(key, waiting);
      return;
    }
    deliver(key, payload);
  };

  // One event, its payload as JSON text.
  Object.defineProperty(api, '_emit', {
    value(name, payloadText) {
      emit(name, JSON.parse(payloadText));
    },
  });
  // Several events in one JSON text: [[name, payload], ...], oldest first. A listener that
  // throws stops neither the others nor the events after it.
  Object.defineProperty(api, '_emitBatch', {
    value(batchText) {
      const events = JSON.parse(batchText);
      if (!Array.isArray(events)) return;
      for (const event of events) {
        if (Array.isArray(event) && event.length === 2) emit(event[0], event[1]);
      }
    },
  });

  Object.defineProperty(window, '__OVIK_IPC__', {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
