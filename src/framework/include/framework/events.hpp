// Events the framework reports to the application: window events, page loads and run events.
// Every handler is called on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/config.hpp"

namespace framework {

struct WindowEvent {
    enum class Kind {
        CloseRequested,
        Focused,
        Moved,
        Resized,
        Destroyed,
        ScaleFactorChanged,
        DragDrop,
        ThemeChanged,
    };
    Kind kind = Kind::Focused;
    bool focused = false;                // Focused
    int x = 0, y = 0;                    // Moved
    std::uint32_t width = 0, height = 0; // Resized
    double scale_factor = 1.0;           // ScaleFactorChanged
    std::vector<std::string> paths;      // DragDrop
    Theme theme = Theme::Light;          // ThemeChanged

    // Holds a close request back (CloseRequested only): the window stays open.
    void prevent_close() { m_close_prevented = true; }
    [[nodiscard]] bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented = false;
};

struct PageLoadEvent {
    enum class Kind { Started, Finished };
    Kind kind = Kind::Started;
    std::string url;
    std::string window_label;
};

struct RunEvent {
    enum class Kind {
        // An exit was asked for: by the application (with its code), by the framework when the last
        // window closed or a termination signal came (no code), or as a restart.
        ExitRequested,
        // The event loop is ending; the process ends after it.
        Exit,
        // The user activated the running application again.
        Reopen,
    };
    Kind kind = Kind::ExitRequested;
    std::optional<int> code;          // ExitRequested
    // ExitRequested: an application restart, which cannot be held back. A handler may clear it
    // (when a quit is already under way, say): the request is then a plain exit request, which it
    // may hold back like any other.
    bool restart = false;
    bool has_visible_windows = false; // Reopen

    // Holds the exit request back; ignored for a restart request.
    void prevent_exit() { m_exit_prevented = true; }
    [[nodiscard]] bool exit_prevented() const { return m_exit_prevented && !restart; }

private:
    bool m_exit_prevented = false;
};

}  // namespace framework
