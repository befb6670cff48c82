/*
 * Builds one Prometheus exposition text by appending to a single string. It starts with a fixed
 * header of process and per-CPU families, then adds whole per-service HTTP counter and histogram
 * families until the string reaches `size`, and finally cuts it back to a line boundary. Every
 * sample value comes from one mt19937_64 seeded by `seed`, so equal seeds give identical text.
 */
#pragma once
// Realistic Prometheus exposition text for the benchmarks.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace qor::metrics::bench {

// A node-exporter-like exposition of about `size` bytes: HELP and TYPE lines,
// counters and gauges with labels, histograms with their buckets. `seed`
// varies the sample values from one snapshot to the next.
inline std::string exposition(std::uint32_t seed, std::size_t size) {
  std::mt19937_64 random(seed);
  std::string out;
  // The loop stops only once the text has passed `size`, and a service block (160 counter lines
  // plus 112 histogram lines) can overshoot by more than this headroom; in that case the string
  // simply grows.
  out.reserve(size + 4096);
  // Gives a value in [0, range) as decimal text, e.g. value(1'000'000) is at most "999999".
  const auto value = [&](std::uint64_t range) { return std::to_string(random() % range); };
  // Draws thousandths below 10,000 and prints them with to_string's six decimals, e.g. 1234567
  // becomes "1234.567000".
  const auto real = [&] { return std::to_string(static_cast<double>(random() % 10'000'000) / 1000.0); };
  const auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  };

  family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  // This value is fixed text and draws nothing from `random`.
  out.append("process_start_time_seconds 1.71830498e+09\n");
  family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.append("process_resident_memory_bytes ").append(value(1u << 30)).append("\n");
  family("node_cpu_seconds_total", "counter", "Seconds the CPUs spent in each mode.");
  static constexpr std::string_view modes[] = {"idle", "iowait", "irq", "nice", "softirq", "steal", "system", "user"};
  // 16 CPUs times 8 modes gives 128 samples under one HELP/TYPE pair.
  for (int cpu = 0; cpu < 16; ++cpu) {
    for (const auto mode : modes) {
      out.append("node_cpu_seconds_total{cpu=\"").append(std::to_string(cpu)).append("\",mode=\"").append(mode);
      out.append("\"} ").append(real()).append("\n");
    }
  }

  static constexpr std::string_view handlers[] = {"/api/v1/query", "/api/v1/query_range", "/api/v1/series",
                                                  "/api/v1/labels", "/metrics", "/-/healthy", "/-/ready",
                                                  "/api/v1/write"};
  static constexpr std::string_view methods[] = {"get", "post", "put", "delete"};
  static constexpr std::string_view codes[] = {"200", "204", "400", "404", "500"};
  static constexpr std::string_view buckets[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                 "0.5",   "1",    "2.5",   "5",    "10",  "+Inf"};
  // Families of one service after another until the text is big enough.
  for (int service = 0; out.size() < size; ++service) {
    // The service number makes each service's family names distinct, e.g.
    // app0_http_requests_total, app1_http_requests_total.
    const std::string prefix = "app" + std::to_string(service) + "_http_";
    const std::string requests = prefix + "requests_total";
    family(requests, "counter", "Total number of HTTP requests by handler, method and status code.");
    for (const auto handler : handlers) {
      for (const auto method : methods) {
        for (const auto code : codes) {
          out.append(requests).append("{handler=\"").append(handler).append("\",method=\"").append(method);
          out.append("\",code=\"").append(code).append("\"} ").append(value(1'000'000)).append("\n");
        }
      }
    }
    const std::string duration = prefix + "request_duration_seconds";
    family(duration, "histogram", "Latency of HTTP requests in seconds.");
    for (const auto handler : handlers) {
      std::uint64_t count = 0;
      for (const auto le : buckets) {
        // Counts are cumulative, so bucket values never decrease from 0.005 up to +Inf, and the
        // +Inf bucket equals the _count written below.
        count += random() % 5'000;
        out.append(duration).append("_bucket{handler=\"").append(handler).append("\",le=\"").append(le);
        out.append("\"} ").append(std::to_string(count)).append("\n");
      }
      out.append(duration).append("_sum{handler=\"").append(handler).append("\"} ").append(real()).append("\n");
      out.append(duration).append("_count{handler=\"").append(handler).append("\"} ");
      out.append(std::to_string(count)).append("\n");
    }
  }
  // Cut back to the last whole line within the size.
  out.resize(out.rfind('\n', size - 1) + 1);
  // When a line break falls within the first `size` bytes, the result is at most `size` bytes and
  // ends on a whole line; otherwise rfind gives npos, the +1 wraps to zero and the text is empty.
  return out;
}

}  // namespace qor::metrics::bench
