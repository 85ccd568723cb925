// The page bridge of Velmora Desktop, evaluated by the shell in pages of the backend's origin when
// a page load starts and again when it finishes. It defines window.velmoraDesktop and
// window.velmoraAppUpdater, mirrors the dashboard's login token and locale to the shell, logs the
// dashboard in without a password when the backend grants a desktop login, routes navigations to
// other origins to the system browser, seeds the chat transport setting and relays the status-bar
// menu's restart signal. It runs at least twice per document, so a second run must be harmless.
//
// The shell fills in the three quoted placeholders before the first evaluation.
(function () {
  "use strict";

  if (typeof window === "undefined") {
    return;
  }

  const TRAY_RESTART_BACKEND_EVENT = '{TRAY_RESTART_BACKEND_EVENT}';
  const CHAT_TRANSPORT_MODE_STORAGE_KEY = '{CHAT_TRANSPORT_MODE_STORAGE_KEY}';
  const CHAT_TRANSPORT_MODE_WEBSOCKET = '{CHAT_TRANSPORT_MODE_WEBSOCKET}';
  const APP_UPDATE_PROGRESS_EVENT = "velmora://app-update-progress";
  const DESKTOP_AUTH_REFRESH_INTERVAL_MS = 6 * 60 * 60 * 1000;
  const DESKTOP_AUTH_RELOAD_SESSION_KEY = "velmora:desktop-auth-bootstrap-reloaded:v1";
  const AUTH_ROUTE_PATTERN = /^#\/auth\/(?:login|setup)(?:[/?]|$)/;
  const RUNTIME_BRIDGE_DETAIL_MAX_LENGTH = 240;
  const RUNTIME_BRIDGE_DETAIL_MAX_ITEMS = 8;
  const RUNTIME_BRIDGE_TRUE_STRINGS = Object.freeze(["1", "true", "yes", "on"]);
  const RUNTIME_BRIDGE_FALSE_STRINGS = Object.freeze(["0", "false", "no", "off"]);
  const RUNTIME_BRIDGE_SENSITIVE_KEY_PATTERN =
    /(token|secret|password|passwd|authorization|cookie|api[_-]?key|access[_-]?key|refresh[_-]?token|credential)/i;

  const BRIDGE_COMMANDS = Object.freeze({
    isDesktopRuntime: "desktop_bridge_is_desktop_runtime",
    getBackendState: "desktop_bridge_get_backend_state",
    getAuthToken: "desktop_bridge_get_auth_token",
    setAuthToken: "desktop_bridge_set_auth_token",
    setShellLocale: "desktop_bridge_set_shell_locale",
    getAppUpdateChannel: "desktop_bridge_get_app_update_channel",
    setAppUpdateChannel: "desktop_bridge_set_app_update_channel",
    restartBackend: "desktop_bridge_restart_backend",
    stopBackend: "desktop_bridge_stop_backend",
    pickDirectory: "desktop_bridge_pick_directory",
    openExternalUrl: "desktop_bridge_open_external_url",
    openRepairInstall: "desktop_bridge_open_repair_install",
    checkAppUpdate: "desktop_bridge_check_app_update",
    installAppUpdate: "desktop_bridge_install_app_update",
    setWindowTheme: "desktop_bridge_set_window_theme",
    minimizeWindow: "desktop_bridge_minimize_window",
    toggleMaximizeWindow: "desktop_bridge_toggle_maximize_window",
    closeWindow: "desktop_bridge_close_window",
  });

  // Either sign makes a development build: a production NODE_ENV does not cancel __DEV__.
  const IS_DEV = (() => {
    try {
      if (typeof process === "object" && process !== null &&
          typeof process.env === "object" && process.env !== null &&
          process.env.NODE_ENV !== "production") {
        return true;
      }
    } catch (_) {
      // A page without a usable process object is not a development build by that sign.
    }
    return typeof __DEV__ !== "undefined" && __DEV__ === true;
  })();

  function devWarn(...args) {
    if (IS_DEV && typeof console !== "undefined" && typeof console.warn === "function") {
      console.warn(...args);
    }
  }

  function consoleWarn(...args) {
    if (typeof console !== "undefined" && typeof console.warn === "function") {
      console.warn(...args);
    }
  }

  // --- platform attribute (every evaluation, before the guard) ----------------------------------
  (function setPlatformAttribute() {
    try {
      const agent = typeof navigator !== "undefined" && typeof navigator.userAgent === "string"
        ? navigator.userAgent : "";
      const root = typeof document !== "undefined" ? document.documentElement : null;
      if (!root || !root.dataset) {
        return;
      }
      if (/Mac OS X|Macintosh/i.test(agent)) {
        root.dataset.velmoraDesktopPlatform = "macos";
      } else if (/Windows/i.test(agent)) {
        root.dataset.velmoraDesktopPlatform = "windows";
      } else if (/Linux/i.test(agent)) {
        root.dataset.velmoraDesktopPlatform = "linux";
      }
    } catch (_) {
      // The attribute is a hint for the layout; a page without a root element goes without it.
    }
  })();

  // --- idempotence guard -------------------------------------------------------------------------
  const existing = window.velmoraDesktop;
  const existingState = window.__velmoraDesktopTrayRestartState;
  if (existing && existing.__shellBridge === true && typeof existing.onTrayRestartBackend === "function" &&
      existingState && typeof existingState.unlistenTrayRestartBackendEvent === "function") {
    return;
  }

  // --- the framework's page side -------------------------------------------------------------------
  const ipc = window.__APP_IPC__;
  const invoke = ipc && typeof ipc.invoke === "function" ? ipc.invoke.bind(ipc) : null;
  if (!invoke) {
    return;
  }
  const transformCallback = typeof ipc.transformCallback === "function" ? ipc.transformCallback.bind(ipc) : null;
  const eventApi = ipc.event && typeof ipc.event === "object" ? ipc.event : null;
  const internals = ipc.__internals && typeof ipc.__internals === "object" ? ipc.__internals : null;

  // --- tray-restart state, shared by every evaluation in this document ---------------------------------
  const trayRestartState = window.__velmoraDesktopTrayRestartState || {
    handlers: new Set(),
    pending: 0,
    lastToken: 0,
    unlistenTrayRestartBackendEvent: null,
  };
  if (!(trayRestartState.handlers instanceof Set)) {
    trayRestartState.handlers = new Set();
  }
  if (typeof trayRestartState.pending !== "number" || !Number.isFinite(trayRestartState.pending)) {
    trayRestartState.pending = 0;
  }
  if (typeof trayRestartState.lastToken !== "number" || !Number.isFinite(trayRestartState.lastToken)) {
    trayRestartState.lastToken = 0;
  }
  if (trayRestartState.unlistenTrayRestartBackendEvent === undefined) {
    trayRestartState.unlistenTrayRestartBackendEvent = null;
  }
  window.__velmoraDesktopTrayRestartState = trayRestartState;

  // --- bridge calls ----------------------------------------------------------------------------------
  function rejectionText(error) {
    if (typeof error === "string") {
      return error;
    }
    if (error instanceof Error) {
      return error.message || String(error);
    }
    try {
      return String(error);
    } catch (_) {
      return "unknown error";
    }
  }

  // Resolves with the shell's reply, or {"ok": false, "reason"} when the call is rejected.
  function invokeBridge(command, args) {
    let call;
    try {
      call = invoke(command, args === undefined ? {} : args);
    } catch (error) {
      return Promise.resolve({ ok: false, reason: rejectionText(error) });
    }
    return Promise.resolve(call).catch((error) => ({ ok: false, reason: rejectionText(error) }));
  }

  // --- storage helpers ---------------------------------------------------------------------------------
  function normalizeStoredValue(value) {
    return typeof value === "string" && value.length > 0 ? value : null;
  }

  function getLocalStorage() {
    try {
      return window.localStorage || null;
    } catch (_) {
      return null;
    }
  }

  function readLocalStorage(key) {
    try {
      const storage = getLocalStorage();
      return storage ? normalizeStoredValue(storage.getItem(key)) : null;
    } catch (_) {
      return null;
    }
  }

  function getSessionStorage() {
    try {
      const storage = window.sessionStorage;
      if (!storage) {
        return null;
      }
      // A storage that throws on use (private modes, quotas) counts as unusable.
      storage.getItem(DESKTOP_AUTH_RELOAD_SESSION_KEY);
      return storage;
    } catch (_) {
      return null;
    }
  }

  // --- token and locale mirroring ------------------------------------------------------------------------
  function syncAuthToken(value) {
    const token = arguments.length === 0 ? readLocalStorage("token") : normalizeStoredValue(value);
    return invokeBridge(BRIDGE_COMMANDS.setAuthToken, { authToken: token });
  }

  function syncShellLocale(value) {
    const locale = arguments.length === 0 ? readLocalStorage("velmora-locale") : normalizeStoredValue(value);
    return invokeBridge(BRIDGE_COMMANDS.setShellLocale, { locale });
  }

  // --- desktop login (one at a time per evaluation) -------------------------------------------------------
  let desktopAuthInFlight = null;

  async function performDesktopAuthRefresh() {
    try {
      const reply = await invokeBridge(BRIDGE_COMMANDS.getAuthToken);
      const granted = reply && reply.ok === true &&
        typeof reply.token === "string" && reply.token.length > 0 &&
        typeof reply.username === "string" && reply.username.length > 0;
      if (!granted) {
        devWarn("velmoraDesktop: desktop passwordless authentication unavailable", reply && reply.reason);
        return reply;
      }
      try {
        const storage = window.localStorage;
        storage.setItem("user", reply.username);
        storage.setItem("token", reply.token);
        storage.removeItem("change_pwd_hint");
        storage.removeItem("md5_pwd_hint");
        storage.removeItem("password_upgrade_required");
      } catch (error) {
        devWarn("velmoraDesktop: failed to persist desktop authentication", error);
        return { ok: false, reason: "Unable to persist desktop authentication." };
      }
      await syncAuthToken(reply.token);
      const session = getSessionStorage();
      if (session && session.getItem(DESKTOP_AUTH_RELOAD_SESSION_KEY) !== "true") {
        // The dashboard mounts after its first route change; moving it off its login route while
        // that change runs can leave its root empty. One reload lets it start with the token.
        session.setItem(DESKTOP_AUTH_RELOAD_SESSION_KEY, "true");
        window.location.reload();
        return reply;
      }
      const app = document.getElementById("app");
      if (app && app.hasChildNodes() && AUTH_ROUTE_PATTERN.test(window.location.hash)) {
        window.location.hash = "/welcome";
      }
      return reply;
    } catch (error) {
      devWarn("velmoraDesktop: failed to refresh desktop authentication", error);
      return { ok: false, reason: "Unable to refresh desktop authentication." };
    }
  }

  function refreshDesktopAuthSession() {
    if (desktopAuthInFlight) {
      return desktopAuthInFlight;
    }
    const running = performDesktopAuthRefresh();
    desktopAuthInFlight = running;
    const release = () => {
      if (desktopAuthInFlight === running) {
        desktopAuthInFlight = null;
      }
    };
    running.then(release, release);
    return running;
  }

  // --- event listening ---------------------------------------------------------------------------------------
  async function createLegacyEventListener(event, handler) {
    if (!transformCallback) {
      throw new Error("no supported event-listener interface exists in this page");
    }
    const callbackId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callbackId });
    } catch (error) {
      throw new Error(`plugin:event|listen failed: ${rejectionText(error)}`);
    }
    if (internals && typeof internals.registerListener === "function") {
      internals.registerListener(event, eventId, callbackId);
    }
    return () => {
      try {
        if (internals && typeof internals.unregisterListener === "function") {
          internals.unregisterListener(event, eventId);
        }
      } catch (_) {
        // Forgetting a listener that is gone already is not a failure.
      }
      Promise.resolve()
        .then(() => invoke("plugin:event|unlisten", { event, eventId }))
        .catch(() => {});
    };
  }

  function createEventListener(event, handler) {
    if (eventApi && typeof eventApi.listen === "function") {
      return Promise.resolve(eventApi.listen(event, handler));
    }
    return createLegacyEventListener(event, handler);
  }

  // --- tray-restart relay ----------------------------------------------------------------------------------
  function shouldEmitForToken(payload) {
    const token = Number(payload);
    if (payload !== null && payload !== undefined && Number.isFinite(token) && token > 0) {
      if (token <= trayRestartState.lastToken) {
        return false;
      }
      trayRestartState.lastToken = token;
      return true;
    }
    trayRestartState.lastToken += 1;
    return true;
  }

  function emitTrayRestart(payload) {
    if (!shouldEmitForToken(payload)) {
      return;
    }
    if (trayRestartState.handlers.size === 0) {
      trayRestartState.pending += 1;
      return;
    }
    for (const handler of Array.from(trayRestartState.handlers)) {
      try {
        handler();
      } catch (_) {
        // One handler's failure must not keep the signal from the others.
      }
    }
  }

  function onTrayRestartBackend(callback) {
    if (typeof callback !== "function") {
      return () => {};
    }
    const handler = () => callback();
    trayRestartState.handlers.add(handler);
    while (trayRestartState.pending > 0) {
      trayRestartState.pending -= 1;
      handler();
    }
    return () => {
      trayRestartState.handlers.delete(handler);
    };
  }

  async function listenToTrayRestartBackendEvent() {
    if (typeof trayRestartState.unlistenTrayRestartBackendEvent === "function") {
      return;
    }
    try {
      const unlisten = await createEventListener(TRAY_RESTART_BACKEND_EVENT, (event) => {
        emitTrayRestart(event ? event.payload : undefined);
      });
      if (typeof unlisten === "function") {
        trayRestartState.unlistenTrayRestartBackendEvent = unlisten;
      }
    } catch (error) {
      consoleWarn("Failed to listen for tray restart backend event", error);
    }
  }

  // --- runtime detail for the fallback warning ------------------------------------------------------------
  function truncateRuntimeBridgeDetail(value) {
    if (typeof value === "string" && value.length > RUNTIME_BRIDGE_DETAIL_MAX_LENGTH) {
      return `${value.slice(0, RUNTIME_BRIDGE_DETAIL_MAX_LENGTH)}...`;
    }
    return value;
  }

  function summarizeRuntimeBridgeValue(value, depth = 0) {
    if (value === null || typeof value === "string" || typeof value === "number" || typeof value === "boolean") {
      return value;
    }
    if (value instanceof Error) {
      return truncateRuntimeBridgeDetail(`${value.name}: ${value.message}`);
    }
    if (value === undefined) {
      return "[undefined]";
    }
    if (typeof value === "function") {
      return "[function]";
    }
    if (typeof value !== "object") {
      return `[${typeof value}]`;
    }
    if (depth > 0) {
      return Array.isArray(value) ? `[array:${value.length}]` : "[object]";
    }
    if (Array.isArray(value)) {
      const sample = value.slice(0, RUNTIME_BRIDGE_DETAIL_MAX_ITEMS).map((item) => summarizeRuntimeBridgeValue(item, depth + 1));
      if (value.length > sample.length) {
        sample.push(`[+${value.length - sample.length} items]`);
      }
      return sample;
    }
    const keys = Object.keys(value);
    const summary = {};
    for (const key of keys.slice(0, RUNTIME_BRIDGE_DETAIL_MAX_ITEMS)) {
      summary[key] = RUNTIME_BRIDGE_SENSITIVE_KEY_PATTERN.test(key)
        ? "[redacted]"
        : summarizeRuntimeBridgeValue(value[key], depth + 1);
    }
    if (keys.length > RUNTIME_BRIDGE_DETAIL_MAX_ITEMS) {
      summary.__omittedKeys = keys.length - RUNTIME_BRIDGE_DETAIL_MAX_ITEMS;
    }
    return summary;
  }

  function sanitizeRuntimeBridgeDetail(detail) {
    if (detail instanceof Error) {
      return truncateRuntimeBridgeDetail(`${detail.name}: ${detail.message}`);
    }
    if (typeof detail === "string") {
      return truncateRuntimeBridgeDetail(detail);
    }
    if (typeof detail === "number" || typeof detail === "boolean") {
      return String(detail);
    }
    if (detail && typeof detail === "object") {
      const hasReason = typeof detail.reason === "string" && detail.reason.length > 0;
      const hasOk = typeof detail.ok === "boolean";
      if (hasReason || hasOk) {
        const parts = [];
        if (hasOk) {
          parts.push(`ok=${detail.ok}`);
        }
        if (hasReason) {
          parts.push(`reason=${detail.reason}`);
        }
        return truncateRuntimeBridgeDetail(parts.join(" "));
      }
      try {
        return truncateRuntimeBridgeDetail(JSON.stringify(summarizeRuntimeBridgeValue(detail)));
      } catch (_) {
        return `type=${Object.prototype.toString.call(detail)}`;
      }
    }
    return String(detail);
  }

  function logRuntimeBridgeFallback(command, fallbackValue, detail) {
    if (typeof console === "undefined" || typeof console.warn !== "function") {
      return;
    }
    console.warn(`[velmoraDesktop] ${command} fallback to ${fallbackValue}`, sanitizeRuntimeBridgeDetail(detail));
  }

  function getStrictBooleanFallback(command, fallbackValue) {
    if (typeof fallbackValue === "boolean") {
      return fallbackValue;
    }
    if (fallbackValue === undefined || fallbackValue === null) {
      return false;
    }
    if (typeof fallbackValue === "number") {
      if (fallbackValue === 1) {
        return true;
      }
      if (fallbackValue === 0) {
        return false;
      }
      logRuntimeBridgeFallback(command, false, `invalid numeric fallback (${fallbackValue}), force false`);
      return false;
    }
    if (typeof fallbackValue === "string") {
      const text = fallbackValue.trim().toLowerCase();
      if (RUNTIME_BRIDGE_TRUE_STRINGS.includes(text)) {
        return true;
      }
      if (RUNTIME_BRIDGE_FALSE_STRINGS.includes(text)) {
        return false;
      }
      logRuntimeBridgeFallback(command, false,
        `invalid string fallback (${truncateRuntimeBridgeDetail(fallbackValue)}), force false`);
      return false;
    }
    logRuntimeBridgeFallback(command, false, `invalid fallback type (${typeof fallbackValue}), force false`);
    return false;
  }

  async function isRuntimeBridgeEnabled(command, fallbackValue) {
    const fallback = getStrictBooleanFallback(command, fallbackValue);
    const result = await invokeBridge(command);
    if (typeof result === "boolean") {
      return result;
    }
    logRuntimeBridgeFallback(command, fallback, `non-boolean result: ${String(result)}`);
    return fallback;
  }

  // --- navigation routing -----------------------------------------------------------------------------------
  function normalizeExternalHttpUrl(target) {
    if (typeof URL !== "undefined" && target instanceof URL) {
      return target.protocol === "http:" || target.protocol === "https:" ? target : null;
    }
    if (typeof target !== "string") {
      return null;
    }
    const text = target.trim();
    if (!text) {
      return null;
    }
    let url;
    try {
      url = new URL(text, window.location.href);
    } catch (_) {
      return null;
    }
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  }

  function isBridgeFailure(value) {
    return value !== null && typeof value === "object" && Object.prototype.hasOwnProperty.call(value, "ok") &&
      value.ok === false;
  }

  function warnOpenFailure(phase, url, error) {
    devWarn("[velmoraDesktop] openExternalUrl bridge failure", { phase, url, error });
  }

  // True when the navigation to `target` was handed to the system browser.
  function openExternalUrl(target) {
    const url = normalizeExternalHttpUrl(target);
    if (!url) {
      return false;
    }
    if (url.origin === window.location.origin) {
      return false;
    }
    const desktop = window.velmoraDesktop;
    if (!desktop || typeof desktop.openExternalUrl !== "function") {
      return false;
    }
    const href = url.href;
    let outcome;
    try {
      outcome = desktop.openExternalUrl(href);
    } catch (error) {
      warnOpenFailure("sync", href, error);
      return false;
    }
    if (outcome && typeof outcome.then === "function") {
      outcome.then(
        (value) => {
          if (isBridgeFailure(value)) {
            warnOpenFailure("result", href, value.reason !== undefined ? value.reason : value);
          }
        },
        (error) => warnOpenFailure("async", href, error),
      );
      return true;
    }
    if (isBridgeFailure(outcome)) {
      warnOpenFailure("result", href, outcome.reason !== undefined ? outcome.reason : outcome);
      return false;
    }
    return true;
  }

  function safePatch(label, change) {
    try {
      change();
    } catch (error) {
      if (error instanceof TypeError) {
        devWarn(`velmoraDesktop: failed to patch ${label}`, error);
        return;
      }
      throw error;
    }
  }

  function createWindowOpenHandle(url) {
    let closed = false;
    const href = url === null || url === undefined ? "" : String(url);
    return {
      get closed() {
        return closed;
      },
      set closed(value) {
        closed = Boolean(value);
      },
      close() {
        closed = true;
      },
      focus() {},
      location: { href },
      opener: null,
    };
  }

  function installWindowOpenBridge() {
    const nativeOpen = typeof window.open === "function" ? window.open : null;
    safePatch("window.__velmoraNativeWindowOpen", () => {
      Object.defineProperty(window, "__velmoraNativeWindowOpen", {
        value: nativeOpen,
        writable: false,
        enumerable: false,
        configurable: true,
      });
    });
    const callNative = (args) => (nativeOpen ? nativeOpen.apply(window, args) : null);
    safePatch("window.open", () => {
      window.open = function (url, target, features) {
        const args = Array.prototype.slice.call(arguments);
        if (target === "_self" || target === "_top" || target === "_parent") {
          return callNative(args);
        }
        if (openExternalUrl(url)) {
          return createWindowOpenHandle(url);
        }
        return callNative(args);
      };
    });
  }

  function findAnchor(event) {
    let node = event.target;
    while (node && node !== document) {
      if (node.nodeType === 1 && typeof node.closest === "function") {
        const anchor = node.closest("a[href]");
        if (anchor) {
          return anchor;
        }
        break;
      }
      node = node.parentNode;
    }
    if (typeof event.composedPath === "function") {
      for (const item of event.composedPath()) {
        if (typeof HTMLAnchorElement !== "undefined" && item instanceof HTMLAnchorElement &&
            item.hasAttribute("href")) {
          return item;
        }
      }
    }
    return null;
  }

  function installExternalAnchorInterceptor() {
    document.addEventListener("click", (event) => {
      if (event.defaultPrevented || event.button !== 0 ||
          event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) {
        return;
      }
      const anchor = findAnchor(event);
      if (!anchor || anchor.hasAttribute("download")) {
        return;
      }
      const target = anchor.getAttribute("href") || anchor.href;
      if (openExternalUrl(target)) {
        event.preventDefault();
      }
    }, true);
  }

  function installLocationNavigationBridge() {
    const location = window.location;
    const nativeAssign = typeof location.assign === "function" ? location.assign.bind(location) : null;
    const nativeReplace = typeof location.replace === "function" ? location.replace.bind(location) : null;
    safePatch("location.assign", () => {
      location.assign = function (url) {
        if (!openExternalUrl(url) && nativeAssign) {
          nativeAssign(url);
        }
      };
    });
    safePatch("location.replace", () => {
      location.replace = function (url) {
        if (!openExternalUrl(url) && nativeReplace) {
          nativeReplace(url);
        }
      };
    });
    let owner = location;
    let descriptor = Object.getOwnPropertyDescriptor(owner, "href");
    if (!descriptor) {
      owner = Object.getPrototypeOf(location);
      descriptor = owner ? Object.getOwnPropertyDescriptor(owner, "href") : undefined;
    }
    if (!descriptor || typeof descriptor.set !== "function") {
      return;
    }
    const nativeGet = typeof descriptor.get === "function" ? descriptor.get : null;
    const nativeSet = descriptor.set;
    safePatch("location.href", () => {
      Object.defineProperty(location, "href", {
        configurable: true,
        enumerable: descriptor.enumerable,
        get() {
          return nativeGet ? nativeGet.call(location) : String(location);
        },
        set(value) {
          if (!openExternalUrl(value)) {
            nativeSet.call(location, value);
          }
        },
      });
    });
  }

  function installNavigationRouting() {
    installWindowOpenBridge();
    installExternalAnchorInterceptor();
    installLocationNavigationBridge();
  }

  // --- local storage mirroring ----------------------------------------------------------------------------------
  function patchLocalStorageBridgeSync() {
    if (window.__velmoraDesktopStorageSyncPatched) {
      return;
    }
    if (window.__velmoraDesktopTokenSyncPatched) {
      window.__velmoraDesktopStorageSyncPatched = true;
      return;
    }
    try {
      const storage = getLocalStorage();
      // A storage's own members cannot be replaced: setting or defining one stores an item of that
      // name instead. The wrappers go on the prototype and act for the local storage alone.
      const proto = storage ? Object.getPrototypeOf(storage) : null;
      if (!proto || typeof proto.setItem !== "function" || typeof proto.removeItem !== "function" ||
          typeof proto.clear !== "function") {
        return;
      }
      const nativeSetItem = proto.setItem;
      const nativeRemoveItem = proto.removeItem;
      const nativeClear = proto.clear;
      window.__velmoraDesktopStorageSyncPatched = true;
      window.__velmoraDesktopTokenSyncPatched = true;
      proto.setItem = function (key, value) {
        const result = nativeSetItem.call(this, key, value);
        if (this === getLocalStorage()) {
          const name = String(key);
          if (name === "token") {
            void syncAuthToken(readLocalStorage("token"));
          } else if (name === "velmora-locale") {
            void syncShellLocale(readLocalStorage("velmora-locale"));
          }
        }
        return result;
      };
      proto.removeItem = function (key) {
        const result = nativeRemoveItem.call(this, key);
        if (this === getLocalStorage()) {
          const name = String(key);
          if (name === "token") {
            void syncAuthToken(null);
            void refreshDesktopAuthSession();
          } else if (name === "velmora-locale") {
            void syncShellLocale(null);
          }
        }
        return result;
      };
      proto.clear = function () {
        const result = nativeClear.call(this);
        if (this === getLocalStorage()) {
          void syncAuthToken(null);
          void syncShellLocale(null);
          void refreshDesktopAuthSession();
        }
        return result;
      };
    } catch (_) {
      // A storage the page cannot wrap is left as it is.
    }
  }

  // --- chat transport seeding ----------------------------------------------------------------------------------
  function ensureDefaultChatTransportMode() {
    let storage;
    try {
      storage = window.localStorage;
      if (!storage) {
        throw new Error("local storage is unavailable");
      }
    } catch (error) {
      devWarn("[velmoraDesktop] failed to seed default chat transport mode", { phase: "storage", error });
      return;
    }
    let current;
    try {
      current = storage.getItem(CHAT_TRANSPORT_MODE_STORAGE_KEY);
    } catch (error) {
      devWarn("[velmoraDesktop] failed to seed default chat transport mode", { phase: "read", error });
      return;
    }
    if (current !== null) {
      return;
    }
    try {
      storage.setItem(CHAT_TRANSPORT_MODE_STORAGE_KEY, CHAT_TRANSPORT_MODE_WEBSOCKET);
    } catch (error) {
      devWarn("[velmoraDesktop] failed to seed default chat transport mode", { phase: "write", error });
    }
  }

  // --- updates -----------------------------------------------------------------------------------------------------
  async function installAppUpdate(onProgress) {
    let unlisten = null;
    if (typeof onProgress === "function") {
      try {
        unlisten = await createEventListener(APP_UPDATE_PROGRESS_EVENT, (event) => {
          try {
            onProgress(event ? event.payload : undefined);
          } catch (_) {
            // The page's progress display must not end the install.
          }
        });
      } catch (error) {
        consoleWarn("Failed to listen for app update progress", error);
      }
    }
    try {
      return await invokeBridge(BRIDGE_COMMANDS.installAppUpdate);
    } finally {
      if (typeof unlisten === "function") {
        try {
          unlisten();
        } catch (_) {
          // The listener ends with the page at the latest.
        }
      }
    }
  }

  // The text of an argument. A value without a text (its conversion throws) makes the method
  // resolve with a failure record instead of throwing: no page method throws or rejects.
  function textArgument(value) {
    if (typeof value === "string") {
      return value;
    }
    return value === null || value === undefined ? "" : String(value);
  }

  // --- the page objects ------------------------------------------------------------------------------------------------
  window.velmoraDesktop = {
    __shellBridge: true,
    isDesktop: true,
    isDesktopRuntime: () => isRuntimeBridgeEnabled(BRIDGE_COMMANDS.isDesktopRuntime, true),
    getBackendState: () => invokeBridge(BRIDGE_COMMANDS.getBackendState),
    refreshAuthSession: () => refreshDesktopAuthSession(),
    restartBackend: async (token = null) => {
      const authToken = typeof token === "string" && token.length > 0 ? token : readLocalStorage("token");
      await invokeBridge(BRIDGE_COMMANDS.setAuthToken, { authToken });
      return invokeBridge(BRIDGE_COMMANDS.restartBackend, { authToken });
    },
    stopBackend: () => invokeBridge(BRIDGE_COMMANDS.stopBackend),
    setWindowTheme: (theme) =>
      invokeBridge(BRIDGE_COMMANDS.setWindowTheme, { theme: typeof theme === "string" ? theme : null }),
    minimizeWindow: () => invokeBridge(BRIDGE_COMMANDS.minimizeWindow),
    toggleMaximizeWindow: () => invokeBridge(BRIDGE_COMMANDS.toggleMaximizeWindow),
    closeWindow: () => invokeBridge(BRIDGE_COMMANDS.closeWindow),
    pickDirectory: async (defaultPath = null) => {
      const result = await invokeBridge(BRIDGE_COMMANDS.pickDirectory, {
        defaultPath: typeof defaultPath === "string" ? defaultPath : null,
      });
      return typeof result === "string" ? result : null;
    },
    openExternalUrl: (url) => {
      let text;
      try {
        text = textArgument(url);
      } catch (error) {
        return Promise.resolve({ ok: false, reason: rejectionText(error) });
      }
      if (!text.trim()) {
        return Promise.resolve({ ok: true, reason: null });
      }
      return invokeBridge(BRIDGE_COMMANDS.openExternalUrl, { url: text });
    },
    openRepairInstall: () => invokeBridge(BRIDGE_COMMANDS.openRepairInstall),
    onTrayRestartBackend,
  };

  window.velmoraAppUpdater = {
    getUpdateChannel: () => invokeBridge(BRIDGE_COMMANDS.getAppUpdateChannel),
    setUpdateChannel: (channel) => {
      let text;
      try {
        text = textArgument(channel);
      } catch (error) {
        return Promise.resolve({ ok: false, reason: rejectionText(error), channel: null });
      }
      return invokeBridge(BRIDGE_COMMANDS.setAppUpdateChannel, { channel: text });
    },
    checkForAppUpdate: () => invokeBridge(BRIDGE_COMMANDS.checkAppUpdate),
    installAppUpdate,
  };

  // Exposed for the shell's tests of the pure helpers, which run in this same page.
  Object.defineProperty(window.velmoraDesktop, "__testing", {
    value: Object.freeze({
      truncateRuntimeBridgeDetail,
      sanitizeRuntimeBridgeDetail,
      summarizeRuntimeBridgeValue,
      getStrictBooleanFallback,
      isRuntimeBridgeEnabled,
      normalizeExternalHttpUrl,
    }),
    enumerable: false,
  });

  // --- start-up, in this order -------------------------------------------------------------------------------------------
  installNavigationRouting();
  void listenToTrayRestartBackendEvent();
  patchLocalStorageBridgeSync();
  ensureDefaultChatTransportMode();
  void syncAuthToken();
  void syncShellLocale();
  void refreshDesktopAuthSession();
  window.setInterval(() => {
    void refreshDesktopAuthSession();
  }, DESKTOP_AUTH_REFRESH_INTERVAL_MS);
})();
