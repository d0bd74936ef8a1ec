#include "extract/codec.hpp"

#include <array>
#include <cstdint>

#include "extract/messages.hpp"

namespace extract {

namespace {

constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::unexpected<std::string> invalid_symbol(std::size_t offset, unsigned char byte) {
  return fail("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

// The checks run in a fixed order so that a given bad input always gets the same message: a
// stray trailing symbol first, then every full group but the last in order, then the last group
// with its padding.
Result<std::string> decode_base64(std::string_view in) {
  const std::size_t n = in.size();
  const std::size_t rem = n % 4;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };

  if (rem == 1 && at(n - 1) != '=' && kTable[at(n - 1)] == kInvalid) return invalid_symbol(n - 1, at(n - 1));

  // The last group, even when complete, may carry padding and is handled apart.
  std::size_t body = n - rem;
  if (rem == 0) body = n >= 4 ? n - 4 : 0;

  std::string out;
  out.reserve(n / 4 * 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int8_t m = kTable[at(i + k)];
      if (m == kInvalid) return invalid_symbol(i + k, at(i + k));
      v = v << 6 | static_cast<std::uint32_t>(m);
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }

  std::uint32_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    const unsigned char b = at(body + k);
    if (b == '=') {
      if (k < 2) return invalid_symbol(body + k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body + first_pad, '=');
    last_symbol = b;
    const std::int8_t m = kTable[b];
    if (m == kInvalid) return invalid_symbol(body + k, b);
    morsels[count++] = static_cast<std::uint32_t>(m);
  }
  if (n != 0 && count < 2) return fail("Invalid input length: {}", body + count);
  if ((pads + count) % 4 != 0) return fail("Invalid padding");

  const std::size_t bytes = count * 6 / 8;
  const std::uint32_t v = morsels[0] << 26 | morsels[1] << 20 | morsels[2] << 14 | morsels[3] << 8;
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  if ((v & unused) != 0) return fail("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1);
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(v >> (24 - 8 * k)));
  return out;
}

namespace {

struct Utf8Fault {
  std::size_t index;
  std::size_t length;  // 0: the input ends inside a character
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const std::size_t n = s.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      const unsigned char d = at(i + k);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return Utf8Fault{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string describe(std::size_t index, std::size_t length) {
  if (length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, index);
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view s) {
  if (auto f = find_utf8_fault(s)) return describe(f->index, f->length);
  return std::nullopt;
}

bool Utf8Check::feed(std::string_view piece) {
  if (fault_) return false;
  std::string joined;
  std::string_view data = piece;
  if (!carry_.empty()) {
    joined = carry_ + std::string(piece);
    data = joined;
  }
  const auto f = find_utf8_fault(data);
  if (!f) {
    offset_ += data.size();
    carry_.clear();
    return true;
  }
  if (f->length == 0) {
    carry_ = std::string(data.substr(f->index));
    offset_ += f->index;
    return true;
  }
  fault_ = describe(offset_ + f->index, f->length);
  return false;
}

void Utf8Check::finish() {
  if (!fault_ && !carry_.empty()) fault_ = describe(offset_, 0);
}

std::string limit_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MB", bytes / kMiB);
  return fmt::format("{} 字节", bytes);
}

std::string input_too_large(std::size_t limit) { return fmt::format("文件过大：超过上限 {}", limit_text(limit)); }

std::string member_too_large(std::string_view member, std::size_t limit) {
  return fmt::format("文件解压后过大：{} 超过上限 {}", member, limit_text(limit));
}

std::string unpacked_too_large(std::size_t limit) {
  return fmt::format("文件解压后过大：解压总量超过上限 {}", limit_text(limit));
}

std::string text_too_long(std::size_t limit) { return fmt::format("提取的文本过长：超过上限 {}", limit_text(limit)); }

}  // namespace extract
