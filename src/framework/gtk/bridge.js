// The framework's page object, injected at document start into the top frame of every page of a
// framework window that a capability covers. It runs in the page's own script world and holds no
// secret: it hands each call to the relay (bridge_relay.js), which runs in a script world of its
// own where the page's scripts cannot reach, and which alone can talk to the native side. Frames
// inside the page have no relay, and a frame of another origin cannot reach this window's events.
// The native side replaces the @@...@@ markers before injection:
//   @@GLOBAL@@       name of the page object on window
//   @@CALL_EVENT@@   event that carries a call to the relay: detail "<id>\n<JSON of the call>"
//   @@REPLY_EVENT@@  event that carries the answer back: detail "<id>\n<JSON of the reply>"
(() => {
  "use strict";
  const GLOBAL = "@@GLOBAL@@";
  if (Object.prototype.hasOwnProperty.call(window, GLOBAL)) {
    return;
  }
  const CALL_EVENT = "@@CALL_EVENT@@";
  const REPLY_EVENT = "@@REPLY_EVENT@@";
  // Taken before any script of the page runs: what the page replaces later is not used here.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const createEvent = Document.prototype.createEvent;
  const initCustomEvent = CustomEvent.prototype.initCustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  let nextCallId = 1;
  const waiting = new Map(); // call id -> function taking the reply text

  EventTarget.prototype.addEventListener.call(window, REPLY_EVENT, (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") {
      return;
    }
    const cut = detail.indexOf("\n");
    const id = Number(detail.slice(0, cut));
    const settle = waiting.get(id);
    if (cut > 0 && settle) {
      waiting.delete(id);
      settle(detail.slice(cut + 1));
    }
  });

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

  // One call event carries every call to the relay. A call made while it is being dispatched (by a
  // listener of the page) gets an event of its own.
  const callEvent = createEvent.call(document, "CustomEvent");
  let handingOver = false;
  // True when the relay took the call.
  function handOver(detail) {
    const event = handingOver ? createEvent.call(document, "CustomEvent") : callEvent;
    initCustomEvent.call(event, CALL_EVENT, false, true, detail);
    const outer = handingOver;
    handingOver = true;
    try {
      return !dispatch.call(window, event);
    } finally {
      handingOver = outer;
    }
  }

  // invoke(command, args) -> Promise of the JSON reply; rejects with the error text.
  function invoke(command, args = {}) {
    let message;
    try {
      message = stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(`the arguments of ${command} cannot be sent: ${error}`);
    }
    const id = nextCallId++;
    return new Promise((resolve, reject) => {
      waiting.set(id, (text) => {
        let reply;
        try {
          reply = parse(text);
        } catch (error) {
          reject("the call was dropped before it was answered");
          return;
        }
        if (reply.ok) {
          resolve(reply.value);
        } else {
          reject(reply.error);
        }
      });
      // The relay takes the call by cancelling the event; nobody took it: no bridge here.
      const taken = handOver(`${id}\n${message}`);
      if (!taken) {
        waiting.delete(id);
        reject("the native bridge is not available in this page");
      }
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
