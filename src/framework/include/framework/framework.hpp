// Everything the application's code uses from the framework.
#pragma once

#include "framework/app.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/events.hpp"
#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins.hpp"
#include "framework/tray.hpp"
#include "framework/updater.hpp"
#include "framework/window.hpp"
