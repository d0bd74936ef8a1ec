#pragma once
// Small readings of a model reply that the turn loop makes: whether the reply looks cut off
// (the turn then continues it with a further round) and the one-line summary of a tool call
// shown while the call runs. Pure; any thread.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace agent {

// The notice the model clients append to a reply that the provider cut at its output limit.
inline constexpr std::string_view kTruncationNotice = "（回复因达到最大输出长度被截断，可回复“继续”）";

// True when the trimmed reply is empty, carries kTruncationNotice, is nothing but reasoning,
// leaves a "<think>" block open, ends with ':', '…', '：' or "...", leaves a code fence open, or
// ends inside a tool-call object.
bool looks_truncated(std::string_view reply);

// The argument worth showing for a running call: "command" of "shell", "goal" of "plan", "path"
// of "edit", "write_file", "send_file" and "view_image", whole; "" when there is none or it is
// not a string.
std::string tool_summary(std::string_view name, const nlohmann::json& arguments);

}  // namespace agent
