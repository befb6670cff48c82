#include "qor/sdk/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qor::sdk {

std::string Utf8Error::description() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {

// Expected length of a sequence from its first byte; 0 for a byte that cannot start one.
constexpr std::size_t sequence_width(std::uint8_t b) noexcept {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

constexpr bool is_continuation(std::uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// The second byte's range depends on the first: this rules out overlong forms,
// surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..).
constexpr bool second_byte_ok(std::uint8_t first, std::uint8_t second) noexcept {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs dominate real traffic: skip them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = sequence_width(first);
    if (width == 0) return Utf8Error{i, 1};
    // Each further byte: missing means cut off at the end, wrong means an
    // invalid sequence as long as the bytes read so far.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const std::uint8_t b = s[i + k];
      const bool ok = (k == 1) ? second_byte_ok(first, b) : is_continuation(b);
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string to_utf8_lossy(std::string_view text) {
  auto err = check_utf8(text);
  if (!err) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  while (err) {
    out.append(text.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    if (!err->error_len) return out;  // the tail was cut off: one replacement for all of it
    text.remove_prefix(err->valid_up_to + *err->error_len);
    err = check_utf8(text);
  }
  out.append(text);
  return out;
}

}  // namespace qor::sdk
