// The relay between the page object (bridge.js) and the native side. Injected at document start
// into the top frame of the pages a capability covers, in a script world of its own: the script
// message handler exists in that world only, so neither the page's scripts nor any frame inside
// the page can send it a message, and every message comes from this script in a top-level
// document. Each message names the document that sends it (its address as this world reads it),
// so that the native side can tell a call of the page being left from one of the page that
// replaced it. The native side replaces the @@...@@ markers (see bridge.js).
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers["@@HANDLER@@"] : undefined;
  if (!channel) {
    return;
  }
  // The document's address when it started: its origin is what is judged, and that never changes
  // within a document.
  const DOCUMENT = String(window.location.href);
  const REPLY_EVENT = "@@REPLY_EVENT@@";
  const DROPPED = '{"ok":false,"error":"the call was dropped before it was answered"}';
  // One reply event carries every answer; an answer given while it is being dispatched (from a
  // listener of the page) gets an event of its own.
  const replyEvent = document.createEvent("CustomEvent");
  let answering = false;
  const answer = (id, text) => {
    const reply = answering ? document.createEvent("CustomEvent") : replyEvent;
    reply.initCustomEvent(REPLY_EVENT, false, false, id + (typeof text === "string" ? text : DROPPED));
    const outer = answering;
    answering = true;
    try {
      window.dispatchEvent(reply);
    } finally {
      answering = outer;
    }
  };
  window.addEventListener("@@CALL_EVENT@@", (event) => {
    const detail = event.detail;
    const cut = typeof detail === "string" ? detail.indexOf("\n") : -1;
    if (cut <= 0) {
      return;
    }
    event.preventDefault();
    const id = detail.slice(0, cut + 1);
    channel.postMessage(DOCUMENT + detail.slice(cut)).then((text) => answer(id, text), () => answer(id, DROPPED));
  });
})();
