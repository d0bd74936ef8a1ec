#pragma once
// The built-in tools that deliver things between the model, the user's files and the chat:
//  - "send_file" checks a file and describes it (display path, name, size); the chat window shows
//    the call as a file card. Nothing is copied.
//  - "view_image" (switch tool_viewimage) returns a picture of at most 20 MiB as a data URL,
//    which the turn loop passes to the model.
//  - "draw_diagram" (switch tool_diagram) saves a Mermaid source as "diag_<time>.mmd" in the
//    images folder, sends it to the chat as "chat-mermaid" and stores it in the calling session
//    as a diagram message, ahead of the message that records the tool round.
// With a workspace root in effect, the paths of send_file and view_image must lie inside it, and
// both accept regular files only. Each handler runs on its caller's thread and returns at once.
#include <cstdint>
#include <string_view>

#include "registry/backends.hpp"

namespace state {
class Ctx;
}

namespace tools {

inline constexpr uint64_t kViewImageMaxBytes = 20971520;
inline constexpr size_t kDiagramMaxBytes = 204800;

inline constexpr std::string_view kViewImageOff =
    "view_image is disabled: enable it in 设置 → AI 行为设置 → 本机操控（图片查看开关）";
inline constexpr std::string_view kDiagramOff =
    "draw_diagram is disabled: enable it in 设置 → AI 行为设置 → 本机操控（图表绘制开关）";
inline constexpr std::string_view kDiagramNote =
    "Diagram delivered to the user in the chat UI. The user has seen it; do NOT redraw or re-explain the diagram "
    "syntax in your reply text.";

// The MIME type of an image extension (compared without ASCII case); empty when not supported.
std::string_view image_mime(std::string_view extension);

registry::BuiltinHandler send_file_handler();
registry::BuiltinHandler view_image_handler();
registry::BuiltinHandler draw_diagram_handler();

// Installs "send_file", "view_image" and "draw_diagram" into the context's backends.
void install_delivery_tools(state::Ctx& ctx);

}  // namespace tools
