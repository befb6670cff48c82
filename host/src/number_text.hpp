#pragma once
// Numbers that make up a whole text, read in the C locale whatever the
// process's locale. Floating-point std::from_chars is missing from some
// standard libraries (libc++ 16, that of the macOS toolchains); there
// parse_double_c_locale stands in.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace qor::host {

#if !defined(_WIN32)
// strtod_l with the C locale, held to what std::from_chars accepts: no
// leading space or '+', no hexadecimal, nothing after the number, nothing out
// of range (an overflow to infinity or an underflow to zero; a subnormal
// result is a value).
std::optional<double> parse_double_c_locale(std::string_view text);
#endif

// The number that is the whole of `text`, or none.
template <class T>
std::optional<T> parse_number(std::string_view text) {
#if !defined(__cpp_lib_to_chars)
  if constexpr (std::is_floating_point_v<T>) {
    static_assert(std::is_same_v<T, double>, "only double has a fallback");
    return parse_double_c_locale(text);
  } else
#endif
  {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
}

}  // namespace qor::host
