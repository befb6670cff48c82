#pragma once
// Writing JSON strings without building a document first.

#include <string>
#include <string_view>

namespace qor::sdk {

// Appends `text` as a JSON string literal (quotes included) with the standard
// escapes: \" \\ \b \f \n \r \t, other control characters as \u00XX; all other
// bytes are copied as they are.
void append_json_string(std::string& out, std::string_view text);

// Appends `text` in its debug form, as faults and debug strings show it:
// quoted, with quotes, backslashes and control characters escaped
// (\n, \r, \t, \0, others as \u{1f}).
void append_debug_text(std::string& out, std::string_view text);

}  // namespace qor::sdk
