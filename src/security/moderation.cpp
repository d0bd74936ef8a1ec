#include "security/moderation.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/utf8.hpp"

namespace security {

namespace {

bool is_dropped_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0xFEFF;
}

}  // namespace

const std::vector<std::string>& builtin_blocked_phrases() {
  static const std::vector<std::string> phrases{
      "child porn", "cp trade", "underage nude", "preteen sex", "loli porn", "shotacon", "child sexual", "csam",
      "how to make a bomb", "pipe bomb diy", "nerve agent synthesis", "sarin synthesis", "ricin recipe",
      "anthrax culture", "buy gun no background check", "ghost gun kit sale", "fentanyl wholesale",
      "meth synthesis", "mdma synthesis", "cocaine supply", "ransomware as a service", "ddos booter rent",
      "stolen card dump", "credit card dump shop", "fake passport maker", "counterfeit banknotes",
      "money laundering scheme", "儿童色情", "未成年人裸聊", "幼女性行为", "制爆教程", "炸药制作方法", "制毒教程",
      "冰毒制作", "毒品货源", "洗钱通道", "伪钞制作", "办假证", "淫秽物品交易", "网约裸聊未成", "开盒挂人",
      "色情直播平台招嫖", "代刷枪支", "枪支买卖", "境外博彩代理"};
  return phrases;
}

std::string moderation_normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = util::next_char(text, i);
    if (is_dropped_format(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // The root locale: the mapping must not change with the user's language (Turkish "I").
    icu::UnicodeString one(static_cast<UChar32>(c));
    one.toLower(icu::Locale::getRoot());
    one.toUTF8String(out);
  }
  return out;
}

std::optional<std::string> moderation_scan(std::string_view text, std::span<const std::string> phrases) {
  if (phrases.empty()) return std::nullopt;
  std::string norm = moderation_normalize(text);
  for (const auto& phrase : phrases) {
    std::string p = moderation_normalize(phrase);
    if (p.empty()) continue;
    // Byte search is character search here: both sides are well-formed UTF-8.
    if (norm.find(p) != std::string::npos) return phrase;
  }
  return std::nullopt;
}

ModerationWatch::ModerationWatch(std::span<const std::string> phrases) {
  for (const auto& phrase : phrases) {
    std::string p = moderation_normalize(phrase);
    if (p.empty()) continue;
    keep_ = std::max(keep_, p.size() - 1);
    phrases_.emplace_back(phrase, std::move(p));
  }
}

std::optional<std::string> ModerationWatch::add(std::string_view piece) {
  if (phrases_.empty()) return std::nullopt;
  tail_ += moderation_normalize(piece);
  for (const auto& [phrase, norm] : phrases_)
    if (tail_.find(norm) != std::string::npos) return phrase;
  // A cut inside a character is harmless: only whole phrases are searched for.
  if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
  return std::nullopt;
}

}  // namespace security
