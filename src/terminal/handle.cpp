#include "terminal/handle.hpp"

#include "terminal/commands.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "commands/install_cli.hpp"
#include "config/config.hpp"
#include "goal/records.hpp"
#include "memory/memory.hpp"
#include "memory/records.hpp"
#include "registry/tooldef.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "sandbox/sandbox.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "util/casemap.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tui {

namespace handle_parts {

using Json = nlohmann::json;
using CtxPtr = std::shared_ptr<state::Ctx>;
namespace fs = std::filesystem;

constexpr size_t kParamsMax = 140;

std::string active_id(state::Ctx& ctx) { return ctx.sessions.lock()->active; }

// The first session in stored order whose id begins with `prefix` (byte for byte).
std::optional<std::string> match_prefix(const session::SessionStore& store, std::string_view prefix) {
  for (const auto& s : store.sessions)
    if (std::string_view(s.id).starts_with(prefix)) return s.id;
  return std::nullopt;
}

std::string_view kind_label(const registry::ToolKind& kind) {
  switch (kind.index()) {
    case 0: return "builtin";
    case 1: return "remote";
    case 2: return "script";
    case 3: return "interp";
    default: return "mcp";
  }
}

void print_assistant(Out& out, std::string_view content, const Json& calls, bool text_shown) {
  if (!text_shown) {
    auto text = util::trim(content);
    if (!text.empty()) out.line_with_kind(MsgKind::Ai, std::string(text));
  }
  if (!calls.is_array()) return;
  for (const auto& c : calls) {
    std::string tool = c.value("tool", "");
    bool ok = c.value("ok", false);
    out.line_with_kind(MsgKind::Tool, fmt::format("  ▶ {} → {}", tool, ok ? "OK" : "FAIL"));
    std::string params = params_text(c.contains("params") ? c["params"] : Json());
    if (!params.empty()) out.line(fmt::format("    {}", params));
  }
}

Result<Flow> chat(const CtxPtr& ctx, std::string_view line, Out& out, TurnDriver& driver) {
  TurnPrinter printer(out);
  auto result = driver.run(ctx, "", line, {}, [&](const Json& ev) { printer(ev); }, {});
  printer.end_pieces();
  if (!result) return fail(result.error());
  return Flow::Continue;
}

Result<Flow> sessions(state::Ctx& ctx, Out& out) {
  std::vector<std::string> lines;
  {
    auto store = ctx.sessions.lock();
    for (const auto& s : store->sessions)
      lines.push_back(fmt::format("{} {}  [{:>2}]  {}", s.id == store->active ? "*" : " ", short_id(s.id),
                                  s.messages.size(), s.title));
  }
  for (auto& l : lines) out.line(l);
  return Flow::Continue;
}

Result<Flow> new_session(state::Ctx& ctx, std::string_view arg, Out& out) {
  auto s = session::Session::make("");
  s.title = std::string(arg);
  std::string id = s.id;
  {
    auto store = ctx.sessions.lock();
    store->sessions.push_back(std::move(s));
    store->active = id;
  }
  session::persist(ctx);
  out.line(fmt::format("Session {} created and switched", short_id(id)));
  return Flow::Continue;
}

Result<Flow> use_session(state::Ctx& ctx, std::string_view arg, Out& out) {
  if (arg.empty()) return fail("Usage: /use <id>");
  std::string id, title;
  {
    auto store = ctx.sessions.lock();
    auto m = match_prefix(*store, arg);
    if (!m) return fail("Session not found");
    id = *m;
    store->active = id;
    title = store->get_mut(id)->title;
  }
  session::persist(ctx);
  out.line(fmt::format("Switched to {} ({})", short_id(id), title));
  return Flow::Continue;
}

Result<Flow> rename_session(state::Ctx& ctx, std::string_view arg, Out& out) {
  if (arg.empty()) return fail("Usage: /rename [prefix] <title>");
  std::string target;
  std::string_view title = arg;
  {
    auto store = ctx.sessions.lock();
    target = store->active;
    if (auto sp = arg.find(' '); sp != std::string_view::npos) {
      if (auto m = match_prefix(*store, arg.substr(0, sp))) {
        target = *m;
        title = util::trim(arg.substr(sp + 1));
      }
    }
  }
  std::string shown(util::trim(title));
  {
    auto store = ctx.sessions.lock();
    auto* s = store->get_mut(target);
    if (!s) return fail("Session not found");
    s->title = shown.empty() ? "Untitled" : shown;
    s->touch_meta();
  }
  session::persist(ctx);
  out.line(fmt::format("Session {} renamed → {}", short_id(target), shown));
  return Flow::Continue;
}

Result<Flow> delete_session(state::Ctx& ctx, std::string_view arg, Out& out) {
  std::string target;
  if (!arg.empty()) {
    auto store = ctx.sessions.lock();
    auto m = match_prefix(*store, arg);
    if (!m) return fail("Session not found");
    target = *m;
  } else {
    target = active_id(ctx);
  }
  // A turn still running on the session would write into a session that is gone.
  request_stop(ctx, target);
  std::string title;
  {
    auto store = ctx.sessions.lock();
    if (auto* s = store->get_mut(target)) title = s->title;
    while (store->remove(target)) {
    }
    if (store->sessions.empty()) {
      auto fresh = session::Session::make("New Chat");
      store->active = fresh.id;
      store->sessions.push_back(std::move(fresh));
    } else if (store->active == target) {
      store->active = store->sessions.back().id;
    }
  }
  session::persist(ctx);
  out.line(fmt::format("Session {} deleted ({})", short_id(target), title));
  std::optional<std::string> current;
  {
    auto store = ctx.sessions.lock();
    if (auto* s = store->get_mut(store->active)) current = fmt::format("Current: {} ({})", short_id(s->id), s->title);
  }
  if (current) out.line(*current);
  return Flow::Continue;
}

Result<Flow> clear_session(state::Ctx& ctx, Out& out) {
  std::string id = active_id(ctx);
  size_t n = 0;
  {
    auto store = ctx.sessions.lock();
    auto* s = store->get_mut(id);
    if (!s) return fail("Session not found");
    n = s->messages.size();
    s->messages.clear();
    s->touch();
  }
  session::persist(ctx);
  out.line(fmt::format("Cleared {} messages", n));
  return Flow::Continue;
}

Result<Flow> goals(state::Ctx& ctx, Out& out) {
  std::vector<std::string> lines;
  {
    auto list = ctx.goals.lock();
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      lines.push_back(fmt::format("{:<8} [{}] {}", short_id(it->id), it->status, it->title));
  }
  if (lines.empty()) out.line("(no goals)");
  for (auto& l : lines) out.line(l);
  return Flow::Continue;
}

Result<Flow> todos(state::Ctx& ctx, Out& out) {
  std::vector<std::string> lines;
  {
    // Goal list first, then the to-do list: the order every holder of both keeps.
    auto goal_list = ctx.goals.lock();
    auto todo_list = ctx.todos.lock();
    for (auto it = todo_list->rbegin(); it != todo_list->rend(); ++it) {
      std::string label = "standalone";
      if (it->goal_id)
        for (const auto& g : *goal_list)
          if (g.id == *it->goal_id) {
            label = g.title;
            break;
          }
      lines.push_back(fmt::format("[{}] {:<8} {} · {}", it->status, short_id(it->id), it->content, label));
    }
  }
  if (lines.empty()) out.line("(no todos)");
  for (auto& l : lines) out.line(l);
  return Flow::Continue;
}

Result<Flow> approval(state::Ctx& ctx, std::string_view arg, Out& out) {
  if (arg.empty()) {
    auto mode = ctx.config.with([](const config::Config& c) { return c.tool_approval; });
    out.line(fmt::format("Approval: {} (ask / auto / allow_all)", mode));
    return Flow::Continue;
  }
  if (arg != "ask" && arg != "auto" && arg != "allow_all") return fail("Only ask / auto / allow_all");
  auto saved = ctx.change_config([&](config::Config& c) {
    c.tool_approval = std::string(arg);
    c.revision += 1;
  });
  if (!saved) return fail(std::move(saved.error()));
  // A change of who decides over tool calls belongs in the audit log, whichever front end made it.
  audit::record(ctx, "local-cli", "tool.approval_mode", arg, Json{{"mode", arg}}, true);
  out.line(fmt::format("Approval → {}", arg));
  return Flow::Continue;
}

Result<Flow> interrupt(state::Ctx& ctx, Out& out) {
  out.line(request_stop(ctx, active_id(ctx)) ? "[interrupt] stop requested…" : "[interrupt] no turn in progress");
  return Flow::Continue;
}

Result<Flow> tools(state::Ctx& ctx, Out& out) {
  // "on" means offered to the model: enabled, and for the desktop tools also switched on.
  const config::Config cfg = ctx.config.get();
  std::vector<std::string> lines;
  {
    auto list = ctx.tools.lock();
    for (const auto& t : *list)
      lines.push_back(fmt::format("{:<3} {:<16} {:<8} {}", t.enabled && cfg.tool_gate(t.name) ? "on" : "off", t.name,
                                  kind_label(t.kind), t.description));
  }
  if (lines.empty()) out.line("(no tools)");
  for (auto& l : lines) out.line(l);
  return Flow::Continue;
}

Result<Flow> runtimes(state::Ctx& ctx, Out& out) {
  std::vector<std::string> lines;
  {
    auto list = ctx.runtimes.lock();
    for (const auto& r : *list)
      lines.push_back(fmt::format("{:<3} {:<8} {:<10} {}", r.enabled ? "on" : "off", r.lang, r.id, r.name));
  }
  if (lines.empty()) out.line("(no runtimes — refresh in desktop app)");
  for (auto& l : lines) out.line(l);
  return Flow::Continue;
}

Result<Flow> mem(state::Ctx& ctx, std::string_view arg, Out& out) {
  if (arg.empty()) return fail("Usage: /mem <text>");
  // Through the memory store, which merges what other processes wrote; its late write is made
  // at the latest when the process leaves.
  auto m = memory::add_memory(ctx.memory_store, arg, "raw", "user");
  if (!m) return fail(m.error());
  audit::record(ctx, "local-cli", "memory.add", "memories", Json::object(), true);
  out.line(fmt::format("Memory saved: {}", short_id(m->id)));
  return Flow::Continue;
}

Result<Flow> mems(state::Ctx& ctx, Out& out) {
  std::vector<std::string> lines;
  {
    auto list = ctx.memories.lock();
    for (auto it = list->rbegin(); it != list->rend(); ++it)
      lines.push_back(fmt::format("{}  {}  {}", short_id(it->id), it->ts, it->content));
  }
  if (lines.empty()) out.line("(no memories)");
  for (auto& l : lines) out.line(l);
  return Flow::Continue;
}

Result<Flow> cd(state::Ctx& ctx, std::string_view arg, Out& out) {
  if (arg.empty()) {
    auto root = sandbox::effective_root(ctx);
    if (!root) return fail("Usage: /cd <absolute path>");
    out.line(root->string());
    return Flow::Continue;
  }
  fs::path p{std::string(arg)};
  if (!p.is_absolute()) return fail("Use absolute path");
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return fail("Not a directory: {}", arg);
  ctx.workspace_override.set(p);
  out.line(fmt::format("Workspace → {}", arg));
  return Flow::Continue;
}

Result<Flow> install_cli(state::Ctx& ctx, Out& out) {
  auto r = commands::install_cli_impl(ctx);
  if (!r) return fail(r.error());
  const Json& v = *r;
  out.line(fmt::format("qav CLI installed: {}", v.contains("path") && v["path"].is_string() ? v["path"].get<std::string>() : ""));
  if (v.contains("hint") && v["hint"].is_string() && !v["hint"].get<std::string>().empty())
    out.line(fmt::format("Hint: {}", v["hint"].get<std::string>()));
  return Flow::Continue;
}

}  // namespace handle_parts

std::string_view short_id(std::string_view id) { return id.substr(0, std::min<size_t>(id.size(), 8)); }

std::string params_text(const nlohmann::json& params) {
  using Json = nlohmann::json;
  std::string text = params.is_array() || params.is_object() ? params.dump(2, ' ', false, Json::error_handler_t::replace)
                                                              : params.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (util::char_count(text) > handle_parts::kParamsMax) text = std::string(util::cut_chars(text, handle_parts::kParamsMax)) + "…";
  return std::string(util::trim(text));
}

std::string retry_notice(const nlohmann::json& ev) {
  int attempt = ev.contains("attempt") && ev["attempt"].is_number_integer() ? ev["attempt"].get<int>() : 0;
  std::string error = ev.contains("error") && ev["error"].is_string() ? ev["error"].get<std::string>() : "";
  return fmt::format("↻ retry {}: {}", attempt, error);
}

void TurnPrinter::operator()(const nlohmann::json& ev) {
  using namespace handle_parts;
  const std::string type = ev.value("type", "");
  if (type == "delta") {
    std::string text = ev.value("text", "");
    if (!text.empty() && out_.piece(MsgKind::Ai, text)) streamed_ = true;
  } else if (type == "round_start" || type == "error") {
    end_pieces();
  } else if (type == "net_retry") {
    // The round starts again from nothing; what was printed of it is not kept in the session.
    end_pieces();
    out_.line_with_kind(MsgKind::Info, retry_notice(ev));
  } else if (type == "tools") {
    bool shown = end_pieces();
    print_assistant(out_, ev.value("visible", ""), ev.contains("calls") ? ev["calls"] : Json(), shown);
  } else if (type == "continue") {
    bool shown = end_pieces();
    print_assistant(out_, ev.value("visible", ""), Json(), shown);
  } else if (type == "final") {
    bool shown = end_pieces();
    if (ev.value("silent_save", false)) return;
      const Json* msgs = ev.contains("messages") ? &ev["messages"] : nullptr;
      if (!msgs || !msgs->is_array() || msgs->empty()) return;
      const Json& last = msgs->back();
      if (last.value("role", "") != "assistant") return;
      print_assistant(out_, last.value("content", ""), last.contains("tool_calls") ? last["tool_calls"] : Json(), shown);
  }
}

bool TurnPrinter::end_pieces() {
  if (!streamed_) return false;
  streamed_ = false;
  out_.end_pieces();
  return true;
}

namespace handle_parts {

// The command word of a "/" line, lower case, and what follows it.
std::pair<std::string, std::string_view> command_of(std::string_view line) {
  std::string_view rest = line.substr(1);
  std::string_view word_raw = rest, arg;
  if (auto sp = rest.find(' '); sp != std::string_view::npos) {
    word_raw = rest.substr(0, sp);
    arg = util::trim(rest.substr(sp + 1));
  }
  return {util::unicode_lower(util::trim(word_raw)), arg};
}

bool is_quit_word(std::string_view word) { return word == "quit" || word == "exit" || word == "q"; }

}  // namespace handle_parts

bool quits(std::string_view line) {
  return line.starts_with('/') && handle_parts::is_quit_word(handle_parts::command_of(line).first);
}

Result<Flow> handle(const std::shared_ptr<state::Ctx>& ctx_ptr, std::string_view line, Out& out, TurnDriver& driver) {
  using namespace handle_parts;
  if (!line.starts_with('/')) return chat(ctx_ptr, line, out, driver);
  state::Ctx& ctx = *ctx_ptr;
  const auto [word, arg] = command_of(line);

  if (word == "help" || word == "?") {
    out.line(kHelpText);
    return Flow::Continue;
  }
  if (is_quit_word(word)) return Flow::Quit;
  if (word == "sessions") return sessions(ctx, out);
  if (word == "new") return new_session(ctx, arg, out);
  if (word == "use") return use_session(ctx, arg, out);
  if (word == "rename") return rename_session(ctx, arg, out);
  if (word == "delete" || word == "rm") return delete_session(ctx, arg, out);
  if (word == "clear") return clear_session(ctx, out);
  if (word == "goals") return goals(ctx, out);
  if (word == "todo" || word == "todos") return todos(ctx, out);
  if (word == "approval") return approval(ctx, arg, out);
  if (word == "interrupt") return interrupt(ctx, out);
  if (word == "tools") return tools(ctx, out);
  if (word == "runtimes" || word == "rt") return runtimes(ctx, out);
  if (word == "mem") return mem(ctx, arg, out);
  if (word == "mems") return mems(ctx, out);
  if (word == "pwd") {
    auto root = sandbox::effective_root(ctx);
    out.line(root ? root->string() : std::string("(no workspace — shell uses cwd)"));
    return Flow::Continue;
  }
  if (word == "cd") return cd(ctx, arg, out);
  if (word == "install-cli") return install_cli(ctx, out);
  return fail("Unknown /{} — try /help", word);
}

}  // namespace tui
