#include "shellbg/capture.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace shellbg {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Drops a character whose bytes were cut off at the end.
std::string_view without_partial_end(std::string_view s) {
  for (size_t back = 1; back <= std::min<size_t>(4, s.size()); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

// Drops the bytes of a character whose start was cut off.
std::string_view without_partial_start(std::string_view s) {
  size_t i = 0;
  while (i < 3 && i < s.size() && continuation(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

void TextCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  if (after_head_ == 0 && head_.size() < kHeadBytes) {
    const size_t n = std::min(kHeadBytes - head_.size(), bytes.size());
    head_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return;
  after_head_ += bytes.size();
  if (bytes.size() >= kTailBytes) {
    tail_.assign(bytes.substr(bytes.size() - kTailBytes));
    tail_pos_ = 0;
    return;
  }
  const size_t room = kTailBytes - tail_.size();
  const size_t fill = std::min(room, bytes.size());
  tail_.append(bytes.substr(0, fill));
  bytes.remove_prefix(fill);
  // The ring is full: overwrite its oldest bytes.
  while (!bytes.empty()) {
    const size_t n = std::min(kTailBytes - tail_pos_, bytes.size());
    tail_.replace(tail_pos_, n, bytes.substr(0, n));
    tail_pos_ = (tail_pos_ + n) % kTailBytes;
    bytes.remove_prefix(n);
  }
}

void TextCapture::skip(uint64_t n) {
  if (n == 0) return;
  total_ += n;
  after_head_ += n;
  // What the ring holds lies before the gap; only bytes after it may count as the tail.
  tail_.clear();
  tail_pos_ = 0;
}

std::string TextCapture::text() const {
  std::string tail = tail_.substr(tail_pos_) + tail_.substr(0, tail_pos_);
  if (after_head_ == tail.size()) return util::lossy_utf8(head_ + tail);
  std::string out = util::lossy_utf8(without_partial_end(head_));
  out += kOmitted;
  out += util::lossy_utf8(without_partial_start(tail));
  return out;
}

std::string log_text(std::string_view line, bool cut) {
  std::string text = util::lossy_utf8(cut ? without_partial_end(line) : line);
  text.resize(util::trim_end(text).size());
  if (cut) text += "…";
  return text;
}

}  // namespace shellbg
