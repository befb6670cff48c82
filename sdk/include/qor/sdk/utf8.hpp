#pragma once
// UTF-8 checking shared by every wire reader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qor::sdk {

struct Utf8Error {
  std::size_t valid_up_to = 0;            // bytes that were valid before the fault
  std::optional<std::size_t> error_len;   // 1 to 3: length of the bad sequence; none: cut off at the end

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string description() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;
inline bool is_utf8(std::string_view bytes) noexcept { return !check_utf8(bytes).has_value(); }

// Every bad sequence (and a cut-off tail) becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace qor::sdk
