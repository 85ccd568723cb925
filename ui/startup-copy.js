// The startup page's texts: the two modes in English and Chinese. Loaded before the page script,
// which reads them from window.velmora.startupShell.
(function () {
  "use strict";

  function deepFreeze(object) {
    Object.getOwnPropertyNames(object).forEach(function (name) {
      var value = object[name];
      if (value && typeof value === "object" && !Object.isFrozen(value)) {
        deepFreeze(value);
      }
    });
    return Object.freeze(object);
  }

  var STARTUP_MODES = {
    LOADING: "loading",
    PANEL_UPDATE: "panel-update",
  };

  var STARTUP_COPY = {
    en: {
      loading: {
        title: "Velmora Desktop",
        desc: "Preparing the runtime, please wait.",
        status: "Starting core services...",
      },
      "panel-update": {
        title: "Velmora Desktop",
        desc: "A new panel version is available and is being downloaded and applied.",
        status: "Syncing panel assets...",
      },
    },
    zh: {
      loading: {
        title: "Velmora Desktop",
        desc: "正在准备运行环境，请稍候。",
        status: "正在启动核心服务...",
      },
      "panel-update": {
        title: "Velmora Desktop",
        desc: "检测到新面板版本，正在下载并应用。",
        status: "正在同步面板资源...",
      },
    },
  };

  window.velmora = window.velmora || {};
  window.velmora.startupShell = deepFreeze({
    STARTUP_MODES: STARTUP_MODES,
    STARTUP_COPY: STARTUP_COPY,
  });
})();
