#pragma once
// The handles of the seven status-bar menu items, placed in the managed state by tray::setup so
// that text refreshes and check-mark updates can reach them. Written once, then only read.

#include "framework/tray.hpp"

struct TrayMenuState {
  framework::MenuItem toggle_window;
  framework::MenuItem reload_window;
  framework::MenuItem restart_backend;
  framework::CheckMenuItem launch_at_login;
  framework::CheckMenuItem silent_launch;
  framework::CheckMenuItem close_to_tray;
  framework::MenuItem quit;
};
