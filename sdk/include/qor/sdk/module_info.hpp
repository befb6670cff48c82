#pragma once
// A module as the host's registry describes it, and the reading of the
// registry's JSON replies that carry it.

#include <string>
#include <string_view>
#include <vector>

#include "qor/sdk/error.hpp"
#include "qor/sdk/metadata.hpp"

namespace qor::sdk {

namespace json {
class Reader;
}

struct ModuleInfo {
  std::string name;
  std::string version;
  std::vector<std::string> tags;
  ModuleCapabilities capabilities;

  friend bool operator==(const ModuleInfo&, const ModuleInfo&) = default;
};

// One record (the "get_module" reply): a JSON object with the keys "name",
// "version", "tags" and "capabilities", all four required, other keys skipped;
// or an array of exactly those four values in that order. The capabilities
// are an object with the optional keys "provides", "consumes" and "events", or
// an array of at most three lists in that order; missing lists stay empty.
// Faults are those of json::Reader (code InvalidMessage, text with position).
[[nodiscard]] Result<ModuleInfo> module_info_from_json(std::string_view text);

// A JSON array of records (the "find_by_tag" reply), in the array's order.
// The first record that fails fails the whole list.
[[nodiscard]] Result<std::vector<ModuleInfo>> module_info_list_from_json(std::string_view text);

// The same records as values inside a larger document.
[[nodiscard]] Result<ModuleInfo> read_module_info(json::Reader& reader);
[[nodiscard]] Result<ModuleCapabilities> read_module_capabilities(json::Reader& reader);

}  // namespace qor::sdk
