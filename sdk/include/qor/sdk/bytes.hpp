#pragma once
// A reference-counted immutable byte buffer: copies share one allocation and
// nobody can change the bytes once the buffer exists.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::sdk {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> bytes);
  explicit Bytes(std::span<const std::uint8_t> bytes);
  explicit Bytes(std::string_view text);
  // Takes the text's storage over without copying it.
  static Bytes from_string(std::string&& text);

  static Bytes copy_from(const void* data, std::size_t size);

  const std::uint8_t* data() const noexcept {
    return data_ ? reinterpret_cast<const std::uint8_t*>(data_->data()) : nullptr;
  }
  std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  // The bytes seen as text, without any check that they are UTF-8.
  std::string_view as_string_view() const noexcept {
    return {reinterpret_cast<const char*>(data()), size()};
  }
  std::vector<std::uint8_t> to_vector() const { return {data(), data() + size()}; }

  // True when both share one allocation (or are both empty).
  bool shares_with(const Bytes& other) const noexcept { return data_ == other.data_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  // A string holds any bytes and lets a written reply become a payload without a copy.
  std::shared_ptr<const std::string> data_;
};

}  // namespace qor::sdk
