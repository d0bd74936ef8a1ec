// Bounds that must agree from the window to the worker to the files, tried on the real program
// in its UI test mode (the desktop start-up with the recording shell) with its real worker and a
// fake provider: settings that would outgrow what the program reads back, a worker reload that
// meets a settings file it cannot read, and pictures of several MB sent from the window.
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "net/http_client.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLbStartLimit = qav_test::kSanitized ? 180s : 60s;

bool lb_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The program in its UI test mode on a data folder of its own, with a provider that answers
// from the fake, auto-drive off and tool approval "ask"; its worker runs the turns.
class LbProgram {
 public:
  explicit LbProgram(const fakes::FakeProvider& provider) {
    for (const char* d : {"data", "home", "run"}) fs::create_directories(root_.path() / d);
    fs::permissions(root_.path() / "run", fs::perms::owner_all);
    {
      // As the user left them at the last run.
      auto ctx = state::Ctx::load_from(data());
      ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
      ctx->ai_config.write_unchecked();
      {
        auto c = ctx->config.lock();
        c->auto_drive = false;
        c->tool_approval = "ask";
      }
      ctx->config.write_unchecked();
    }
    const fs::path r = root_.path();
    app_ = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/env", "-u", "QAV_WORKER_TOKEN", "-u", "QAV_GUARDIAN", "-u", "QAV_TUI", "-u", "DISPLAY", "-u",
        "WAYLAND_DISPLAY", "QAV_DATA_DIR=" + data().string(), "HOME=" + (r / "home").string(),
        "XDG_CONFIG_HOME=" + (r / "home").string(), "XDG_RUNTIME_DIR=" + (r / "run").string(), "QAV_HEADLESS=1",
        QAV_BINARY, "--qav-ui-test"});
    const bool ready = lb_eventually(
        [&] {
          return app_->output_so_far().find("QAV_UI_READY ") != std::string::npos ||
                 !testsupport::process_alive(app_->pid());
        },
        kLbStartLimit);
    const std::string out = app_->output_so_far();
    const auto at = out.find("QAV_UI_READY ");
    if (!ready || at == std::string::npos) return;
    lb_eventually([&] { return app_->output_so_far().find('\n', at) != std::string::npos; }, 10s);
    const std::string line = app_->output_so_far().substr(at + 13);
    auto j = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
    base_ = "http://127.0.0.1:" + std::to_string(j.value("port", 0));
    token_ = j.value("token", "");
  }
  ~LbProgram() {
    // The worker first: it is the program's child, and would end by itself only later.
    if (app_) {
      for (pid_t w : children()) ::kill(w, SIGKILL);
      ::kill(app_->pid(), SIGKILL);
      (void)app_->wait(10s);
    }
  }

  bool ready() const { return !base_.empty(); }
  fs::path data() const { return root_.path() / "data"; }

  // A window command over the UI test mode's bridge: {"ok", "value"} or {"ok": false, "error"}.
  Json invoke(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout = 120s) {
    net::Request req;
    req.method = "POST";
    req.url = base_ + "/__qav/invoke";
    req.headers = {{"x-qav-token", token_}, {"content-type", "application/json"}};
    req.body = Json{{"cmd", cmd}, {"args", args}}.dump();
    net::ClientOptions o;
    o.no_proxy = true;
    o.timeout = timeout;
    auto r = net::HttpClient::build(o)->send(req);
    if (!r) return Json{{"ok", false}, {"error", "no answer: " + r.error()}};
    return Json::parse(r->body, nullptr, false);
  }

  // Whether the audit log (the program's listing, the worker's records included) holds a
  // record of `action` on `target`.
  bool audited(const std::string& action, const std::string& target) {
    auto list = invoke("list_audit", Json::object(), 30s);
    if (!list.value("ok", false)) return false;
    for (const auto& e : list["value"]["entries"])
      if (e.value("action", "") == action && e.value("target", "") == target) return true;
    return false;
  }
  size_t audit_count(const std::string& action, const std::string& target) {
    size_t n = 0;
    auto list = invoke("list_audit", Json::object(), 30s);
    for (const auto& e : list["value"]["entries"])
      n += e.value("action", "") == action && e.value("target", "") == target;
    return n;
  }
  Json audit_record(const std::string& action, const std::string& target) {
    auto list = invoke("list_audit", Json::object(), 30s);
    for (const auto& e : list["value"]["entries"])
      if (e.value("action", "") == action && e.value("target", "") == target) return e;
    return Json();
  }

  // Once the worker runs the turns.
  bool worker_up() { return lb_eventually([&] { return audited("worker.started", "agent-worker"); }, kLbStartLimit); }

  // What the program wrote on its standard error so far.
  std::string errors() {
    (void)app_->output_so_far();
    return app_->errors_so_far();
  }

  // Kills the worker (SIGKILL) and returns its pid; 0 when there was none.
  pid_t kill_worker() {
    const auto workers = children();
    for (pid_t w : workers) ::kill(w, SIGKILL);
    return workers.empty() ? 0 : workers.front();
  }

  // Files of the data folder set aside as unreadable.
  size_t set_aside() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(data())) n += e.path().filename().string().find(".corrupt-") != std::string::npos;
    return n;
  }

  // A turn in which the model asks to run `touch <marker>`: with tool approval "ask" the call waits
  // for the user, so the marker never appears; the turn is stopped afterwards.
  void expect_approval_asked(fakes::FakeProvider& provider, const std::string& session) {
    const fs::path marker = root_.path() / ("ran-" + session);
    provider.push(fakes::FakeReply::with_tool("shell", Json{{"command", "touch '" + marker.string() + "'"}}));
    provider.set_default(fakes::FakeReply::with_text("done"));
    auto turn = std::async(std::launch::async, [this, session] {
      return invoke("chat_stream", Json{{"sessionId", session}, {"message", "touch the marker"}, {"eventName", "ev"}});
    });
    const bool decided = lb_eventually(
        [&] { return fs::exists(marker) || audited("tool.approval_request", "shell"); }, 60s);
    EXPECT_TRUE(decided) << "the turn neither asked nor ran the tool";
    EXPECT_FALSE(fs::exists(marker)) << "the shell ran without asking";
    (void)invoke("chat_interrupt", Json{{"sessionId", session}}, 30s);
    (void)turn.wait_for(60s);
  }

 private:
  // The worker: the program's child that runs with "--agent-worker".
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = util::read_file(e.path() / "stat").value_or("");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
      if (ppid == app_->pid()) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  qav_test::TempDir root_;
  std::unique_ptr<testsupport::BackgroundProcess> app_;
  std::string base_, token_;
};

// A PNG of `bytes` bytes as a data URL: the signature, then filler.
std::string lb_png_data_url(size_t bytes) {
  std::string raw = "\x89PNG\r\n\x1a\n";
  raw.resize(bytes, 'q');
  return "data:image/png;base64," + security::base64_encode(raw);
}

}  // namespace

// A system prompt of 9 MiB would take "config.json" past the 8 MiB it is read up to: the command
// refuses it with a clear error before anything is written, so that no reload of the worker
// ever meets a file it cannot read (which used to reset every setting, tool approval to
// "allow_all" among them). The file stays as it was, nothing is set aside, and ten seconds and
// a further saved setting later the worker still asks before it runs a tool.
TEST(LayerBounds, ASettingTooLargeForItsFileIsRefusedAndEverySettingStays) {
  fakes::FakeProvider provider;
  provider.start();
  LbProgram app(provider);
  ASSERT_TRUE(app.ready()) << app.errors();
  ASSERT_TRUE(app.worker_up()) << app.errors();
  const std::string before = util::read_file(app.data() / "config.json").value_or("");
  ASSERT_NE(before.find("\"tool_approval\": \"ask\""), std::string::npos) << before;

  for (const auto& [cmd, key] : std::vector<std::pair<std::string, std::string>>{
           {"set_system_prompt", "systemPrompt"}, {"set_custom_prompt", "customPrompt"}}) {
    auto r = app.invoke(cmd, Json{{key, std::string(9u << 20, 'p')}});
    EXPECT_EQ(r.value("ok", true), false) << cmd;
    const std::string error = r.value("error", "");
    EXPECT_NE(error.find("config.json"), std::string::npos) << cmd << ": " << error;
    EXPECT_NE(error.find("8 MB"), std::string::npos) << cmd << ": " << error;
  }
  // Blocked words, each short, together too long.
  auto words = app.invoke("set_behavior_settings",
                          Json{{"autoDrive", false}, {"toolApproval", "ask"}, {"moderationEnabled", true},
                               {"blockedWords", std::vector<std::string>(90000, std::string(100, 'w'))}});
  EXPECT_EQ(words.value("ok", true), false);
  EXPECT_NE(words.value("error", "").find("config.json"), std::string::npos) << words.dump().substr(0, 300);
  // The refused values are not held in memory either: a small setting saves and reads back.
  EXPECT_EQ(app.invoke("set_custom_prompt", Json{{"customPrompt", "be brief"}}).value("ok", false), true);
  EXPECT_EQ(app.invoke("get_system_prompt", Json::object())["value"].value("is_default", false), true);

  std::this_thread::sleep_for(10s);
  const std::string after = util::read_file(app.data() / "config.json").value_or("");
  EXPECT_NE(after.find("\"tool_approval\": \"ask\""), std::string::npos);
  EXPECT_NE(after.find("\"custom_prompt\": \"be brief\""), std::string::npos);
  EXPECT_LT(after.size(), 64u * 1024);
  EXPECT_EQ(app.set_aside(), 0u);
  app.expect_approval_asked(provider, "s-bounds");
}

// A settings file (the tools too) that another process left unreadable (over its bound, or not
// JSON) when the worker is told to reload: the worker keeps the settings it has, leaves the file
// exactly as it is, records so in the audit log, and the desktop says so on its standard error.
// The kept settings go on working: tool approval still asks, the provider is still reached.
TEST(LayerBounds, AWorkerReloadThatCannotReadASettingsFileKeepsItsSettings) {
  struct Case {
    std::string file, content, reason;
    std::string trigger;  // a save of the other file, which asks the worker to reload
    Json trigger_args;
  };
  const std::vector<Case> cases = {
      {"config.json", "{\"remote_enabled\":false,\"pad\":\"" + std::string(9u << 20, 'x') + "\"}", "larger than 8 MiB",
       "set_ai_params", Json{{"temperature", 0.5}, {"reasoningEffort", "low"}}},
      {"ai_config.json", "{\"providers\": [", "", "set_syntax_check", Json{{"enabled", false}}},
      // The tools keep the pauses of built-in tools: an empty list in their place would run them.
      {"tools.json", "[{\"id\": \"builtin.shell\"", "", "set_syntax_check", Json{{"enabled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fakes::FakeProvider provider;
    provider.start();
    LbProgram app(provider);
    ASSERT_TRUE(app.ready()) << app.errors();
    ASSERT_TRUE(app.worker_up()) << app.errors();
    // Another process of the data folder writes it so.
    ASSERT_TRUE(util::write_atomic(app.data() / c.file, c.content));
    EXPECT_EQ(app.invoke(c.trigger, c.trigger_args).value("ok", false), true);

    ASSERT_TRUE(lb_eventually([&] { return app.audited("worker.reload_kept", c.file); }, 60s)) << app.errors();
    EXPECT_NE(app.audit_record("worker.reload_kept", c.file)["detail"].value("reason", "").find(c.reason),
              std::string::npos);
    ASSERT_TRUE(lb_eventually(
        [&] { return app.errors().find("the worker could not read " + c.file + " again") != std::string::npos; }, 30s))
        << app.errors();
    // Left as the other process wrote it: neither set aside nor written over with defaults.
    EXPECT_EQ(util::read_file(app.data() / c.file).value_or(""), c.content);
    EXPECT_EQ(app.set_aside(), 0u);
    app.expect_approval_asked(provider, "s-" + c.file.substr(0, 2));
    // The provider (kept with the provider settings) was asked.
    EXPECT_FALSE(provider.requests_to("/v1/chat/completions").empty());
  }
}

// A worker that its supervisor starts again (after a kill -9) while a settings file does not read
// (cut short by a few bytes, as a hand edit saved half-way leaves it) reads it as it stands: it
// neither sets the file aside nor writes defaults over it, and does not start. The desktop says
// why on its standard error and in the audit log, once for all the retries, and runs the turns
// itself on the settings it holds: tool approval still asks, the provider still answers. The
// desktop's next save of that file writes it whole again, and a worker starts at once.
TEST(LayerBounds, AWorkerStartedAgainLeavesASettingsFileItCannotReadAsItIs) {
  struct Case {
    std::string file;
    std::string save;  // a command that saves the file from the desktop's memory
    Json save_args;
  };
  const std::vector<Case> cases = {
      {"config.json", "set_syntax_check", Json{{"enabled", false}}},
      {"ai_config.json", "set_ai_params", Json{{"temperature", 0.5}, {"reasoningEffort", "low"}}},
      {"tools.json", "set_tool_enabled", Json{{"id", "builtin.draw_diagram"}, {"enabled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fakes::FakeProvider provider;
    provider.start();
    LbProgram app(provider);
    ASSERT_TRUE(app.ready()) << app.errors();
    ASSERT_TRUE(app.worker_up()) << app.errors();
    const std::string whole = util::read_file(app.data() / c.file).value_or("");
    ASSERT_GT(whole.size(), 20u);
    const std::string cut = whole.substr(0, whole.size() - 5);
    ASSERT_TRUE(util::write_atomic(app.data() / c.file, cut));
    ASSERT_GT(app.kill_worker(), 0);

    ASSERT_TRUE(lb_eventually([&] { return app.audited("worker.settings_unreadable", c.file); }, 90s)) << app.errors();
    EXPECT_FALSE(app.audit_record("worker.settings_unreadable", c.file)["detail"].value("reason", "").empty());
    const std::string said = "[config] a new worker cannot read " + c.file + " (";
    ASSERT_TRUE(lb_eventually([&] { return app.errors().find(said) != std::string::npos; }, 30s)) << app.errors();
    EXPECT_EQ(util::read_file(app.data() / c.file).value_or(""), cut);
    EXPECT_EQ(app.set_aside(), 0u);

    // The desktop runs the turns on what it holds (in sessions of its own: it makes none up).
    auto session = [&] { return app.invoke("create_session", Json{{"title", "t"}})["value"].value("id", ""); };
    app.expect_approval_asked(provider, session());
    provider.set_default(fakes::FakeReply::with_text("still here"));
    auto r = app.invoke("chat_stream", Json{{"sessionId", session()}, {"message", "are you there?"}, {"eventName", "ev"}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r["value"]["messages"].back().value("content", ""), "still here");

    // Retried, and told once: the third failed start is reported as the fallback.
    ASSERT_TRUE(lb_eventually([&] { return app.audited("worker.fallback", "agent-worker"); }, 90s)) << app.errors();
    EXPECT_EQ(app.audit_count("worker.settings_unreadable", c.file), 1u);
    const std::string errors = app.errors();
    EXPECT_EQ(errors.find(said), errors.rfind(said)) << errors;
    EXPECT_EQ(util::read_file(app.data() / c.file).value_or(""), cut);

    // The desktop's save writes the file whole again; the next worker reads it and starts.
    ASSERT_EQ(app.invoke(c.save, c.save_args).value("ok", false), true);
    EXPECT_TRUE(lb_eventually([&] { return app.audit_count("worker.started", "agent-worker") >= 2; }, 90s))
        << app.errors();
    EXPECT_EQ(app.set_aside(), 0u);
  }
}

// Pictures as the composer takes them (up to 20 MB each) reach the provider through the
// worker's streamed chat route; a 3 MiB one used to fail at the worker's 2 MiB bound with a JSON
// parse error of its refusal.
TEST(LayerBounds, PicturesOfSeveralMegabytesReachTheProviderThroughTheWorker) {
  fakes::FakeProvider provider;
  provider.start();
  provider.set_default(fakes::FakeReply::with_text("I see it."));
  LbProgram app(provider);
  ASSERT_TRUE(app.ready()) << app.errors();
  ASSERT_TRUE(app.worker_up()) << app.errors();
  for (size_t bytes : {size_t{3} << 20, size_t{20} << 20}) {
    SCOPED_TRACE(bytes);
    provider.clear_requests();
    const std::string image = lb_png_data_url(bytes);
    auto r = app.invoke("chat_stream", Json{{"sessionId", "s-pic"},
                                            {"message", "what is this?"},
                                            {"eventName", "ev-pic"},
                                            {"images", std::vector<std::string>{image}}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump().substr(0, 400);
    const auto sent = provider.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find(image), std::string::npos);
    EXPECT_EQ(r["value"]["messages"].back().value("content", ""), "I see it.");
  }
  // The turns ran in the worker: none fell back to the desktop.
  EXPECT_FALSE(app.audited("worker.proxy_fallback", "chat_stream"));
}
