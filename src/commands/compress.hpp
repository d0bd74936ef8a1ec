#pragma once
// Compressing a session: the active model summarises the conversation, and the summary, as one
// system message, takes the place of the history it covers.
#include <stop_token>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

inline constexpr std::string_view kCompressPrompt =
    "你是对话压缩助手。请把下面这段 AI 对话历史浓缩成一份结构化中文摘要，保留：用户的需求与偏好、已达成的结论、关键事实与数据、未完成的待办。直接输出摘要正文，不要寒暄，控制在 800 字以内。";

// Summarises the session (the active one for an empty id) with one model call made with no lock
// held, then replaces the messages it held at the start by the summary; messages that arrived
// while the model answered stay after it. {"messages", "messages_before", "summary"};
// "会话不存在", "对话内容太少，无需压缩" (under 4 non-system messages) or the model call's error.
Result<Json> compress_session(state::Ctx& ctx, std::string_view session_id, std::stop_token stop = {});

}  // namespace commands
