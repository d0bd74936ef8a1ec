#include "ai/convert.hpp"

#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace {

// The index of the message that takes the images: the last one whose role is "user".
std::optional<size_t> image_target(std::span<const ChatMessage> msgs, std::span<const std::string> images) {
  if (images.empty()) return std::nullopt;
  for (size_t i = msgs.size(); i-- > 0;)
    if (msgs[i].role == "user") return i;
  return std::nullopt;
}

void append_system(std::string& system, std::string_view text) {
  if (!system.empty()) system += "\n\n";
  system += text;
}

Json cache_mark() { return Json{{"type", "ephemeral"}}; }

// (media type, data) of a data URL, as views of it; bare data is "image/png".
std::pair<std::string_view, std::string_view> data_url_parts(std::string_view image) {
  if (image.starts_with("data:")) {
    size_t comma = image.find(',', 5);
    if (comma != std::string_view::npos) {
      std::string_view header = image.substr(5, comma - 5);
      return {header.substr(0, header.find(';')), image.substr(comma + 1)};
    }
  }
  return {"image/png", image};
}

// An image's text in a message: `prefix` and `data` as a marker of `spliced`, or copied in.
Json image_text(util::json::Spliced* spliced, std::string_view prefix, std::string_view data) {
  if (spliced) return prefix.empty() ? spliced->mark({data}) : spliced->mark({prefix, data});
  std::string text;
  text.reserve(prefix.size() + data.size());
  text.append(prefix).append(data);
  return Json(std::move(text));
}

}  // namespace

std::string strip_marker(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at; (at = text.find(kDynamicMarker, pos)) != std::string_view::npos; pos = at + kDynamicMarker.size())
    out.append(text.substr(pos, at - pos));
  out.append(text.substr(pos));
  return out;
}

std::pair<std::string, std::string> split_data_url(std::string_view image) {
  auto [type, data] = data_url_parts(image);
  return {std::string(type), std::string(data)};
}

Json openai_messages(std::span<const ChatMessage> msgs, std::span<const std::string> images,
                     util::json::Spliced* spliced) {
  Json out = Json::array();
  auto target = image_target(msgs, images);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (target == i) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push_back({{"type", "text"}, {"text", m.content}});
      for (const auto& img : images) {
        Json url = image_text(spliced, img.starts_with("data:") ? "" : "data:image/png;base64,", img);
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
      }
      out.push_back({{"role", m.role}, {"content", std::move(parts)}});
    } else if (m.role == "system") {
      out.push_back({{"role", "system"}, {"content", strip_marker(m.content)}});
    } else {
      out.push_back({{"role", m.role}, {"content", m.content}});
    }
  }
  return out;
}

std::pair<std::string, Json> claude_messages(std::span<const ChatMessage> msgs, std::span<const std::string> images,
                                             util::json::Spliced* spliced) {
  std::string system;
  Json out = Json::array();
  auto target = image_target(msgs, images);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (m.role == "system") {
      append_system(system, m.content);
    } else if (m.role == "assistant") {
      out.push_back({{"role", "assistant"}, {"content", m.content}});
    } else if (target == i) {
      Json blocks = Json::array();
      if (!m.content.empty()) blocks.push_back({{"type", "text"}, {"text", m.content}});
      for (const auto& img : images) {
        auto [mt, data] = data_url_parts(img);
        blocks.push_back({{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", mt}, {"data", image_text(spliced, "", data)}}}});
      }
      out.push_back({{"role", "user"}, {"content", std::move(blocks)}});
    } else {
      out.push_back({{"role", "user"}, {"content", m.content}});
    }
  }
  return {system, out};
}

std::pair<std::string, Json> gemini_contents(std::span<const ChatMessage> msgs, std::span<const std::string> images,
                                             util::json::Spliced* spliced) {
  std::string system;
  Json out = Json::array();
  auto target = image_target(msgs, images);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (m.role == "system") {
      append_system(system, strip_marker(m.content));
    } else if (m.role == "assistant") {
      out.push_back({{"role", "model"}, {"parts", Json::array({{{"text", m.content}}})}});
    } else if (target == i) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push_back({{"text", m.content}});
      for (const auto& img : images) {
        auto [mt, data] = data_url_parts(img);
        parts.push_back({{"inlineData", {{"mimeType", mt}, {"data", image_text(spliced, "", data)}}}});
      }
      out.push_back({{"role", "user"}, {"parts", std::move(parts)}});
    } else {
      out.push_back({{"role", "user"}, {"parts", Json::array({{{"text", m.content}}})}});
    }
  }
  return {system, out};
}

void claude_apply_cache(Json& body, const std::string& system, Json& messages) {
  if (!system.empty()) {
    size_t at = system.find(kDynamicMarker);
    Json blocks = Json::array();
    if (at == std::string::npos) {
      blocks.push_back({{"type", "text"}, {"text", system}, {"cache_control", cache_mark()}});
    } else {
      std::string_view before = std::string_view(system).substr(0, at);
      std::string_view after = std::string_view(system).substr(at + kDynamicMarker.size());
      if (after.empty()) {
        blocks.push_back({{"type", "text"}, {"text", before}, {"cache_control", cache_mark()}});
      } else {
        before = util::trim_end(before);
        blocks.push_back({{"type", "text"}, {"text", before}, {"cache_control", cache_mark()}});
        blocks.push_back({{"type", "text"}, {"text", after}});
      }
    }
    body["system"] = blocks;
  }
  if (!messages.is_array() || messages.empty()) return;
  Json& last = messages.back();
  if (!last.is_object()) return;
  auto it = last.find("content");
  if (it == last.end()) {
    last["content"] = Json::array({{{"type", "text"}, {"text", ""}, {"cache_control", cache_mark()}}});
  } else if (it->is_string()) {
    *it = Json::array({{{"type", "text"}, {"text", it->get<std::string>()}, {"cache_control", cache_mark()}}});
  } else if (it->is_array() && !it->empty() && it->back().is_object()) {
    it->back()["cache_control"] = cache_mark();
  }
}

std::optional<std::string> content_str(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    std::string out;
    for (const auto& part : *v)
      if (part.is_object())
        if (auto t = part.find("text"); t != part.end() && t->is_string()) out += t->get_ref<const std::string&>();
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

void extract_media(const Json& v, std::vector<Piece>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() <= 10) return;
    if (s.starts_with("data:image/")) out.emplace_back(TokenKind::Image, s);
    else if (s.starts_with("data:video/")) out.emplace_back(TokenKind::Video, s);
  } else if (v.is_array()) {
    for (const auto& e : v) extract_media(e, out);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "b64_json" && it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (!s.empty() && !s.starts_with("data:")) out.emplace_back(TokenKind::Image, "data:image/png;base64," + s);
        continue;
      }
      extract_media(*it, out);
    }
  }
}

}  // namespace ai
