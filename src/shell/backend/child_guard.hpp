#pragma once
// The backend guard: a small single-threaded program that stands between the shell and the
// backend, so that no process of the backend's tree outlives the shell, however the shell ends.
//
// The shell starts the guard with
//   standard input   the read end of a pipe whose write end only the shell holds (the lifeline);
//   standard output and error   the backend's log;
//   descriptor 3     the report pipe (below);
//   arguments        <count> <candidate...> <backend argv...>: the files to try for the backend
//                    program in order (as execvp would), then the backend's argument vector;
//   environment      the backend's environment; the working directory is the backend's.
// The guard first checks these descriptors: when descriptor 3 or standard input is not the pipe
// end it should be (the program run by hand, say), it says so on standard error and exits with
// BAD_DESCRIPTORS_EXIT. It becomes the subreaper of everything it starts, starts the backend as
// the leader of a session and process group of its own (standard input the null device, every
// signal with its default action and none blocked, whatever the guard inherited), and writes a
// Report to descriptor 3: the backend's id (Started), or the errno that kept it from starting
// (Failed). It keeps descriptor 3 open while it runs, and its last act before it exits is a
// Finished report with the backend's wait status, written once nothing of the tree runs any more.
// A guard that ends without it (killed, crashed) may have left the backend's tree running: the
// shell then ends the backend's process group and session itself.
//
// While the backend runs the guard reaps whatever was reparented to it. When the lifeline closes
// (the shell ended in any way) or the guard is asked to end (SIGTERM, SIGINT, SIGHUP, SIGQUIT), it
// ends the whole tree at once with SIGKILL. When the backend itself ends, the guard waits until
// nothing of the backend's process group runs any more (the shell's stop sequence signals that
// group), at most LEFTOVER_GRACE; then it kills what is left of the tree, including processes that
// left the group and were reparented to the guard. It exits last, the way the backend did (the
// same exit code, or the same signal), so the shell's view of the backend's end is unchanged.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace backend::child_guard {

inline constexpr std::string_view PROGRAM_NAME = "velmora-backend-guard";
inline constexpr int REPORT_FD = 3;
// The exit code of a guard started without its report pipe or its lifeline.
inline constexpr int BAD_DESCRIPTORS_EXIT = 2;

// How long the rest of the backend's process group may run on after the backend itself ended
// before the guard kills it: longer than the shell's whole stop sequence, so that the shell's own
// TERM, wait and KILL run as they always did.
inline constexpr std::chrono::milliseconds LEFTOVER_GRACE{12'000};

struct Report {
  // GuardFailed comes from the shell's own child, before or at the exec of the guard.
  enum Kind : std::int32_t { Started = 1, Failed = 2, GuardFailed = 3, Finished = 4 };
  std::int32_t kind = Failed;
  // The backend's process id (Started), the errno of the failure, or the backend's wait status
  // (Finished).
  std::int32_t value = 0;
};

}  // namespace backend::child_guard
