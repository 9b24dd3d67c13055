/*
 * Holds the page's side of the bridge to the shell, as JavaScript text. Calls go out as JSON
 * through the script message handler, and the reply's `ok` decides whether the promise resolves
 * with `value` or rejects with `error`. Events come back in batches through the delivery entries,
 * which look up the handlers by event name and run them in the order they were added. The handler
 * functions stay in the page; the shell is told only the event name and a numeric id. Holds are
 * counted in the page, so the shell hears of the first one opened and the last one released.
 */
#include "shell/ipc_script.hpp"

namespace quorvelle::shell {

// The script stops early if the bridge already exists, so a second run keeps the first one's
// listeners. `listen` stores the handler before the shell replies, so an event delivered in
// between still reaches it, and drops it if the call fails. `handlersOf` returns a snapshot,
// rebuilt when the name or `version` changes: a listener added or removed by a handler takes
// effect from the next event, not within the current one. A handler that throws is logged and the
// others still run. Two holds of one stream count 1, 2; releasing them counts 1, 0, and only 0
// sends `held: false`.
const std::string_view kIpcScript = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUORVELLE_IPC__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quorvelle;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var byEvent = new Map();
  var nextId = 1;
  // The handlers of the event delivered last, while no listener came or went:
  // a batch mostly holds one event name, so one lookup serves many events.
  var version = 0;
  var lastName = null;
  var lastVersion = -1;
  var lastHandlers = null;
  function changed() {
    version++;
  }
  function handlersOf(name) {
    if (name !== lastName || lastVersion !== version) {
      var forEvent = byEvent.get(name);
      lastHandlers = forEvent ? Array.from(forEvent.values()) : null;
      lastName = name;
      lastVersion = version;
    }
    return lastHandlers;
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(event);
    var id = nextId++;
    var forEvent = byEvent.get(name);
    if (!forEvent) {
      forEvent = new Map();
      byEvent.set(name, forEvent);
    }
    forEvent.set(id, handler);
    changed();
    var drop = function () {
      var m = byEvent.get(name);
      if (m) {
        m.delete(id);
        if (m.size === 0) byEvent.delete(name);
        changed();
      }
    };
    return invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler: id }).then(
      function () {
        var removed = false;
        return function () {
          if (removed) return;
          removed = true;
          drop();
          invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
        };
      },
      function (error) {
        drop();
        throw error;
      }
    );
  }

  // Pacing: while any hold is open, the shell keeps this page's events
  // queued instead of delivering them; the last release lets them go. A hold
  // of one stream (a terminal's or an agent's output, by name) stops only
  // that stream's producer: the page's other events keep coming.
  var holds = 0;
  var streamHolds = new Map();
  function holdStream(stream) {
    var n = streamHolds.get(stream) || 0;
    streamHolds.set(stream, n + 1);
    if (n === 0) invoke('plugin:event|hold', { held: true, stream: stream }).catch(function () {});
    var released = false;
    return function () {
      if (released) return;
      released = true;
      var left = streamHolds.get(stream) - 1;
      if (left > 0) {
        streamHolds.set(stream, left);
        return;
      }
      streamHolds.delete(stream);
      invoke('plugin:event|hold', { held: false, stream: stream }).catch(function () {});
    };
  }
  function hold(stream) {
    if (stream !== undefined) return holdStream(String(stream));
    holds++;
    if (holds === 1) invoke('plugin:event|hold', { held: true }).catch(function () {});
    var released = false;
    return function () {
      if (released) return;
      released = true;
      holds--;
      if (holds === 0) invoke('plugin:event|hold', { held: false }).catch(function () {});
    };
  }

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var list = handlersOf(batch[i][0]);
      if (list === null) continue;
      var payload = batch[i][1];
      for (var k = 0; k < list.length; k++) {
        try {
          list[k](payload);
        } catch (e) {
          console.error(e);
        }
      }
    }
    return batch.length;
  }

  // A batch as the text of its JSON array (from the web process extension,
  // out of the program's events buffer).
  function deliverText(text) {
    return deliver(JSON.parse(text));
  }

  Object.defineProperty(window, '__QUORVELLE_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, hold: hold, __deliver: deliver, __deliverText: deliverText }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
)js";

}  // namespace quorvelle::shell
