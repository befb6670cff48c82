#include "number_text.hpp"

#if !defined(_WIN32)
#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cerrno>
#include <cmath>
#include <string>

namespace qor::host {

std::optional<double> parse_double_c_locale(std::string_view text) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr) || text.empty()) return std::nullopt;
  // strtod also takes these; std::from_chars does not.
  const char first = text.front();
  if (first == '+' || first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  if (text.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  const std::string copy(text);  // strtod_l reads up to a NUL
  char* end = nullptr;
  errno = 0;
  const double value = ::strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // ERANGE also comes with a subnormal result, which is a value; out of range
  // is an overflow to infinity or an underflow to zero.
  if (errno == ERANGE && (value == 0.0 || std::isinf(value))) return std::nullopt;
  return value;
}

}  // namespace qor::host
#endif
