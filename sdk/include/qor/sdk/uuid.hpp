#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qor::sdk {

// Fills the span from the operating system's random source; throws
// std::system_error when the source fails.
void os_random_bytes(std::span<std::uint8_t> out);

// A random version-4 UUID in its hyphenated lower-case form (36 characters).
std::string new_uuid_v4();

}  // namespace qor::sdk
