#pragma once
// Shared pieces of the wire readers: failure texts, text lists and
// text-to-text maps.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <capnp/list.h>
#include <qor/wire/module.capnp.h>

#include "conversions/wire_conversions.hpp"
#include "qor/sdk/wire.hpp"

namespace qor::sdk::wire_read {

// "Failed to read {what}: {e}".
inline QorError read_failed(std::string_view what, std::string_view description) {
  std::string message = "Failed to read ";
  message += what;
  message += ": ";
  message += description;
  return QorError::internal(std::move(message));
}

inline QorError read_failed(std::string_view what, const kj::Exception& e) {
  return read_failed(what, capnp_error_text(e));
}

template <class Get>
Result<std::string> text(Get&& get, std::string_view label) {
  return read_text_to_string(try_read(std::forward<Get>(get)), label);
}

// The whole list first ("Failed to read {list_what}"), then each element in
// wire order under `element_label`.
template <class Get>
Result<std::vector<std::string>> text_list(Get&& get, std::string_view list_what, std::string_view element_label) {
  auto list = try_read(std::forward<Get>(get));
  if (!list) return fail(read_failed(list_what, list.error()));
  std::vector<std::string> out;
  out.reserve(list->size());
  for (capnp::uint i = 0; i < list->size(); ++i) {
    auto item = text([&] { return (*list)[i]; }, element_label);
    if (!item) return fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// A list of Header read into a map; a later duplicate key replaces the
// earlier value. Taking a struct element can fail too (past the nesting
// limit), and counts as a fault of the list.
template <class Get>
Result<std::map<std::string, std::string>> header_map(Get&& get, std::string_view list_what,
                                                      std::string_view key_label, std::string_view value_label) {
  auto list = try_read(std::forward<Get>(get));
  if (!list) return fail(read_failed(list_what, list.error()));
  std::map<std::string, std::string> out;
  for (capnp::uint i = 0; i < list->size(); ++i) {
    auto header = try_read([&] { return (*list)[i]; });
    if (!header) return fail(read_failed(list_what, header.error()));
    auto key = text([&] { return header->getKey(); }, key_label);
    if (!key) return fail(std::move(key.error()));
    auto value = text([&] { return header->getValue(); }, value_label);
    if (!value) return fail(std::move(value.error()));
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace qor::sdk::wire_read
