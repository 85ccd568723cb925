#pragma once
// The bounds of one page call. The native side refuses a call beyond them before reading it; the
// page channel's module in WebKit's web process refuses one over the size bound before copying it
// to the window (it only spares that work: a compromised web process skips it). No library beyond
// the C++ one: the module includes this header.

#include <cstddef>
#include <string_view>

namespace framework {

// The JSON text of one call ({"command": ..., "args": ...}) has at most this many bytes. The
// dashboard's largest arguments are a login token (a few hundred bytes), an address for the system
// browser and a folder path (a few kilobytes at most): 1 MiB leaves a margin of more than a
// hundred times and keeps what one call costs the shell to a few megabytes. A text beyond it is
// refused before it is parsed.
inline constexpr std::size_t MAX_CALL_TEXT_BYTES = 1'048'576;
inline constexpr std::string_view CALL_TOO_LARGE_ERROR =
    "the bridge message is too large: a call may have at most 1048576 bytes of JSON text";

// Arrays and objects in the text nest at most this deep, the call's own object counting as the
// first level (an event payload thus nests at most 510 levels). The native side copies, compares
// and writes JSON values recursively, so an unbounded depth would end the process on a stack
// overflow, and an event reaches its page in a script whose parser gives up a few thousand levels
// down (the event would be lost after its emit was answered); the dashboard's values nest a few
// levels.
inline constexpr std::size_t MAX_CALL_NESTING = 512;
inline constexpr std::string_view CALL_TOO_DEEP_ERROR =
    "the bridge message is nested too deeply: a call may nest arrays and objects at most 512 levels deep";

}  // namespace framework
