#include "qor/sdk/json_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QOR_SDK_SSE2 1
#endif

namespace qor::sdk {

namespace {

// The escape of each byte that needs one; `size` 0 for the bytes copied as
// they are. Eight bytes are stored whatever the size, so that one fixed-width
// copy writes any escape.
struct Escape {
  char text[8];
  std::uint8_t size;
};

constexpr std::array<Escape, 256> make_escapes() {
  std::array<Escape, 256> table{};
  constexpr char hex[] = "0123456789abcdef";
  for (std::size_t c = 0; c < 0x20; ++c) {
    table[c] = Escape{{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F], 0, 0}, 6};
  }
  const auto two = [&](unsigned char c, char letter) { table[c] = Escape{{'\\', letter, 0, 0, 0, 0, 0, 0}, 2}; };
  two('"', '"');
  two('\\', '\\');
  two('\b', 'b');
  two('\f', 'f');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  return table;
}
constexpr std::array<Escape, 256> k_escapes = make_escapes();

// Finds the bytes that need an escape a block at a time: bytes below 0x20,
// '"' and '\\'. `specials` yields a mask with one flag per such byte and
// `index` turns the lowest flag into the byte's offset in the block.
#if defined(QOR_SDK_SSE2)
struct BlockScan {
  static constexpr std::size_t width = 16;
  using Mask = std::uint32_t;
  static Mask specials(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // v <= 0x1F exactly when the unsigned minimum of v and 0x1F is v.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<Mask>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  }
  static std::size_t index(Mask m) { return static_cast<std::size_t>(std::countr_zero(m)); }
};
constexpr bool k_block_scan = true;
#else
// Eight bytes in a word; each test is exact per byte (no carry crosses a byte),
// so the flags can be trusted one by one.
struct BlockScan {
  static constexpr std::size_t width = 8;
  using Mask = std::uint64_t;
  static constexpr Mask ones = 0x0101010101010101ULL;
  static constexpr Mask high = 0x8080808080808080ULL;
  static constexpr Mask low7 = 0x7F7F7F7F7F7F7F7FULL;
  static Mask zero_bytes(Mask x) { return ~(((x & low7) + low7) | x) & high; }
  static Mask specials(const char* p) {
    Mask x;
    std::memcpy(&x, p, sizeof x);
    const Mask control = ~(((x & low7) + (0x80 - 0x20) * ones) | x) & high;
    return control | zero_bytes(x ^ ('"' * ones)) | zero_bytes(x ^ ('\\' * ones));
  }
  static std::size_t index(Mask m) { return static_cast<std::size_t>(std::countr_zero(m)) / 8; }
};
constexpr bool k_block_scan = std::endian::native == std::endian::little;
#endif

constexpr std::size_t k_width = BlockScan::width;
// Room the escaper wants before each step: the worst case of the final bytes
// that go one by one (six out for each), plus what the block copies may write
// past their end.
constexpr std::size_t k_step_room = 6 * 2 * k_width + 2 * k_width;

// Escapes [src, end) into dst until the input is done or the space before
// dst_end falls below one step's worst case; returns where writing stopped
// and advances src.
char* escape_into(const char*& src, const char* end, char* dst, const char* dst_end) {
  if constexpr (k_block_scan) {
    // Each flagged block is copied in whole-block pieces: a copy may read up to
    // one block past the block being done, hence the two blocks of input.
    while (static_cast<std::size_t>(end - src) >= 2 * k_width &&
           static_cast<std::size_t>(dst_end - dst) >= k_step_room) {
      auto mask = BlockScan::specials(src);
      if (mask == 0) {
        std::memcpy(dst, src, k_width);
        dst += k_width;
        src += k_width;
        continue;
      }
      std::size_t done = 0;
      do {
        const std::size_t at = BlockScan::index(mask);
        mask &= mask - 1;
        std::memcpy(dst, src + done, k_width);  // the clean run, and junk that the escape overwrites
        dst += at - done;
        const Escape& escape = k_escapes[static_cast<unsigned char>(src[at])];
        std::memcpy(dst, escape.text, sizeof escape.text);
        dst += escape.size;
        done = at + 1;
      } while (mask != 0);
      std::memcpy(dst, src + done, k_width);
      dst += k_width - done;
      src += k_width;
    }
    if (static_cast<std::size_t>(end - src) >= 2 * k_width) return dst;
  }
  while (src < end && static_cast<std::size_t>(dst_end - dst) >= 8) {
    const Escape& escape = k_escapes[static_cast<unsigned char>(*src)];
    if (escape.size == 0) {
      *dst++ = *src;
    } else {
      std::memcpy(dst, escape.text, sizeof escape.text);
      dst += escape.size;
    }
    ++src;
  }
  return dst;
}

}  // namespace

// Written straight into `out`'s spare capacity; `out` grows only when that
// runs short. Clean runs are found a block at a time.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* src = text.data();
  const char* const end = src + text.size();
  while (src != end) {
    std::size_t want = out.size() + k_step_room + 8;
    if (want > out.capacity()) {
      // Room for the rest if it needs no escapes, and at least double, so that
      // a text full of escapes still grows the buffer geometrically.
      want = std::max({want, out.size() + static_cast<std::size_t>(end - src) + k_step_room, 2 * out.capacity()});
    } else {
      want = out.capacity();
    }
    const std::size_t used = out.size();
    out.resize_and_overwrite(want, [&](char* buffer, std::size_t size) {
      char* const written = escape_into(src, end, buffer + used, buffer + size);
      return static_cast<std::size_t>(written - buffer);
    });
  }
  out.push_back('"');
}

void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0x0F];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace qor::sdk
