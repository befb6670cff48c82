#pragma once
// The one pattern every host-backed client follows: build the request record
// in a fresh message, encode it unpacked, call the host on the blocking pool,
// then decode the reply and read its root, mapping every failure to its text.
// A client only fills the request's fields and reads the reply's.

#include <algorithm>
#include <concepts>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <capnp/message.h>
#include <kj/exception.h>

#include "qor/sdk/bytes.hpp"
#include "qor/sdk/error.hpp"
#include "qor/sdk/host_call.hpp"
#include "qor/sdk/services.hpp"
#include "qor/sdk/utf8.hpp"

namespace qor::sdk::detail {

// Thrown by the reading helpers below; the reply reader turns it back into its error.
struct ReplyFault {
  QorError error;
};

inline constexpr std::string_view k_utf8_prefix = "Invalid UTF-8: ";
inline constexpr std::string_view k_utf8_key_prefix = "Invalid UTF-8 in key: ";
inline constexpr std::string_view k_utf8_topic_prefix = "Invalid UTF-8 in topic: ";

// A reply text as an owned UTF-8 copy; `prefix` names the kind of text in the fault.
inline std::string take_text(capnp::Text::Reader text, std::string_view prefix = k_utf8_prefix) {
  const std::string_view bytes(text.begin(), text.size());
  if (auto err = check_utf8(bytes)) throw ReplyFault{QorError::internal(std::string(prefix) + err->description())};
  return std::string(bytes);
}

inline Bytes take_bytes(capnp::Data::Reader data) { return Bytes(std::span<const std::uint8_t>(data.begin(), data.size())); }
inline ByteVector take_vector(capnp::Data::Reader data) { return ByteVector(data.begin(), data.end()); }

inline std::vector<std::string> take_text_list(capnp::List<capnp::Text>::Reader list,
                                               std::string_view prefix = k_utf8_prefix) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto text : list) out.push_back(take_text(text, prefix));
  return out;
}


// A scan reply's parallel lists of keys and values as pairs, each value taken
// by `take_value`. A short values list would leave keys without a value and
// reading on would run past its end, so it is a fault; nothing is read past
// the values there are.
template <class TakeValue>
auto take_scan_pairs(capnp::List<capnp::Text>::Reader keys, capnp::List<capnp::Data>::Reader values,
                     TakeValue take_value) {
  if (values.size() < keys.size()) {
    throw ReplyFault{QorError::internal("Scan reply has " + std::to_string(keys.size()) + " keys but " +
                                        std::to_string(values.size()) + " values")};
  }
  std::vector<std::pair<std::string, std::invoke_result_t<TakeValue, capnp::Data::Reader>>> out;
  out.reserve(keys.size());
  for (capnp::uint i = 0; i < keys.size(); ++i) {
    std::string key = take_text(keys[i], k_utf8_key_prefix);
    out.emplace_back(std::move(key), take_value(values[i]));
  }
  return out;
}

// Cap'n Proto counts the elements of a list in 29 bits, and a text's NUL is
// one of them. The builders take the count as a 32-bit number, so a longer
// argument would be cut short in the count and then copied in full: every
// size goes through one of the checks below before its field is made.
inline constexpr std::size_t k_max_list_elements = (std::size_t{1} << 29) - 1;
inline constexpr std::size_t k_max_text_bytes = k_max_list_elements - 1;

// Thrown by the checks; building the request stops and nothing is sent.
struct OversizedArgument {
  std::string text;  // "argument of N bytes is longer than ..."
};

// `count` as the builders take it, or "{what} of {count} {unit} is longer
// than {holder} can hold ({limit} {unit})".
inline capnp::uint checked_count(std::size_t count, std::size_t limit, std::string_view what, std::string_view unit,
                                 std::string_view holder) {
  if (count > limit) {
    throw OversizedArgument{std::string(what) + " of " + std::to_string(count) + " " + std::string(unit) +
                            " is longer than " + std::string(holder) + " can hold (" + std::to_string(limit) + " " +
                            std::string(unit) + ")"};
  }
  return static_cast<capnp::uint>(count);
}

inline capnp::uint text_size(std::string_view text) {
  return checked_count(text.size(), k_max_text_bytes, "argument", "bytes", "a Cap'n Proto text");
}
inline capnp::uint list_size(std::size_t count) {
  return checked_count(count, k_max_list_elements, "list", "elements", "a Cap'n Proto list");
}
inline capnp::Data::Reader data_of(std::span<const std::uint8_t> bytes) {
  checked_count(bytes.size(), k_max_list_elements, "argument", "bytes", "Cap'n Proto data");
  return {bytes.data(), bytes.size()};
}
inline capnp::Data::Reader data_of(const Bytes& bytes) { return data_of(bytes.span()); }

// Texts go into a request by length, as they stand (no UTF-8 check, embedded
// NULs kept): the argument need not be NUL-terminated. The field was made with
// text_size(text); a field of another size means a size that skipped it.
inline void set_text(capnp::Text::Builder field, std::string_view text) {
  if (field.size() != text.size()) {
    text_size(text);  // a size cut short in the count fails here with its own text
    throw OversizedArgument{"argument of " + std::to_string(text.size()) + " bytes does not fit a text field of " +
                            std::to_string(field.size()) + " bytes"};
  }
  if (!text.empty()) std::memcpy(field.begin(), text.data(), text.size());
}

// A fresh request message: first segment of 1024 words, grown as needed.
class RequestMessage {
 public:
  RequestMessage() : message_(1024) {}
  template <class Record>
  typename Record::Builder init_root() { return message_.initRoot<Record>(); }
  std::vector<std::uint8_t> encode() { return capnp_serialize(message_); }

 private:
  capnp::MallocMessageBuilder message_;
};

// Runs `build`, which yields the encoded request; an argument too large for a
// Cap'n Proto message becomes an Internal error naming the call.
template <class Build>
Result<std::vector<std::uint8_t>> build_request(std::string_view service, std::string_view method, Build build) {
  try {
    return build();
  } catch (const OversizedArgument& e) {
    return fail(QorError::internal(std::string(service) + " " + std::string(method) + ": " + e.text));
  } catch (const kj::Exception& e) {
    return fail(QorError::internal("Failed to build " + std::string(service) + "." + std::string(method) +
                                   " request: " + capnp_error_text(e)));
  }
}

// Builds the request with `fill`, encodes it and calls the host. The reply
// bytes come back undecoded.
template <class Request, class Fill>
asio::awaitable<Result<ReplyBytes>> call_host(std::string_view service, std::string_view method, Fill fill) {
  // The request message is gone before the call is made.
  auto encoded = build_request(service, method, [&] {
    RequestMessage message;
    fill(message.init_root<Request>());
    return message.encode();
  });
  if (!encoded) co_return fail(std::move(encoded.error()));
  auto call = call_service_async(service, method, std::move(*encoded));
  co_return co_await std::move(call);
}

// For operations that yield nothing: the reply is released unread, so any
// reply at all is success.
template <class Request, class Fill>
asio::awaitable<Result<void>> call_host_ignoring_reply(std::string_view service, std::string_view method, Fill fill) {
  auto reply = co_await call_host<Request>(service, method, std::move(fill));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>{};
}

// Decodes the reply, reads its root as `Reply` and hands it to `read`, which
// yields the operation's value. Any fault of the message library while
// reading a field becomes its bare text; a bad text becomes its prefixed fault.
template <class Reply, class Read>
auto read_reply(const ReplyBytes& bytes, Read read) -> Result<std::invoke_result_t<Read, typename Reply::Reader>> {
  using T = std::invoke_result_t<Read, typename Reply::Reader>;
  auto reader = capnp_deserialize(bytes);
  if (!reader) return fail(std::move(reader.error()));
  std::optional<Result<T>> out;
  try {
    const typename Reply::Reader root = (*reader)->getRoot<Reply>();
    try {
      if constexpr (std::is_void_v<T>) {
        read(root);
        out.emplace();
      } else {
        out.emplace(read(root));
      }
    } catch (const kj::Exception& e) {
      out.emplace(fail(capnp_read_error(e)));
    } catch (ReplyFault& fault) {
      out.emplace(fail(std::move(fault.error)));
    }
  } catch (const kj::Exception& e) {
    out.emplace(fail(QorError::internal("Cap'n Proto read failed: " + capnp_error_text(e))));
  }
  // A reader's destructor may throw; this one ends before the record is returned.
  reader->reset();
  return std::move(*out);
}

// The whole pattern for operations that yield a value.
template <class Request, class Reply, class Fill, class Read>
auto call_and_read(std::string_view service, std::string_view method, Fill fill, Read read)
    -> asio::awaitable<Result<std::invoke_result_t<Read, typename Reply::Reader>>> {
  auto bytes = co_await call_host<Request>(service, method, std::move(fill));
  if (!bytes) co_return fail(std::move(bytes.error()));
  co_return read_reply<Reply>(*bytes, std::move(read));
}

}  // namespace qor::sdk::detail
