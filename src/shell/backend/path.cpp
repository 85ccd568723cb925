/*
 * Builds the PATH handed to the backend child. Candidate tool directories come from an extra-path
 * variable, the home directory, NVM_BIN, VOLTA_HOME and fixed Homebrew and /usr/local locations.
 * add_path_candidate filters them and they are put in front of the shell's own PATH entries. One
 * set of path_key spellings, seeded from the shell's PATH, drops candidates that are already on it
 * or repeated. backend_path_override caches the result for the process, and the debug helpers turn
 * a launch plan into a bracketed argument list for logs.
 */
#include "backend/path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "support/text.hpp"

namespace backend::path {

namespace fs = std::filesystem;

namespace {

// The home directory: HOME, else the password database.
std::optional<std::string> home_dir() {
  // An unset or empty HOME falls through to the password entry of the real user id.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  // getpwuid_r fails with ERANGE when the entry's strings do not fit this 16384-byte buffer; that
  // case, like a missing entry, gives nullopt.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

// Empty parts are kept: "a::b" gives "a", "", "b"; an empty text gives one empty part; "a:" gives
// "a" and a trailing "".
std::vector<std::string> split_colon(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(':', start), text.size());
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string path_key(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    // A "." counts only as the very first part of a relative path.
    if (!part.empty() && (part != "." || (start == 0 && !absolute))) {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // Example: "/usr//local/./bin/" yields "/usr/local/bin", and "/" alone yields "/". A ".." stays
  // as written, so parent steps are not resolved, and "./bin" keeps a different key from "bin".
  std::string key(absolute ? 1 : 0, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      key.push_back('/');
    }
    key.append(parts[i]);
  }
  return key;
}

void add_path_candidate(const std::string& candidate, std::set<std::string>& seen,
                        std::vector<std::string>& accepted) {
  if (candidate.empty()) {
    return;
  }
  std::error_code ec;
  // Any filesystem error counts as not a directory; the check follows symlinks, so a link to a
  // directory is accepted.
  if (!fs::is_directory(fs::path(candidate), ec)) {
    return;
  }
  // Because the set was seeded from the shell's PATH, a directory already there is skipped, and
  // among candidates with the same key the earliest wins.
  if (!seen.insert(path_key(candidate)).second) {
    return;
  }
  accepted.push_back(candidate);
}

void log_backend_path_augmentation(const std::vector<std::string>& accepted,
                                   const app_helpers::Logger& log) {
  std::string names;
  for (const auto& dir : accepted) {
    if (!names.empty()) {
      names += ", ";
    }
    names += support::text::from_utf8_lossy(dir);
  }
  log(fmt::format("backend PATH augmented with {} prepended directories: {}", accepted.size(),
                  names));
}

std::optional<std::string> build_backend_path_override(const app_helpers::Logger& log) {
  const char* shell_path = std::getenv("PATH");
  // Entries stay verbatim, empty ones included, so that they can be appended unchanged after the
  // prepended directories; only non-empty ones seed the key set.
  const std::vector<std::string> entries = split_colon(shell_path != nullptr ? shell_path : "");
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (!entry.empty()) {
      seen.insert(path_key(entry));
    }
  }

  std::vector<std::string> accepted;
  // Candidates are tried in this order, and that order is kept in the result, so earlier sources
  // win lookups in the child.
  if (const char* extra = std::getenv("VELMORA_DESKTOP_EXTRA_PATH")) {
    for (const auto& entry : split_colon(extra)) {
      add_path_candidate(entry, seen, accepted);
    }
  }
  if (const auto home = home_dir()) {
    add_path_candidate((fs::path(*home) / ".local" / "bin").native(), seen, accepted);
    add_path_candidate((fs::path(*home) / ".nvm" / "current" / "bin").native(), seen, accepted);
  }
  if (const char* nvm_bin = std::getenv("NVM_BIN")) {
    add_path_candidate(nvm_bin, seen, accepted);
  }
  if (const char* volta = std::getenv("VOLTA_HOME")) {
    add_path_candidate((fs::path(volta) / "bin").native(), seen, accepted);
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                            "/usr/local/sbin"}) {
    add_path_candidate(fixed, seen, accepted);
  }
  if (accepted.empty()) {
    return std::nullopt;
  }

  std::string joined;
  bool first = true;
  const auto append = [&](const std::string& part) {
    if (!first) {
      joined += ':';
    }
    joined += part;
    first = false;
  };
  for (const auto& dir : accepted) {
    // A colon inside a directory would split it into two entries once joined, so the whole
    // override is dropped. The shell's own entries need no check, since they came from splitting
    // on colons.
    if (dir.find(':') != std::string::npos) {
      log("failed to build backend PATH override: path segment contains separator `:`");
      return std::nullopt;
    }
    append(dir);
  }
  for (const auto& entry : entries) {
    append(entry);
  }
  log_backend_path_augmentation(accepted, log);
  return joined;
}

}  // namespace backend::path

namespace app_helpers {

const std::optional<std::string>& backend_path_override() {
  // Computed on the first start of the process; a second caller racing the first waits for it.
  static const std::optional<std::string> BACKEND_PATH_OVERRIDE =
      backend::path::build_backend_path_override(&app_helpers::append_desktop_log);
  return BACKEND_PATH_OVERRIDE;
}

std::vector<std::string> build_debug_command(const launch_plan::LaunchPlan& plan) {
  std::vector<std::string> command;
  command.reserve(plan.args.size() + 1);
  command.push_back(plan.cmd);
  command.insert(command.end(), plan.args.begin(), plan.args.end());
  return command;
}

// Joins each element's debug_quoted form with ", " between brackets; an empty command gives "[]".
std::string format_debug_command(const std::vector<std::string>& command) {
  std::string text = "[";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += support::text::debug_quoted(command[i]);
  }
  text += "]";
  return text;
}

}  // namespace app_helpers
