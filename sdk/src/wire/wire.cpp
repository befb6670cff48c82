#include "qor/sdk/wire.hpp"

#include <cstring>

#include <capnp/serialize.h>
#include <kj/io.h>

#include "qor/sdk/utf8.hpp"

namespace qor::sdk {

ReplyBytes ReplyBytes::copy_from(const std::uint8_t* data, std::size_t size) {
  ReplyBytes out;
  if (data == nullptr || size == 0) return out;
  const std::size_t words = (size + 7) / 8;
  // Only the last word can hold padding: zero that one, copy over the rest.
  out.words_ = std::make_unique_for_overwrite<capnp::word[]>(words);
  std::memset(&out.words_[words - 1], 0, sizeof(capnp::word));
  std::memcpy(out.words_.get(), data, size);
  out.size_ = size;
  return out;
}

std::vector<std::uint8_t> capnp_serialize(capnp::MessageBuilder& message) {
  const auto flat = capnp::messageToFlatArray(message);
  const auto bytes = flat.asBytes();
  return {bytes.begin(), bytes.end()};
}

capnp::ReaderOptions reader_options() noexcept {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = k_traversal_limit_words;
  options.nestingLimit = k_nesting_limit;
  return options;
}

std::string capnp_error_text(const kj::Exception& e) {
  const auto description = e.getDescription();
  return to_utf8_lossy({description.cStr(), description.size()});
}

namespace {

constexpr std::uint8_t k_wrapping_count[4] = {0xFF, 0xFF, 0xFF, 0xFF};

[[noreturn]] void throw_too_many_segments() {
  throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                      kj::heapString("expected segmentCount < 512 [4294967296 < 512]; Message has too many segments."));
}

}  // namespace

void check_segment_count(std::span<const std::uint8_t> framed) {
  if (framed.size() >= 4 && std::memcmp(framed.data(), k_wrapping_count, 4) == 0) throw_too_many_segments();
}

void check_segment_count_packed(std::span<const std::uint8_t> packed) {
  // The first packed word opens with a tag byte whose bit i says that byte i
  // of the word follows, in order (a clear bit is a zero byte); the count is
  // the word's low four bytes.
  if (packed.size() >= 5 && (packed[0] & 0x0F) == 0x0F && std::memcmp(packed.data() + 1, k_wrapping_count, 4) == 0) {
    throw_too_many_segments();
  }
}

Result<std::unique_ptr<capnp::MessageReader>> capnp_deserialize(const ReplyBytes& bytes) {
  try {
    check_segment_count(bytes.bytes());
    if (bytes.size() < 8 || bytes.size() % 8 != 0) {
      // Not whole words. The flat reader would take an empty array for an empty
      // message, so let the stream reader judge: it names a premature end at
      // once. It lives only inside this try, because its destructor may throw
      // too when a later segment is missing.
      kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(bytes.data(), bytes.size()));
      capnp::InputStreamMessageReader probe(stream, reader_options());
    }
    // Read in place; the copy is zero-padded to whole words. The flat reader
    // checks the segment table against the words there are.
    return std::make_unique<capnp::FlatArrayMessageReader>(bytes.words(), reader_options());
  } catch (const kj::Exception& e) {
    return fail(QorError::internal("Cap'n Proto deserialization failed: " + capnp_error_text(e)));
  }
}

QorError utf8_error(std::string_view description) {
  return QorError::internal("Invalid UTF-8: " + std::string(description));
}

QorError capnp_read_error(const kj::Exception& e) { return QorError::internal(capnp_error_text(e)); }

}  // namespace qor::sdk
