// The chat, approval, background shell and sub-agent commands.
#include "commands/approvals.hpp"
#include "commands/chat.hpp"
#include "commands/shells.hpp"
#include "commands/subagents.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "state/ctx.hpp"

namespace ipc {

namespace {

commands::OnUi on_ui_of(Call& c) {
  App* app = &c.app();
  return [app](std::function<void()> fn) { app->on_ui(std::move(fn)); };
}

}  // namespace

void register_chat_bodies(Dispatcher& d) {
  using namespace commands;
  d.set_body("chat", [](Call& c) {
    return answer(chat(c.ctx_ptr(), on_ui_of(c), c.str("sessionId"), c.str("message"), c.opt_strings("images")));
  });
  d.set_body("chat_stream", [](Call& c) {
    return answer(chat_stream(c.ctx_ptr(), on_ui_of(c), c.str("sessionId"), c.str("message"), c.str("eventName"),
                              c.opt_strings("images")));
  });
  d.set_body("chat_interrupt", [](Call& c) { return answer(chat_interrupt(c.ctx(), c.str("sessionId"))); });
  d.set_body("get_tool_approval", [](Call& c) { return answer(get_tool_approval(c.ctx())); });
  d.set_body("set_tool_approval", [](Call& c) { return answer(set_tool_approval(c.ctx(), c.str("mode"))); });
  d.set_body("tool_approve",
             [](Call& c) { return answer(tool_approve(c.ctx(), c.str("id"), c.boolean("allow"))); });
  d.set_body("list_running_shells", [](Call& c) { return answer(list_running_shells(c.ctx_ptr())); });
  d.set_body("get_shell_detail", [](Call& c) { return answer(get_shell_detail(c.ctx_ptr(), c.str("jobId"))); });
  d.set_body("cancel_shell", [](Call& c) { return answer(cancel_shell(c.ctx(), c.str("jobId"))); });
  d.set_body("subagent_spawn", [](Call& c) {
    return answer(subagent_spawn(c.ctx(), c.str("task"), c.opt_str("title"), c.opt_str("sessionId"), c.stop()));
  });
  d.set_body("stop_subagent", [](Call& c) { return answer(stop_subagent(c.ctx(), c.str("sessionId"))); });
}

}  // namespace ipc
