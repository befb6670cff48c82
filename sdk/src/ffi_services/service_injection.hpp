#pragma once

#include "qor/sdk/module_context.hpp"

namespace qor::sdk {

// Gives a context the host-backed clients and the host's runtime handle, once
// a service table is stored; without one the context is left as it is.
void inject_services_into_context(ModuleContext& context);

}  // namespace qor::sdk
