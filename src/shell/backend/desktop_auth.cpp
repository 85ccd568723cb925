/*
 * Builds the per-run session secret: getentropy fills 32 bytes, and from_bytes writes them out as
 * 64 lowercase hexadecimal digits, high nibble first.
 */
#include "backend/desktop_auth.hpp"

#include <unistd.h>

#include <cerrno>

namespace desktop_auth {

DesktopSessionSecret DesktopSessionSecret::from_bytes(const unsigned char (&bytes)[32]) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned char byte : bytes) {
    // Example: byte 0x3c gives '3' then 'c'.
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return DesktopSessionSecret(std::move(text));
}

std::expected<DesktopSessionSecret, int> DesktopSessionSecret::generate() {
  unsigned char bytes[32] = {};
  if (::getentropy(bytes, sizeof bytes) != 0) {
    return std::unexpected(errno);
  }
  return from_bytes(bytes);
}

}  // namespace desktop_auth
