/*
 * Reads module descriptions from JSON through json::Reader. Each reader passes read_record a
 * RecordShape that lists its keys. The callback receives a field index that matches the key's
 * position in that list, then reads the value and stores it. read_module_info reuses
 * read_module_capabilities for the nested record. The two entry points wrap these readers in
 * read_document, one for a single object and one for a list of them.
 */
#include "qor/sdk/module_info.hpp"

#include "qor/sdk/json_read.hpp"

namespace qor::sdk {

Result<ModuleCapabilities> read_module_capabilities(json::Reader& reader) {
  static constexpr std::string_view keys[] = {"provides", "consumes", "events"};
  // Every list may be left out, in either form.
  static constexpr json::RecordShape shape{json_names::module_capabilities, keys, 0};

  ModuleCapabilities caps;
  // Indexed by field number in the same order as `keys`, so the callback stores any of the three
  // lists without a switch.
  std::vector<std::string>* const lists[] = {&caps.provides, &caps.consumes, &caps.events};
  auto present = reader.read_record(shape, [&](std::size_t field) -> Result<void> {
    auto list = reader.read_string_list();
    if (!list) return fail(std::move(list.error()));
    *lists[field] = std::move(*list);
    return {};
  });
  if (!present) return fail(std::move(present.error()));
  return caps;
}

Result<ModuleInfo> read_module_info(json::Reader& reader) {
  static constexpr std::string_view keys[] = {"name", "version", "tags", "capabilities"};
  static constexpr json::RecordShape shape{json_names::module_info, keys, json::leading_fields(4)};

  ModuleInfo info;
  auto present = reader.read_record(shape, [&](std::size_t field) -> Result<void> {
    switch (field) {
      case 0:
      case 1: {
        auto text = reader.read_string();
        if (!text) return fail(std::move(text.error()));
        (field == 0 ? info.name : info.version) = std::move(*text);
        return {};
      }
      case 2: {
        auto tags = reader.read_string_list();
        if (!tags) return fail(std::move(tags.error()));
        info.tags = std::move(*tags);
        return {};
      }
      // Index 3, capabilities, is read as a nested record.
      default: {
        auto caps = read_module_capabilities(reader);
        if (!caps) return fail(std::move(caps.error()));
        info.capabilities = std::move(*caps);
        return {};
      }
    }
  });
  if (!present) return fail(std::move(present.error()));
  return info;
}

Result<ModuleInfo> module_info_from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_module_info(reader); });
}

Result<std::vector<ModuleInfo>> module_info_list_from_json(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) {
    return reader.read_list([&reader] { return read_module_info(reader); });
  });
}

}  // namespace qor::sdk
