#pragma once
// Conversion of a chat history (plus the current turn's images) into each provider's message
// format, the prompt-cache marks, and two readers of reply content. Pure functions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/records.hpp"

namespace util::json {
class Spliced;
}

namespace ai {

// Separates the cacheable static part of the system prompt from its per-turn part.
inline constexpr std::string_view kDynamicMarker = "<<<QAV_DYNAMIC_SEGMENT>>>";

// The kind of one piece of a streamed answer.
enum class TokenKind { Text, Thinking, Image, Video };
using Piece = std::pair<TokenKind, std::string>;

// With `spliced`, each image's data stands in the messages as a marker of it, to be written into
// the request's text (util::json::Spliced::write): a tree would copy it. `images` must then
// outlive that write.
Json openai_messages(std::span<const ChatMessage> msgs, std::span<const std::string> images,
                     util::json::Spliced* spliced = nullptr);
// (system text, messages)
std::pair<std::string, Json> claude_messages(std::span<const ChatMessage> msgs, std::span<const std::string> images,
                                             util::json::Spliced* spliced = nullptr);
// (system text, contents)
std::pair<std::string, Json> gemini_contents(std::span<const ChatMessage> msgs, std::span<const std::string> images,
                                             util::json::Spliced* spliced = nullptr);

// Writes the cache-marked "system" into `body` and marks the last message of `messages`.
void claude_apply_cache(Json& body, const std::string& system, Json& messages);

// (media type, data) of a data URL; bare data is "image/png".
std::pair<std::string, std::string> split_data_url(std::string_view image);

// The text of a content value: a string, or the "text" members of a list of parts.
std::optional<std::string> content_str(const Json* v);

// Appends the generated images and videos found in `v` (depth first).
void extract_media(const Json& v, std::vector<Piece>& out);

// `text` without any dynamic-segment marker.
std::string strip_marker(std::string_view text);

}  // namespace ai
