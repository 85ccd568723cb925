#include "state/desktop_state.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/fd.hpp"
#include "support/text.hpp"

namespace desktop_state {

using support::text::os_error_text;

std::optional<std::filesystem::path> resolve_desktop_state_path(
    const std::optional<std::filesystem::path>& root) {
  if (const auto overridden = support::text::non_blank_env("VELMORA_ROOT")) {
    return std::filesystem::path(*overridden) / "data" / STATE_FILE_NAME;
  }
  if (root) {
    return *root / "data" / STATE_FILE_NAME;
  }
  return std::nullopt;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

std::expected<std::optional<std::string>, std::string> read_utf8_file(
    const std::filesystem::path& path) {
  auto content = support::fd::read_regular_file(path);
  if (!content) {
    if (content.error().error == ENOENT) {
      return std::optional<std::string>();
    }
    return std::unexpected(std::move(content.error().text));
  }
  if (!support::text::is_valid_utf8(*content)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(*content));
}

std::expected<void, std::string> create_parent_directories(const std::filesystem::path& directory) {
  if (directory.empty()) {
    return {};
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return std::unexpected(error.message());
  }
  return {};
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path,
                                                 std::string_view content) {
  const std::filesystem::path temporary = temporary_path_for(path);
  // Whatever stands at the temporary name (a stale file of an earlier failed write, a link to
  // some other file, a FIFO) is taken away rather than opened: the new file is created
  // exclusively, so nothing is ever written through a link or into a file of someone else. A
  // name that cannot be removed (a folder, say) fails the creation with the removal's error.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ReplaceFailure{ReplaceStage::CreateTemporary, os_error_text(errno)});
  }
  const support::fd::UniqueFd file(::open(
      temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.valid()) {
    return std::unexpected(ReplaceFailure{ReplaceStage::CreateTemporary, os_error_text(errno)});
  }
  if (const auto written = support::fd::write_all(file.get(), content); !written) {
    return std::unexpected(ReplaceFailure{ReplaceStage::WriteTemporary, os_error_text(written.error())});
  }
  if (::fsync(file.get()) != 0) {
    return std::unexpected(ReplaceFailure{ReplaceStage::WriteTemporary, os_error_text(errno)});
  }
  // rename() replaces a link at `path` itself, never the file it points to.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(ReplaceFailure{ReplaceStage::Rename, os_error_text(errno)});
  }
  // The rename is durable only once the folder's entry is on the disk too. A folder that cannot
  // be opened or flushed does not undo the replacement, so this step reports nothing.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const support::fd::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) {
    (void)::fsync(directory.get());
  }
  return {};
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& path, std::string_view what,
                                                 const std::function<std::string()>& serialise) {
  const std::filesystem::path directory = path.parent_path();
  if (auto created = create_parent_directories(directory); !created) {
    return std::unexpected(
        fmt::format("Failed to create {} directory {}: {}", what, directory.string(), created.error()));
  }
  std::string content;
  try {
    content = serialise();
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("Failed to serialize {} state: {}", what, error.what()));
  }
  auto replaced = replace_file(path, content);
  if (replaced) {
    return {};
  }
  const std::string temporary = temporary_path_for(path).string();
  switch (replaced.error().stage) {
    case ReplaceStage::CreateTemporary:
      return std::unexpected(fmt::format("Failed to create temporary {} state file {}: {}", what, temporary,
                                         replaced.error().error));
    case ReplaceStage::WriteTemporary:
      return std::unexpected(fmt::format("Failed to write temporary {} state file {}: {}", what, temporary,
                                         replaced.error().error));
    case ReplaceStage::Rename:
      break;
  }
  return std::unexpected(fmt::format("Failed to atomically replace {} state file {}: {}", what, path.string(),
                                     replaced.error().error));
}

}  // namespace desktop_state
