/*
 * Fills buffers from the operating system's random source and formats 16 such bytes as a version 4
 * UUID string. Windows uses BCryptGenRandom, Apple platforms use arc4random_buf and other systems
 * use getrandom. Failures on Windows or with getrandom throw std::system_error.
 */
#include "qor/sdk/uuid.hpp"

#include <cerrno>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#if defined(_MSC_VER)  // other compilers get bcrypt from the build files
#pragma comment(lib, "bcrypt")
#endif
#elif defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace qor::sdk {

void os_random_bytes(std::span<std::uint8_t> out) {
#if defined(_WIN32)
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw std::system_error(std::make_error_code(std::errc::io_error), "BCryptGenRandom");
#elif defined(__APPLE__)
  arc4random_buf(out.data(), out.size());
#else
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or fail with EINTR, so the loop retries until the
  // whole span is filled.
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
#endif
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  os_random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace qor::sdk
