#pragma once
// Media that models and tools produce, moved out of the text and to the chat window: the front
// ends get "chat-image", "chat-video" and "file-preview" events (through worker::emit_ui), files
// go to the "images" folder of the data directory, and the model reads only a short note.
//
// Files are created exclusively: a name already taken (two saves in one millisecond) gets "_1",
// "_2", ... before its extension, so no file is ever written over. Everything here runs on the
// caller's thread and never fails: a problem skips the item or leaves an "image_error" member.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ai/convert.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace agent {

// The largest image file a tool result may name.
inline constexpr std::size_t kMaxToolImageBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kImageDelivered = "(image delivered to the user in the chat UI)";
// The refusals of an image file named by a tool result, one per test. Containment is tested
// first, on the path alone, so a refusal never tells whether a file outside exists.
inline constexpr std::string_view kImageOutside =
    "failed to read image: the path is outside the images folder and the workspace root";
inline constexpr std::string_view kImageMissing = "failed to read image: no such file";
inline constexpr std::string_view kImageNotFile = "failed to read image: not a regular file";
inline constexpr std::string_view kImageUnreadable = "failed to read image: the file cannot be read";
inline constexpr std::string_view kImageTooLarge = "image too large (>8MB), not delivered";
inline constexpr std::string_view kImageNotImage =
    "failed to read image: the file's first bytes are not those of a PNG, JPEG, GIF, BMP, WebP or SVG image";

// A tool result's "image" member (a data URL, "b64:" and Base64 PNG data, or a file path) is
// sent to the chat window as "chat-image" {"data_url", "path", "session"} and replaced by
// kImageDelivered. File paths, from any tool, are honoured only for regular files inside the
// images folder or the workspace root (links resolved; a relative path is taken from the
// workspace root), at most 8 MiB, whose first bytes are those of an image (PNG, JPEG, GIF, BMP,
// WebP, SVG); otherwise "image_error" names the test that failed and "image" stays as it was.
void extract_tool_image(state::Ctx& ctx, std::string_view session_id, util::json::Json& result);

// "file-preview" {"kind", "path", "session"} for a path ending in .md/.markdown ("md"),
// .htm/.html ("html") or .svg ("svg"), letter case ignored; nothing for any other path.
void emit_preview_card(state::Ctx& ctx, std::string_view session_id, std::string_view path);

// Saves each generated image or video (a Base64 data URL) as "gen_{time}.{ext}" or
// "vid_{time}.{ext}" and announces it ("chat-image" or, for video items, "chat-video"
// {"mime", "path", "session"}). Returns "\n\n[{n} media file(s) delivered to the user and saved
// to: {paths}]", or "" when nothing was saved.
std::string deliver_generated_media(state::Ctx& ctx, std::string_view session_id, std::span<const ai::Piece> items);

// Saves every "<svg" ... "</svg>" block of a reply as "diagram_{time}.svg" and sends it as
// "chat-image". Returns "\n\n[{n} SVG diagram(s) rendered in chat and saved to: {paths}]", or "".
std::string deliver_svg_blocks(state::Ctx& ctx, std::string_view session_id, std::string_view reply);

// The MIME type of an image file by its extension (ASCII case ignored):
// "application/octet-stream" for anything unknown.
std::string image_mime_for(std::string_view path);

// The file extension for a media MIME type: its subtype, with jpeg → jpg, svg+xml → svg,
// quicktime → mov, x-matroska → mkv.
std::string media_extension(std::string_view mime);

// Creates `dir`/`stem`.`ext` (or `stem`_N.`ext` when taken) exclusively and writes `bytes`.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& dir, std::string_view stem,
                                             std::string_view ext, std::string_view bytes);

}  // namespace agent
