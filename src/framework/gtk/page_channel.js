// The framework's page object, injected at document start into the top frame of every page of a
// framework window that a capability covers. It runs in the page's own script world and holds no
// secret. Its one way to the native side is the function that the page channel's module in the
// web process gives each top-level document (never a frame): the page object takes it from the
// window before any script of the page runs, so only the page object can call it. Each call the
// function sends names the document it was made for; the native side judges the call by that.
// The native side replaces the @@...@@ markers before injection:
//   @@GLOBAL@@   name of the page object on window
//   @@NATIVE@@   window property of the native call function: native(callText, callback), and
//                callback(answerText) follows, or callback() when the call was dropped
(() => {
  "use strict";
  const GLOBAL = "@@GLOBAL@@";
  const NATIVE = "@@NATIVE@@";
  const native = window[NATIVE];
  delete window[NATIVE];
  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) {
    return;
  }
  // Taken before any script of the page runs: what the page replaces later is not used here.
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  // Callback registration: a function becomes a number the native side can name later.
  const callbacks = new Map();
  function transformCallback(callback, once = false) {
    if (typeof callback !== "function") {
      throw new TypeError("transformCallback expects a function");
    }
    let id;
    do {
      id = window.crypto.getRandomValues(new Uint32Array(1))[0];
    } while (id === 0 || callbacks.has(id));
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) {
      return false;
    }
    if (entry.once) {
      callbacks.delete(id);
    }
    entry.callback(data);
    return true;
  }

  // invoke(command, args) -> Promise of the JSON reply; rejects with the error text.
  function invoke(command, args = {}) {
    let message;
    try {
      message = stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(`the arguments of ${command} cannot be sent: ${error}`);
    }
    if (typeof native !== "function") {
      return Promise.reject("the native bridge is not available in this page");
    }
    return new Promise((resolve, reject) => {
      native(message, (text) => {
        let reply;
        try {
          reply = parse(text);
        } catch (error) {
          reply = undefined;
        }
        if (reply === null || typeof reply !== "object") {
          reject("the call was dropped before it was answered");
        } else if (reply.ok) {
          resolve(reply.value);
        } else {
          reject(reply.error);
        }
      });
    });
  }

  // Event listeners of this page: event id -> { event, callbackId }.
  const listeners = new Map();
  function registerListener(event, eventId, callbackId) {
    listeners.set(eventId, { event, callbackId });
  }
  function unregisterListener(event, eventId) {
    const entry = listeners.get(eventId);
    if (entry && entry.event === event) {
      listeners.delete(eventId);
      unregisterCallback(entry.callbackId);
    }
  }
  async function listen(event, handler) {
    const callbackId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callbackId });
    } catch (error) {
      unregisterCallback(callbackId);
      throw error;
    }
    registerListener(event, eventId, callbackId);
    return () => unlisten(event, eventId);
  }
  function unlisten(event, eventId) {
    unregisterListener(event, eventId);
    return invoke("plugin:event|unlisten", { event, eventId });
  }
  // Called by the native side: runs every listener of `event` in this page.
  function dispatchEvent(event, payload) {
    let delivered = 0;
    for (const [eventId, entry] of Array.from(listeners)) {
      if (entry.event !== event) {
        continue;
      }
      try {
        if (runCallback(entry.callbackId, { event, id: eventId, payload })) {
          delivered += 1;
        }
      } catch (error) {
        console.error(`a listener of ${event} failed:`, error);
      }
    }
    return delivered;
  }

  const api = Object.freeze({
    invoke,
    transformCallback,
    unregisterCallback,
    event: Object.freeze({ listen, unlisten }),
    __internals: Object.freeze({ runCallback, dispatchEvent, registerListener, unregisterListener }),
  });
  Object.defineProperty(window, GLOBAL, { value: api, writable: false, configurable: false, enumerable: false });
})();
