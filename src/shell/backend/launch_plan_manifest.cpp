// Reading "runtime-manifest.json". A bundle's manifest lists every entry asset, thousands of them,
// and is read on every resolution of the launch plan: the direct reader takes the usual,
// well-formed manifest straight into its record; anything else goes through the strict JSON reader,
// which gives the exact message, line and column of the fault.

#include "backend/launch_plan_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/text.hpp"

namespace launch_plan {
namespace manifest_reading {

namespace {

using support::json::Document;
using support::json::Value;

std::expected<std::optional<std::string>, std::string> optional_string(const Document& doc,
                                                                     const Value& value) {
  if (value.is_null()) {
    return std::optional<std::string>{};
  }
  auto text = doc.as_string(value);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<RuntimeWebuiEntryDigest, std::string> read_entry(const Document& doc,
                                                               const Value& value) {
  if (!value.is_object()) {
    return std::unexpected(doc.invalid_type_at(value, "struct RuntimeWebuiEntryDigest"));
  }
  std::optional<std::string> path;
  std::optional<std::string> sha256;
  for (const auto& [key, member] : value.items()) {
    std::optional<std::string>* slot = key == "path" ? &path : key == "sha256" ? &sha256 : nullptr;
    if (slot == nullptr) {
      continue;
    }
    auto text = doc.as_string(member);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    *slot = std::move(*text);
  }
  for (const auto* key : {"path", "sha256"}) {
    if ((key == std::string_view("path") ? path : sha256).has_value()) {
      continue;
    }
    auto missing = doc.field(value, key);
    return std::unexpected(missing ? fmt::format("missing field `{}`", key) : missing.error());
  }
  return RuntimeWebuiEntryDigest{std::move(*path), std::move(*sha256)};
}

std::expected<RuntimeWebuiAttestation, std::string> read_attestation(const Document& doc,
                                                                     const Value& value) {
  if (!value.is_object()) {
    return std::unexpected(doc.invalid_type_at(value, "struct RuntimeWebuiAttestation"));
  }
  std::optional<std::string> version;
  std::optional<std::string> index_sha256;
  std::optional<std::vector<RuntimeWebuiEntryDigest>> entries;
  for (const auto& [key, member] : value.items()) {
    if (key == "version" || key == "indexSha256") {
      auto text = doc.as_string(member);
      if (!text) {
        return std::unexpected(std::move(text.error()));
      }
      (key == "version" ? version : index_sha256) = std::move(*text);
    } else if (key == "entryAssets") {
      if (!member.is_array()) {
        return std::unexpected(doc.invalid_type_at(member, "a sequence"));
      }
      std::vector<RuntimeWebuiEntryDigest> list;
      for (const auto& element : member) {
        auto entry = read_entry(doc, element);
        if (!entry) {
          return std::unexpected(std::move(entry.error()));
        }
        list.push_back(std::move(*entry));
      }
      entries = std::move(list);
    }
  }
  const auto missing = [&](std::string_view key) -> std::string {
    auto field = doc.field(value, key);
    return field ? fmt::format("missing field `{}`", key) : field.error();
  };
  if (!version) {
    return std::unexpected(missing("version"));
  }
  if (!index_sha256) {
    return std::unexpected(missing("indexSha256"));
  }
  if (!entries) {
    return std::unexpected(missing("entryAssets"));
  }
  return RuntimeWebuiAttestation{std::move(*version), std::move(*index_sha256),
                                 std::move(*entries)};
}


// --- The direct reader ---------------------------------------------------------------------------

// The strict reader refuses nesting from 128 levels; the direct one gives up well before.
constexpr int MAX_DIRECT_DEPTH = 64;
// Any number the strict reader could refuse or turn into a float is longer than this, or has an
// exponent.
constexpr std::size_t MAX_DIRECT_NUMBER_LENGTH = 18;

// The bytes that end a run of plain characters in a string: the quote, the back slash, control
// characters, and bytes beyond ASCII (whose runs are checked as UTF-8).
constexpr std::array<bool, 256> STRING_RUN_STOP = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    table[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  }
  return table;
}();

constexpr std::array<std::string_view, 5> MANIFEST_KEYS = {"python", "entrypoint", "desktopVersion",
                                                           "coreVersion", "webui"};
constexpr std::array<std::string_view, 3> ATTESTATION_KEYS = {"version", "indexSha256",
                                                              "entryAssets"};
constexpr std::array<std::string_view, 2> ENTRY_KEYS = {"path", "sha256"};

template <std::size_t N>
int key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Every member function returns false as soon as the text is not what it handles; the reading
// then stops and the general reader takes over.
class DirectReader {
 public:
  explicit DirectReader(std::string_view text) : m_text(text) {}

  std::optional<RuntimeManifest> read() {
    RuntimeManifest manifest;
    std::array<bool, MANIFEST_KEYS.size()> seen{};
    const bool read = record(1, MANIFEST_KEYS, seen, [&](std::size_t index) {
      if (null()) {
        return true;  // null reads as absent
      }
      switch (index) {
        case 0: return string_into(manifest.python.emplace());
        case 1: return string_into(manifest.entrypoint.emplace());
        case 2: return string_into(manifest.desktop_version.emplace());
        case 3: return string_into(manifest.core_version.emplace());
        default: return attestation(manifest.webui.emplace());
      }
    });
    if (!read || skip_white_space()) {
      return std::nullopt;
    }
    return manifest;
  }

 private:
  // An object at `depth` whose listed `keys` may appear once each: `listed(index)` reads the value
  // of keys[index], and `seen` records which appeared; other members are skipped.
  template <std::size_t N>
  bool record(int depth, const std::array<std::string_view, N>& keys, std::array<bool, N>& seen,
              const auto& listed) {
    return object(depth, [&](std::string_view key) {
      const int index = key_index(keys, key);
      if (index < 0) {
        return skip_value(depth);
      }
      if (std::exchange(seen[static_cast<std::size_t>(index)], true)) {
        return false;  // a repeated listed key: the general reader names it
      }
      return listed(static_cast<std::size_t>(index));
    });
  }

  // The attestation and its entries need every listed key.
  bool attestation(RuntimeWebuiAttestation& out) {
    std::array<bool, ATTESTATION_KEYS.size()> seen{};
    const bool read = record(2, ATTESTATION_KEYS, seen, [&](std::size_t index) {
      switch (index) {
        case 0: return string_into(out.version);
        case 1: return string_into(out.index_sha256);
        default: return array(3, [&] { return entry(out.entry_assets.emplace_back()); });
      }
    });
    return read && std::ranges::all_of(seen, std::identity{});
  }

  bool entry(RuntimeWebuiEntryDigest& out) {
    std::array<bool, ENTRY_KEYS.size()> seen{};
    const bool read = record(4, ENTRY_KEYS, seen, [&](std::size_t index) {
      return string_into(index == 0 ? out.path : out.sha256);
    });
    return read && std::ranges::all_of(seen, std::identity{});
  }

  [[nodiscard]] bool at_end() const { return m_index >= m_text.size(); }
  [[nodiscard]] char peek() const { return m_text[m_index]; }

  // Skips JSON white space; true when a byte follows.
  bool skip_white_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        return true;
      }
      ++m_index;
    }
    return false;
  }

  bool take(char c) {
    if (!skip_white_space() || peek() != c) {
      return false;
    }
    ++m_index;
    return true;
  }

  bool literal(std::string_view word) {
    if (m_text.substr(m_index, word.size()) != word) {
      return false;
    }
    m_index += word.size();
    return true;
  }

  // Takes a null when one stands next.
  bool null() { return skip_white_space() && peek() == 'n' && literal("null"); }

  // A container from `open` to `close` whose items are separated by commas: `item()` reads each.
  bool container(int depth, char open, char close, const auto& item) {
    if (depth > MAX_DIRECT_DEPTH || !take(open) || !skip_white_space()) {
      return false;
    }
    if (peek() == close) {
      ++m_index;
      return true;
    }
    while (true) {
      if (!item() || !skip_white_space()) {
        return false;
      }
      const char c = peek();
      ++m_index;
      if (c == close) {
        return true;
      }
      if (c != ',') {
        return false;
      }
    }
  }

  // An object: `member(key)` reads each member's value.
  bool object(int depth, const auto& member) {
    return container(depth, '{', '}', [&] {
      std::string_view key;
      return plain_key(key) && take(':') && member(key);
    });
  }

  // An array: `element()` reads each element.
  bool array(int depth, const auto& element) { return container(depth, '[', ']', element); }

  // A value of a key the manifest does not list, `depth` being that of the object holding it.
  bool skip_value(int depth) {
    if (!skip_white_space()) {
      return false;
    }
    switch (peek()) {
      case '"': return string(nullptr);
      case '{': return object(depth + 1, [&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array(depth + 1, [&] { return skip_value(depth + 1); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // A number the strict reader takes as an integer or a float without a fault: no exponent, and
  // short enough that it can be neither out of range nor beyond 64 bits.
  bool number() {
    const std::size_t start = m_index;
    const auto digits = [&] {
      const std::size_t from = m_index;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        ++m_index;
      }
      return m_index - from;
    };
    if (!at_end() && peek() == '-') {
      ++m_index;
    }
    const bool leading_zero = !at_end() && peek() == '0';
    const std::size_t whole = digits();
    if (whole == 0 || (leading_zero && whole > 1)) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++m_index;
      if (digits() == 0) {
        return false;
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      return false;
    }
    return m_index - start <= MAX_DIRECT_NUMBER_LENGTH;
  }

  // A key without escapes, as a view of the text.
  bool plain_key(std::string_view& key) {
    if (!skip_white_space() || peek() != '"') {
      return false;
    }
    const std::size_t start = m_index + 1;
    if (!string(nullptr)) {
      return false;
    }
    key = m_text.substr(start, m_index - 1 - start);
    return key.find('\\') == std::string_view::npos;
  }

  bool string_into(std::string& out) {
    out.clear();
    return skip_white_space() && peek() == '"' && string(&out);
  }

  // A string from its opening quote, decoded into `out` when one is given. Each run of raw bytes
  // must be valid UTF-8, as the strict reader checks it; \u escapes are left to that reader.
  bool string(std::string* out) {
    ++m_index;
    while (true) {
      const std::size_t run_start = m_index;
      bool ascii = true;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (STRING_RUN_STOP[c]) {
          if (c < 0x80) {
            break;
          }
          ascii = false;
        }
        ++m_index;
      }
      if (at_end()) {
        return false;
      }
      const std::string_view run = m_text.substr(run_start, m_index - run_start);
      if (!ascii && !support::text::is_valid_utf8(run)) {
        return false;
      }
      if (out != nullptr) {
        out->append(run);
      }
      const char c = peek();
      ++m_index;
      if (c == '"') {
        return true;
      }
      if (c != '\\' || at_end()) {
        return false;
      }
      const char escape = peek();
      ++m_index;
      const char decoded = escape == '"'    ? '"'
                           : escape == '\\' ? '\\'
                           : escape == '/'  ? '/'
                           : escape == 'b'  ? '\b'
                           : escape == 'f'  ? '\f'
                           : escape == 'n'  ? '\n'
                           : escape == 'r'  ? '\r'
                           : escape == 't'  ? '\t'
                                            : '\0';
      if (decoded == '\0') {
        return false;
      }
      if (out != nullptr) {
        out->push_back(decoded);
      }
    }
  }

  std::string_view m_text;
  std::size_t m_index = 0;
};

}  // namespace

std::optional<RuntimeManifest> read_direct(std::string_view bytes) {
  return DirectReader(bytes).read();
}

// --- The general reader --------------------------------------------------------------------------

std::expected<RuntimeManifest, std::string> read_general(std::string_view bytes) {
  // A listed key given twice in one object is refused; keys the format does not list are ignored
  // at every level, repeated or not.
  const auto repeats = support::json::RepeatedKeys::last_wins({
      {{}, {"python", "entrypoint", "desktopVersion", "coreVersion", "webui"}},
      {{"webui"}, {"version", "indexSha256", "entryAssets"}},
      {{"webui", "entryAssets", "[]"}, {"path", "sha256"}},
  });
  auto doc = Document::parse(bytes, repeats);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  const Value& root = doc->root();
  if (!root.is_object()) {
    return std::unexpected(doc->invalid_type_at(root, "struct RuntimeManifest"));
  }
  RuntimeManifest manifest;
  for (const auto& [key, member] : root.items()) {
    std::optional<std::string>* slot = nullptr;
    if (key == "python") {
      slot = &manifest.python;
    } else if (key == "entrypoint") {
      slot = &manifest.entrypoint;
    } else if (key == "desktopVersion") {
      slot = &manifest.desktop_version;
    } else if (key == "coreVersion") {
      slot = &manifest.core_version;
    } else if (key == "webui") {
      if (member.is_null()) {
        manifest.webui.reset();
        continue;
      }
      auto attestation = read_attestation(*doc, member);
      if (!attestation) {
        return std::unexpected(std::move(attestation.error()));
      }
      manifest.webui = std::move(*attestation);
      continue;
    } else {
      continue;
    }
    auto text = optional_string(*doc, member);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    *slot = std::move(*text);
  }
  return manifest;
}

}  // namespace manifest_reading

std::expected<RuntimeManifest, std::string> parse_runtime_manifest(std::string_view bytes) {
  if (auto manifest = manifest_reading::read_direct(bytes)) {
    return std::move(*manifest);
  }
  return manifest_reading::read_general(bytes);
}

}  // namespace launch_plan
