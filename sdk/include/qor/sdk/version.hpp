#pragma once

namespace qor::sdk {

// The SDK version a module reports through qor_module_sdk_version.
inline constexpr const char k_sdk_version[] = "2.0.6";

}  // namespace qor::sdk
