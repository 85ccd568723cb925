#pragma once
// The per-run desktop session secret and the login session the backend grants for it.

#include <expected>
#include <string>
#include <string_view>

namespace desktop_auth {

// 64 lowercase hexadecimal characters, new for every run of the process. Handed to the backend
// child in its environment and sent back in the "X-Velmora-Desktop-Session" header; never written
// to a file or a log line by the shell.
class DesktopSessionSecret {
 public:
  // 32 bytes from getentropy(); the failure is the system's error number.
  [[nodiscard]] static std::expected<DesktopSessionSecret, int> generate();
  // Writes each byte as two lowercase hexadecimal digits.
  [[nodiscard]] static DesktopSessionSecret from_bytes(const unsigned char (&bytes)[32]);

  [[nodiscard]] const std::string& as_str() const noexcept { return m_text; }
  [[nodiscard]] std::string_view view() const noexcept { return m_text; }

 private:
  explicit DesktopSessionSecret(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

// What the backend grants for a passwordless desktop login.
struct DesktopAuthSession {
  // Never empty, no CR or LF, no white space at either end.
  std::string token;
  // Never empty, no white space at either end.
  std::string username;
};

}  // namespace desktop_auth
