// The plug-in: the metrics module bound to the eight C entry points.
#include "metrics_module.hpp"
#include "qor/sdk/ffi.hpp"

QOR_DECLARE_MODULE(qor::metrics::MetricsModule);
