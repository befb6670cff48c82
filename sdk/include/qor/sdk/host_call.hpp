#pragma once
// The host service table and the calls that go through it. (The Cap'n Proto
// helpers for requests and replies are in wire.hpp; the host's runtime
// handle is reached through runtime.hpp.)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
// On Windows, Asio brings in windows.h and its ERROR macro, which would clash
// with the generated wire enumerant; kj undoes it (and is empty elsewhere).
#include <kj/windows-sanity.h>

#include "qor/sdk/abi.h"
#include "qor/sdk/error.hpp"
#include "qor/sdk/wire.hpp"

namespace qor::sdk {

// Stores the host's table once for the life of the library. Returns 0 when
// stored; 1 for a null table, an abi_version other than 1 or 2, a null host
// function, or when a table is already stored (the stored one stays).
std::uint8_t store_service_vtable(const ServiceVTable* vtable) noexcept;

// The stored table, or nullptr before one is stored.
const ServiceVTable* stored_service_vtable() noexcept;

// Calls the host on the calling thread, blocking until it answers. Any reply
// buffer is copied and handed back through free_response exactly once.
[[nodiscard]] std::expected<ReplyBytes, std::string> call_service_raw(std::string_view service, std::string_view method,
                                                        std::span<const std::uint8_t> request);

// Runs the raw call on the blocking pool of the runtime the caller runs on.
// Abandoning the await leaves the host call running; its reply is released
// unread when it returns.
asio::awaitable<Result<ReplyBytes>> call_service_async(std::string_view service, std::string_view method,
                                                       std::vector<std::uint8_t> request);

}  // namespace qor::sdk
