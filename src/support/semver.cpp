/*
 * Parses semantic version strings into a Version, prints them back, and orders them. A Reader
 * walks the text once with a cursor: it reads three numbers that may not have leading zeros, then
 * optional dot-separated pre-release identifiers after '-' and build metadata after '+'. Each step
 * fails with a message that names the part being read. compare_precedence ranks versions by their
 * numbers and then by pre-release, ignoring build metadata. operator<=> breaks the remaining ties
 * with the build identifiers, so only versions with identical fields compare equal.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace support::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

// Printable ASCII is quoted in the message and any other byte is shown in hex; a tab, for example,
// gives "unexpected byte 0x09".
std::string describe_char(char c) {
  if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F) {
    return std::string("unexpected character '") + c + "'";
  }
  static constexpr char HEX[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return std::string("unexpected byte 0x") + HEX[byte >> 4] + HEX[byte & 0xF];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  // Reads a run of digits at the cursor, accepting "0" but rejecting "01". Because the digits are
  // known to be non-empty and all decimal, from_chars can fail here only on overflow, such as
  // "18446744073709551616".
  std::expected<std::uint64_t, std::string> number(std::string_view what) {
    const std::size_t start = m_at;
    while (m_at < m_text.size() && is_digit(m_text[m_at])) {
      ++m_at;
    }
    const std::string_view digits = m_text.substr(start, m_at - start);
    if (digits.empty()) {
      if (m_at == m_text.size()) {
        return std::unexpected("unexpected end of input while parsing " + std::string(what));
      }
      return std::unexpected(describe_char(m_text[m_at]) + " while parsing " + std::string(what));
    }
    if (digits.size() > 1 && digits.front() == '0') {
      return std::unexpected("invalid leading zero in " + std::string(what));
    }
    std::uint64_t value = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc{}) {
      return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
    }
    return value;
  }

  // Expects `c` next; `after` names what was just read, for the message.
  std::expected<void, std::string> expect(char c, std::string_view after) {
    if (m_at == m_text.size()) {
      return std::unexpected("unexpected end of input after " + std::string(after));
    }
    if (m_text[m_at] != c) {
      return std::unexpected(describe_char(m_text[m_at]) + " after " + std::string(after));
    }
    ++m_at;
    return {};
  }

  // Dot-separated identifiers up to `stop` (or the end).
  std::expected<std::vector<std::string>, std::string> identifiers(std::string_view what,
                                                                   bool check_leading_zero,
                                                                   char stop) {
    std::vector<std::string> out;
    while (true) {
      const std::size_t start = m_at;
      while (m_at < m_text.size() && is_identifier_char(m_text[m_at])) {
        ++m_at;
      }
      const std::string_view identifier = m_text.substr(start, m_at - start);
      // If the cursor sits on a disallowed character, that character is reported. Otherwise the
      // segment is empty, as in "1.2.3-" or "1.2.3-a..b".
      if (identifier.empty()) {
        if (m_at < m_text.size() && m_text[m_at] != '.' && m_text[m_at] != stop) {
          return std::unexpected(describe_char(m_text[m_at]) + " in " + std::string(what));
        }
        return std::unexpected("empty identifier segment in " + std::string(what));
      }
      // Leading zeros are rejected only in all-digit identifiers, so "01" fails in a pre-release
      // while "0a" passes. Build metadata skips this check.
      if (check_leading_zero && identifier.size() > 1 && identifier.front() == '0' &&
          is_numeric(identifier)) {
        return std::unexpected("invalid leading zero in " + std::string(what));
      }
      out.emplace_back(identifier);
      if (m_at < m_text.size() && m_text[m_at] == '.') {
        ++m_at;
        continue;
      }
      // Build metadata passes '\0' as its stop character, so in practice it ends only at the end
      // of the text. A NUL byte stops it early, but parse then rejects that byte as trailing
      // input.
      if (m_at == m_text.size() || m_text[m_at] == stop) {
        return out;
      }
      return std::unexpected(describe_char(m_text[m_at]) + " in " + std::string(what));
    }
  }

  [[nodiscard]] bool at_end() const { return m_at == m_text.size(); }
  // Requires that the cursor is not at the end; parse always checks at_end() first.
  [[nodiscard]] char peek() const { return m_text[m_at]; }
  void skip() { ++m_at; }

 private:
  std::string_view m_text;
  std::size_t m_at = 0;
};

// Numeric identifiers without leading zeros compare by length, then digit by digit, which avoids
// any limit on their size.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Strips leading zeros, so "000" becomes empty. Comparing by length first makes "10" rank above
  // "9", where a plain string comparison would put it below.
  const auto significant = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  const std::string_view sa = significant(a);
  const std::string_view sb = significant(b);
  if (auto c = sa.size() <=> sb.size(); c != 0) {
    return c;
  }
  if (auto c = sa.compare(sb) <=> 0; c != 0) {
    return c;
  }
  // Equal values written with different leading zeros (possible in build metadata only).
  return a.size() <=> b.size();
}

// Compares the identifiers pairwise: numeric ranks below alphanumeric, and alphanumeric
// identifiers compare by bytes. If all shared identifiers are equal, the longer list ranks higher,
// so "alpha" < "alpha.1". Two empty lists are equal.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool a_numeric = is_numeric(a[i]);
    const bool b_numeric = is_numeric(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      c = compare_numeric(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      c = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(std::string("empty string, expected a semver version"));
  }
  Reader reader(text);
  Version v;
  auto major = reader.number("major version number");
  if (!major) return std::unexpected(major.error());
  // Returns the first failure. "1.2", for example, gives "unexpected end of input after minor
  // version number".
  if (auto r = reader.expect('.', "major version number"); !r) return std::unexpected(r.error());
  auto minor = reader.number("minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (auto r = reader.expect('.', "minor version number"); !r) return std::unexpected(r.error());
  auto patch = reader.number("patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // '-' marks a pre-release only directly after the patch number. "1.2.3-rc.1+b.5" gives pre
  // {"rc","1"} and build {"b","5"}.
  if (!reader.at_end() && reader.peek() == '-') {
    reader.skip();
    auto pre = reader.identifiers("pre-release identifier", true, '+');
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (!reader.at_end() && reader.peek() == '+') {
    reader.skip();
    auto build = reader.identifiers("build metadata", false, '\0');
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  // Leftover text such as "1.2.3x" gives "unexpected character 'x' after patch version number".
  if (!reader.at_end()) {
    return std::unexpected(describe_char(reader.peek()) + " after patch version number");
  }
  return v;
}

// Numbers have no leading zeros and identifiers are kept as written, so to_string reproduces any
// text that parse accepted.
std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const auto append = [&out](char lead, const std::vector<std::string>& identifiers) {
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      out.push_back(i == 0 ? lead : '.');
      out += identifiers[i];
    }
  };
  append('-', pre);
  append('+', build);
  return out;
}

// Build metadata plays no part here, so "1.0.0+a" and "1.0.0+b" have equal precedence; a
// pre-release ranks lower, so "1.0.0-rc.1" < "1.0.0".
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) {
    return c;
  }
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a.pre, b.pre);
}

// Ties are broken on build identifiers: "1.0.0" < "1.0.0+a" because the empty list is shorter, and
// "1.0.0+a" < "1.0.0+b".
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = compare_precedence(a, b); c != 0) {
    return c;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace support::semver
