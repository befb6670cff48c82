#pragma once
// The interface every module implements, and the binding of a module type to
// the eight C entry points.

#include <asio/awaitable.hpp>
// On Windows, Asio brings in windows.h and its ERROR macro, which would clash
// with the generated wire enumerant; kj undoes it (and is empty elsewhere).
#include <kj/windows-sanity.h>

#include "qor/sdk/context.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/message.hpp"
#include "qor/sdk/metadata.hpp"
#include "qor/sdk/module_context.hpp"

namespace qor::sdk {

// Every operation runs while the caller holds the module lock, so a module has
// exclusive access to itself; it must not depend on staying on one thread.
class QorModule {
 public:
  virtual ~QorModule() = default;

  virtual Result<void> init(const ModuleContext& context) = 0;
  // The context outlives the returned operation: the caller drives it to completion.
  virtual asio::awaitable<Result<void>> on_ready(const ModuleContext& context) = 0;
  virtual Result<Response> handle(Message message, const RequestContext& context) = 0;
  virtual ModuleMetadata metadata() = 0;
  virtual HealthStatus health_check() = 0;
  virtual Result<void> shutdown() = 0;
};

}  // namespace qor::sdk
