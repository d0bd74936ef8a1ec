// The terminal's vocabulary, slash commands and chat printout, in process, with a scripted turn.
#include <gtest/gtest.h>

#include "agent/turn_table.hpp"

#include <deque>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "goal/store.hpp"
#include "memory/store.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "terminal/commands.hpp"
#include "terminal/entry.hpp"
#include "terminal/handle.hpp"
#include "terminal/out.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A turn scripted per call: the events it sends and its outcome.
struct ScriptedTurn {
  std::vector<Json> events;
  std::optional<std::string> error;
};

class ScriptedDriver : public tui::TurnDriver {
 public:
  std::deque<ScriptedTurn> turns;
  std::vector<std::string> texts;

  Result<std::vector<ai::ChatMessage>> run(const std::shared_ptr<state::Ctx>&, std::string_view session_id,
                                           std::string_view text, std::vector<std::string>,
                                           const tui::TurnEventFn& on_event, std::stop_token) override {
    EXPECT_TRUE(session_id.empty());
    texts.emplace_back(text);
    if (turns.empty()) return fail("no scripted turn");
    ScriptedTurn t = std::move(turns.front());
    turns.pop_front();
    for (const auto& ev : t.events) on_event(ev);
    if (t.error) return fail(*t.error);
    return std::vector<ai::ChatMessage>{};
  }
};

// A handler with its own data directory, whose output is collected line by line.
struct Term {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<tui::OutChannel> chan = std::make_shared<tui::OutChannel>();
  tui::Out out{chan};
  ScriptedDriver driver;

  // Handles `line`; the lines written, as "kind|text" for non-Info kinds and "text" for Info.
  std::vector<std::string> run(std::string_view line, Result<tui::Flow>* result = nullptr) {
    auto r = tui::handle(ctx, line, out, driver);
    if (result) *result = r;
    else EXPECT_TRUE(r.has_value()) << line << ": " << r.error();
    std::vector<std::string> lines;
    while (auto l = chan->try_recv()) {
      if (l->kind == tui::MsgKind::Info) lines.push_back(l->text);
      else lines.push_back(fmt::format("{}|{}", static_cast<int>(l->kind), l->text));
    }
    return lines;
  }
  std::string error_of(std::string_view line) {
    Result<tui::Flow> r;
    auto lines = run(line, &r);
    EXPECT_TRUE(lines.empty()) << line;
    return r ? "<no error>" : r.error();
  }
  session::SessionStore store() { return ctx->sessions.get(); }
  std::string file(const char* name) {
    ctx->flush_deferred();  // the audit log and statistics reach their files at the end of a turn
    return util::read_file(dir.path() / name).value_or("");
  }
};

std::string short8(const std::string& id) { return id.substr(0, 8); }

TEST(TerminalCommands, HelpTextIsBuiltFromTheTable) {
  std::string expected = "Commands:\n";
  for (const auto& c : tui::kSlashCommands) {
    EXPECT_TRUE(c.usage.starts_with(c.name)) << c.name;
    expected += fmt::format("  {:<17}{}\n", c.usage, c.about);
  }
  expected += "Anything else → chat with AI.";
  EXPECT_EQ(tui::kHelpText, expected);
  EXPECT_EQ(util::char_count(tui::kHelpText), 737u);
}

TEST(TerminalCommands, WordsQuitAndUnknownLines) {
  Term t;
  for (const char* line : {"/help", "/HELP", "/?", "/Help me"}) EXPECT_EQ(t.run(line), std::vector<std::string>{std::string(tui::kHelpText)}) << line;
  for (const char* line : {"/quit now", "/exit", "/q", "/QUIT"}) {
    Result<tui::Flow> r;
    t.run(line, &r);
    ASSERT_TRUE(r.has_value()) << line;
    EXPECT_EQ(*r, tui::Flow::Quit) << line;
    EXPECT_TRUE(tui::quits(line)) << line;  // what the loop tells before the background work starts
  }
  for (const char* line : {"quit", "/quitter", "/help", "/ q", "/new q"}) EXPECT_FALSE(tui::quits(line)) << line;
  const std::pair<const char*, const char*> unknown[] = {
      {"/", "Unknown / — try /help"},
      {"/new\tplan", "Unknown /new\tplan — try /help"},
      {"/usr/bin is empty", "Unknown /usr/bin — try /help"},
      {"/ÄRGER", "Unknown /ärger — try /help"},
  };
  for (auto [line, err] : unknown) EXPECT_EQ(t.error_of(line), err) << line;
  EXPECT_TRUE(t.driver.texts.empty());  // no slash line reaches the agent
}

TEST(TerminalCommands, SessionLifecycle) {
  Term t;
  const std::string first = t.store().active;
  auto created = t.run("/new   My  plan");
  auto s = t.store();
  ASSERT_EQ(s.sessions.size(), 2u);
  const std::string second = s.sessions[1].id;
  EXPECT_EQ(s.active, second);
  EXPECT_EQ(s.sessions[1].title, "My  plan");
  EXPECT_EQ(created, std::vector<std::string>{"Session " + short8(second) + " created and switched"});
  EXPECT_NE(t.file("sessions.json").find("My  plan"), std::string::npos);

  t.run("/new");
  const std::string third = t.store().sessions[2].id;
  EXPECT_EQ(t.store().sessions[2].title, "");
  EXPECT_EQ(t.run("/sessions"), (std::vector<std::string>{"  " + short8(first) + "  [ 0]  默认对话",
                                                          "  " + short8(second) + "  [ 0]  My  plan",
                                                          "* " + short8(third) + "  [ 0]  "}));

  EXPECT_EQ(t.run("/use " + second.substr(0, 5)), std::vector<std::string>{"Switched to " + short8(second) + " (My  plan)"});
  EXPECT_EQ(t.store().active, second);
  EXPECT_EQ(t.error_of("/use"), "Usage: /use <id>");
  EXPECT_EQ(t.error_of("/use ZZ"), "Session not found");

  // With an id prefix, with a first word that is no id, without an id.
  EXPECT_EQ(t.run("/rename " + third.substr(0, 4) + "  New title "),
            std::vector<std::string>{"Session " + short8(third) + " renamed → New title"});
  EXPECT_EQ(t.run("/rename zz top"), std::vector<std::string>{"Session " + short8(second) + " renamed → zz top"});
  EXPECT_EQ(t.store().sessions[2].title, "New title");
  EXPECT_EQ(t.store().sessions[1].title, "zz top");
  EXPECT_EQ(t.error_of("/rename"), "Usage: /rename [prefix] <title>");

  {
    auto store = t.ctx->sessions.lock();
    store->get_mut(second)->messages = {ai::ChatMessage::user("a"), ai::ChatMessage::assistant("b")};
  }
  EXPECT_EQ(t.run("/clear"), std::vector<std::string>{"Cleared 2 messages"});
  EXPECT_EQ(t.run("/clear"), std::vector<std::string>{"Cleared 0 messages"});

  // Deleting the active session makes the last one active; another session leaves it alone.
  EXPECT_EQ(t.run("/rm"), (std::vector<std::string>{"Session " + short8(second) + " deleted (zz top)",
                                                    "Current: " + short8(third) + " (New title)"}));
  EXPECT_EQ(t.run("/delete " + first.substr(0, 6)), (std::vector<std::string>{"Session " + short8(first) + " deleted (默认对话)",
                                                                               "Current: " + short8(third) + " (New title)"}));
  EXPECT_EQ(t.error_of("/delete nope"), "Session not found");
  // The last one: a fresh "New Chat" takes its place.
  auto last = t.run("/delete");
  s = t.store();
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions[0].title, "New Chat");
  EXPECT_EQ(s.active, s.sessions[0].id);
  EXPECT_EQ(last, (std::vector<std::string>{"Session " + short8(third) + " deleted (New title)",
                                            "Current: " + short8(s.active) + " (New Chat)"}));
  const std::string on_disk = t.file("sessions.json");
  EXPECT_NE(on_disk.find("New Chat"), std::string::npos);
  EXPECT_EQ(on_disk.find("\"title\":\"zz top\""), std::string::npos);
}

TEST(TerminalCommands, DeletingASessionStopsItsTurn) {
  Term t;
  const std::string id = t.store().active;
  auto flag = agent::register_interrupt(t.ctx->turns, id);
  t.run("/new");
  t.run("/delete " + id);
  EXPECT_TRUE(flag->load());
}

TEST(TerminalCommands, ListingsNewestFirst) {
  Term t;
  EXPECT_EQ(t.run("/goals"), std::vector<std::string>{"(no goals)"});
  EXPECT_EQ(t.run("/todo"), std::vector<std::string>{"(no todos)"});
  EXPECT_EQ(t.run("/mems"), std::vector<std::string>{"(no memories)"});
  t.ctx->goals.set({goal::Goal{"1", "t", "t", "Ship it", "", "active", "user", std::nullopt},
                    goal::Goal{"123456789", "t", "t", "Later", "", "paused", "user", std::nullopt}});
  t.ctx->todos.set({goal::Todo{"1", "t", std::string("1"), "write code", "done", "user", std::nullopt},
                    goal::Todo{"2", "t", std::string("77"), "orphan", "pending", "user", std::nullopt},
                    goal::Todo{"3", "t", std::nullopt, "loose", "pending", "user", std::nullopt}});
  t.ctx->memories.set({memory::Memory{"1", "2026-01-01 10:00:00", "raw", "likes tea", "user"},
                       memory::Memory{"2", "2026-01-02 10:00:00", "raw", "uses vim", "user"}});
  EXPECT_EQ(t.run("/goals"), (std::vector<std::string>{"12345678 [paused] Later", "1        [active] Ship it"}));
  EXPECT_EQ(t.run("/todos"), (std::vector<std::string>{"[pending] 3        loose · standalone",
                                                       "[pending] 2        orphan · standalone",
                                                       "[done] 1        write code · Ship it"}));
  EXPECT_EQ(t.run("/mems"), (std::vector<std::string>{"2  2026-01-02 10:00:00  uses vim", "1  2026-01-01 10:00:00  likes tea"}));
}

TEST(TerminalCommands, MemGoesThroughTheMemoryStoreAndIsAudited) {
  Term t;
  t.ctx->memories.set({memory::Memory{"+41", "t", "raw", "old", "user"}, memory::Memory{"x9", "t", "raw", "odd", "user"}});
  EXPECT_EQ(t.error_of("/mem"), "Usage: /mem <text>");
  EXPECT_EQ(t.run("/mem   likes green tea "), std::vector<std::string>{"Memory saved: 42"});
  auto list = t.ctx->memories.get();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().content, "likes green tea");
  EXPECT_EQ(list.back().kind, "raw");
  EXPECT_EQ(list.back().source, "user");
  // Written late, with the store's merge of what other processes wrote.
  EXPECT_TRUE(t.ctx->memory_store.write_pending());
  t.ctx->memory_store.flush();
  EXPECT_FALSE(t.ctx->memory_store.write_pending());
  const std::string file = t.file("memories.json");
  EXPECT_NE(file.find("likes green tea"), std::string::npos);
  EXPECT_EQ(file.find("likes green tea"), file.rfind("likes green tea"));
  EXPECT_NE(t.file("audit.json").find("memory.add"), std::string::npos);
}

TEST(TerminalCommands, ToolsAndRuntimes) {
  Term t;
  EXPECT_EQ(t.run("/rt"), std::vector<std::string>{"(no runtimes — refresh in desktop app)"});
  t.ctx->runtimes.set({runtime::Runtime{"python3", "Python 3", "/usr/bin/python3", "3.11", "python", "", {}, false, true},
                       runtime::Runtime{"a-very-long-id", "Node", "/usr/bin/node", "18", "javascript", "", {}, false, false}});
  EXPECT_EQ(t.run("/runtimes"), (std::vector<std::string>{"on  python   python3    Python 3",
                                                           "off javascript a-very-long-id Node"}));
  registry::ToolDef shell{"t1", "shell", "Run a command", Json::object(), registry::kind::Builtin{"shell"}, "system", "", true};
  registry::ToolDef mcp{"t2", "a_rather_long_tool_name", "From a server", Json::object(), registry::kind::Mcp{"s", "x"}, "user", "", false};
  registry::ToolDef interp{"t3", "calc", "", Json::object(), registry::kind::Interpreter{"python3", "print(1)"}, "user", "", true};
  t.ctx->tools.set({shell, mcp, interp});
  EXPECT_EQ(t.run("/tools"), (std::vector<std::string>{"on  shell            builtin  Run a command",
                                                       "off a_rather_long_tool_name mcp      From a server",
                                                       "on  calc             interp   "}));
  // A desktop tool is "on" only while its switch lets it be offered to the model.
  registry::ToolDef screen{"t4", "screen", "Screenshot", Json::object(), registry::kind::Builtin{"screen"}, "system", "", true};
  registry::ToolDef viewer{"t5", "view_image", "View", Json::object(), registry::kind::Builtin{"view_image"}, "system", "", true};
  t.ctx->tools.set({screen, viewer});
  EXPECT_EQ(t.run("/tools"), (std::vector<std::string>{"off screen           builtin  Screenshot",
                                                       "off view_image       builtin  View"}));
  t.ctx->config.lock()->tool_screen = true;
  EXPECT_EQ(t.run("/tools"), (std::vector<std::string>{"on  screen           builtin  Screenshot",
                                                       "off view_image       builtin  View"}));
  t.ctx->tools.set({});
  EXPECT_EQ(t.run("/tools"), std::vector<std::string>{"(no tools)"});
}

TEST(TerminalCommands, ApprovalPolicy) {
  Term t;
  const auto rev = t.ctx->config.get().revision;
  EXPECT_EQ(t.run("/approval"), std::vector<std::string>{"Approval: allow_all (ask / auto / allow_all)"});
  for (const char* bad : {"/approval Auto", "/approval never", "/approval ask now"})
    EXPECT_EQ(t.error_of(bad), "Only ask / auto / allow_all") << bad;
  EXPECT_EQ(t.ctx->config.get().revision, rev);
  EXPECT_EQ(t.run("/approval auto"), std::vector<std::string>{"Approval → auto"});
  EXPECT_EQ(t.ctx->config.get().tool_approval, "auto");
  EXPECT_EQ(t.ctx->config.get().revision, rev + 1);
  EXPECT_NE(t.file("config.json").find("\"tool_approval\": \"auto\""), std::string::npos);
  EXPECT_NE(t.file("audit.json").find("tool.approval_mode"), std::string::npos);

  // With "config.json" at its bound, a change that would grow it is refused, not kept in memory.
  t.ctx->config.with([](config::Config& c) {
    c.system_prompt.assign(state::kSettingsFileLimit - config::to_file_text(c).size(), 'p');
  });
  t.ctx->config.write_unchecked();
  const std::string full = t.file("config.json");
  ASSERT_EQ(full.size(), state::kSettingsFileLimit);
  EXPECT_EQ(t.error_of("/approval allow_all"), state::settings_too_large("config.json"));
  EXPECT_EQ(t.ctx->config.get().tool_approval, "auto");
  EXPECT_EQ(t.ctx->config.get().revision, rev + 1);
  EXPECT_EQ(t.file("config.json"), full);
}

TEST(TerminalCommands, WorkspaceRoot) {
  Term t;
  qav_test::TempDir other;
  ASSERT_TRUE(util::write_atomic(other.path() / "f.txt", "x"));
  EXPECT_EQ(t.run("/pwd"), std::vector<std::string>{"(no workspace — shell uses cwd)"});
  EXPECT_EQ(t.error_of("/cd"), "Usage: /cd <absolute path>");
  EXPECT_EQ(t.error_of("/cd docs"), "Use absolute path");
  const std::string file = (other.path() / "f.txt").string();
  EXPECT_EQ(t.error_of("/cd " + file), "Not a directory: " + file);
  EXPECT_EQ(t.run("/cd " + other.path().string()), std::vector<std::string>{"Workspace → " + other.path().string()});
  EXPECT_EQ(t.run("/pwd"), std::vector<std::string>{other.path().string()});
  EXPECT_EQ(t.run("/cd"), std::vector<std::string>{other.path().string()});
  EXPECT_EQ(t.ctx->config.get().workspace_root, std::nullopt);  // this process only
}

TEST(TerminalCommands, InterruptSetsTheActiveTurnsFlag) {
  Term t;
  EXPECT_EQ(t.run("/interrupt"), std::vector<std::string>{"[interrupt] no turn in progress"});
  auto flag = agent::register_interrupt(t.ctx->turns, t.store().active);
  EXPECT_EQ(t.run("/interrupt"), std::vector<std::string>{"[interrupt] stop requested…"});
  EXPECT_TRUE(flag->load());
}

TEST(TerminalCommands, InstallCliReplacesOnlyALink) {
  Term t;
  qav_test::TempDir bin;
  qav_test::ScopedEnv cli("QAV_CLI_DIR", "  " + bin.path().string() + " ");
  const std::string link = (bin.path() / "qav").string();
  auto lines = t.run("/install-cli");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "qav CLI installed: " + link);
  EXPECT_EQ(lines[1], "Hint: 请确保 " + bin.path().string() + " 在 PATH 中（写入 shell 配置后重开终端）");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(t.run("/install-cli")[0], "qav CLI installed: " + link);  // an earlier link is replaced
  fs::remove(link);
  ASSERT_TRUE(util::write_atomic(link, "#!/bin/sh\n"));
  EXPECT_EQ(t.error_of("/install-cli"), "创建符号链接失败: File exists");
  EXPECT_EQ(util::read_file(link), "#!/bin/sh\n");
}

Json call(std::string tool, Json params, bool ok) { return Json{{"tool", tool}, {"params", params}, {"ok", ok}}; }

TEST(TerminalChat, PrintsEachRoundThenTheAnswer) {
  Term t;
  const std::string long_cmd(500, 'x');
  t.driver.turns.push_back(ScriptedTurn{{
      Json{{"type", "round_start"}},
      Json{{"type", "delta"}, {"text", "Let me look."}},
      Json{{"type", "round_tools_starting"}, {"count", 2}},
      Json{{"type", "tools"}, {"visible", "  Let me look.\n"},
           {"calls", Json::array({call("shell", Json{{"command", long_cmd}}, true), call("list_tools", Json::object(), false)})}},
      Json{{"type", "round_start"}},
      Json{{"type", "tools"}, {"visible", ""}, {"calls", Json::array({call("read", "a.txt", true)})}},
      Json{{"type", "round_start"}},
      Json{{"type", "final"},
           {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", " Done. "}}})}},
  }, std::nullopt});
  auto lines = t.run("  do it");
  const std::string cut = tui::params_text(Json{{"command", long_cmd}});
  EXPECT_EQ(util::char_count(cut), 141u);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(lines, (std::vector<std::string>{"2|Let me look.", "3|  ▶ shell → OK", "    " + cut, "3|  ▶ list_tools → FAIL", "    {}",
                                             "3|  ▶ read → OK", "    \"a.txt\"", "2|Done."}));
  EXPECT_EQ(t.driver.texts, std::vector<std::string>{"  do it"});
}

TEST(TerminalChat, SilentSaveAndErrors) {
  Term t;
  t.driver.turns.push_back(ScriptedTurn{{
      Json{{"type", "tools"}, {"visible", ""}, {"calls", Json::array({call("add_memory", Json{{"content", "x"}}, true)})}},
      Json{{"type", "final"}, {"silent_save", true}, {"messages", Json::array({Json{{"role", "assistant"}, {"content", "x"}}})}},
  }, std::nullopt});
  auto lines = t.run("remember x");
  EXPECT_EQ(lines, (std::vector<std::string>{"3|  ▶ add_memory → OK", "    {\n  \"content\": \"x\"\n}"}));
  t.driver.turns.push_back(ScriptedTurn{{Json{{"type", "error"}, {"error", "对话已中断"}, {"interrupted", true}}}, "对话已中断"});
  EXPECT_EQ(t.error_of("go on"), "对话已中断");
}

TEST(TerminalOut, ControlCharactersAreMadeVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, 中文", "plain text, 中文"},
      {"line\nfeed\tand tab", "line\nfeed\tand tab"},
      {"\x1b]52;c;aGk=\x07\x1b[2J", "␛]52;c;aGk=␇␛[2J"},
      {"cr\r nul" + std::string(1, '\0') + " del\x7f", "cr␍ nul␀ del␡"},
      {"csi \xc2\x9b and bad \xff", "csi <U+009B> and bad \uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tui::visible_text(in), want) << in;
  EXPECT_EQ(tui::format_line(tui::MsgKind::Info, "a\x1b[2Jb", false), "a␛[2Jb\n");
}

TEST(TerminalOut, PiecesThroughAChannelOpenOneMessageEach) {
  auto chan = std::make_shared<tui::OutChannel>();
  tui::Out out(chan);
  EXPECT_TRUE(out.piece(tui::MsgKind::Ai, "Hel"));
  EXPECT_TRUE(out.piece(tui::MsgKind::Ai, "lo \xe4\xb8"));  // a character cut between pieces
  EXPECT_TRUE(out.piece(tui::MsgKind::Ai, "\xad!"));
  out.end_pieces();
  EXPECT_TRUE(out.piece(tui::MsgKind::Ai, "Next"));
  out.end_pieces();
  std::vector<std::tuple<int, std::string, bool>> got;
  while (auto l = chan->try_recv()) got.emplace_back(static_cast<int>(l->kind), l->text, l->append);
  EXPECT_EQ(got, (std::vector<std::tuple<int, std::string, bool>>{
                     {2, "Hel", false}, {2, "lo ", true}, {2, "中!", true}, {2, "Next", false}}));
}

TEST(TerminalOut, ParamsText) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json(nullptr), "null"},
      {Json(12), "12"},
      {Json("  spaced  "), "\"  spaced  \""},
      {Json{{"a", Json{{"b", 1}}}}, "{\n  \"a\": {\n    \"b\": 1\n  }\n}"},
      {Json(std::string(200, 'y')), "\"" + std::string(139, 'y') + "…"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(tui::params_text(v), want) << v.dump();
}

TEST(TerminalOut, LinesAndStatistics) {
  EXPECT_EQ(tui::format_line(tui::MsgKind::Error, "a\nb", true), "\x1b[1;31ma\nb\x1b[0m\n");
  EXPECT_EQ(tui::format_line(tui::MsgKind::Tool, "t", true), "\x1b[33mt\x1b[0m\n");
  EXPECT_EQ(tui::format_line(tui::MsgKind::User, "u", true), "\x1b[1;36mu\x1b[0m\n");
  EXPECT_EQ(tui::format_line(tui::MsgKind::Ai, "a\nb", false), "a\nb\n");
  EXPECT_EQ(tui::plain::stats_body(2.04, 0, 0), "2.0s");
  EXPECT_EQ(tui::plain::stats_body(2.0, 1234, 0), "2.0s · 1234tok");
  EXPECT_EQ(tui::plain::stats_body(2.0, 1000, 600), "2.0s · 1000tok · \x1b[32mcache 60%\x1b[0m");
}

TEST(TerminalOut, Prompt) {
  Term t;
  auto set = [&](std::string id, std::string title) {
    auto s = t.ctx->sessions.lock();
    s->sessions = {session::Session{id, title, "", "", {}, false, ""}};
    s->active = id;
  };
  auto prompt = [](std::string_view title, std::string_view model, std::string_view id) {
    return fmt::format("\x1b[1;36m[{}]\x1b[0;90m {} · {}\x1b[0m \x1b[1;32mqav>\x1b[0m ", title, model, id);
  };
  set("abcdef0123", "   ");
  EXPECT_EQ(tui::ansi_prompt(*t.ctx), prompt("Untitled", "none", "abcdef"));
  t.ctx->ai_config.lock()->providers = {{"a", "A", "openai", "u", "k", "first-model", false},
                                        {"b", "B", "openai", "u", "k", "second-model", false}};
  set("abc", "twenty characters!!!");
  EXPECT_EQ(tui::ansi_prompt(*t.ctx), prompt("twenty character", "first-model", "abc"));
  set("0123456789", "一二三四五六七八九十一二三四五六七八");
  EXPECT_EQ(tui::ansi_prompt(*t.ctx), prompt("一二三四五六七八九十一二三四五六", "first-model", "012345"));
  t.ctx->sessions.lock()->active = "gone";
  EXPECT_EQ(tui::ansi_prompt(*t.ctx), prompt("Untitled", "first-model", "------"));
}

TEST(TerminalEntry, PlainFlag) {
  EXPECT_TRUE(tui::wants_plain({"qav", "tui", "--plain"}));
  EXPECT_TRUE(tui::wants_plain({"qav", "--plain", "tui"}));
  EXPECT_FALSE(tui::wants_plain({"qav", "tui", "--PLAIN"}));
  EXPECT_FALSE(tui::wants_plain({"qav", "tui", "--plain=1"}));
}

}  // namespace
