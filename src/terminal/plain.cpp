#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "audit/audit.hpp"
#include "crash/crash.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "terminal/entry.hpp"
#include "terminal/handle.hpp"
#include "terminal/out.hpp"
#include "util/channel.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace tui {

namespace plain_parts {

using Clock = std::chrono::steady_clock;
using Lines = util::Channel<std::string>;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string banner(std::string_view version, bool tty) {
  if (!tty) return fmt::format("QAV TUI v{}\n/help commands · /quit exit\nTool calls run without asking here; /approval sets the policy of the desktop app.\n", version);
  return fmt::format("\x1b[1;35m╭─ QAV TUI v{} {}╮\x1b[0m\n", version, repeat("─", 40)) +
         "\x1b[1;35m│\x1b[0m  \x1b[36m/help\x1b[0m commands · \x1b[36m/quit\x1b[0m exit · \x1b[36m/interrupt\x1b[0m stop turn  "
         "\x1b[1;35m│\x1b[0m\n" +
         fmt::format("\x1b[1;35m╰{}╯\x1b[0m\n", repeat("─", 57)) +
         "\x1b[90mTool calls run without asking here; /approval sets the policy of the desktop app.\x1b[0m\n";
}

bool needs_provider_note(state::Ctx& ctx) {
  auto p = ctx.ai_config.get().active_provider();
  return !p || p->api_key.empty();
}

bool is_interrupt(std::string_view line) { return util::ascii_lower(line) == "/interrupt"; }

// Reads standard input line by line. "/interrupt" acts at once, also while a turn runs; every
// other line waits in the channel. End of input or unreadable input closes the channel.
void reader(std::shared_ptr<state::Ctx> ctx, std::shared_ptr<Lines> lines) {
  crash::prepare_thread();
  char* buf = nullptr;
  size_t cap = 0;
  for (;;) {
    ssize_t n = ::getline(&buf, &cap, stdin);
    if (n < 0) break;
    std::string_view raw(buf, static_cast<size_t>(n));
    if (!util::is_valid_utf8(raw)) break;
    std::string line(util::trim(raw));
    if (is_interrupt(line)) {
      std::string id = ctx->sessions.lock()->active;
      write_stdout(request_stop(*ctx, id) ? "[interrupt] stop requested…\n" : "[interrupt] no turn in progress\n");
      continue;
    }
    if (!lines->send(std::move(line))) break;
  }
  std::free(buf);
  lines->close();
}

void stats_line(state::Ctx& ctx, double seconds, bool tty) {
  if (!tty) {
    write_stdout(fmt::format("└─ {:.1f}s\n", seconds));
    return;
  }
  std::string id = ctx.sessions.lock()->active;
  state::CacheStats stats;
  {
    auto all = ctx.usage_stats.lock();
    if (auto it = all->find(id); it != all->end()) stats = it->second;
  }
  write_stdout(fmt::format("\x1b[90m└─ {}\x1b[0m\n", plain::stats_body(seconds, stats.prompt_tokens, stats.cache_read)));
}

void loop(const std::shared_ptr<state::Ctx>& ctx, const AppHandle& app, Lines& lines) {
  const bool tty = stdout_is_tty();
  write_stdout(banner(app.version, tty));
  if (needs_provider_note(*ctx)) write_stdout("[Note] No AI provider configured — open desktop Settings → AI.\n");
  Out out;
  TurnDriver& driver = *app.driver;
  for (;;) {
    write_stdout(tty ? ansi_prompt(*ctx) : std::string("qav> "));
    auto next = lines.recv();
    if (!next) break;
    std::string line(util::trim(*next));
    if (line.empty()) continue;
    const bool chat = !line.starts_with('/');
    if (chat) {
      std::string hm = util::now_local("%H:%M");
      write_stdout(tty ? fmt::format("\x1b[90m─── {} ───\x1b[0m\n\x1b[1;36m{} you: {}\x1b[0m\n\x1b[90m⏳ Thinking…\x1b[0m\n", hm, hm, line)
                       : fmt::format("─── {} ───\n{} you: {}\n⏳ Thinking…\n", hm, hm, line));
    }
    const auto start = Clock::now();
    auto result = handle(ctx, line, out, driver);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
      write_stdout(tty ? fmt::format("\x1b[1;31mError: {}\x1b[0m\n\x1b[90m└─ {:.1f}s\x1b[0m\n", result.error(), secs)
                       : fmt::format("Error: {}\n", result.error()));
      continue;
    }
    if (*result == Flow::Quit) break;
    if (chat) stats_line(*ctx, secs, tty);
  }
  write_stdout(tty ? "\x1b[1;32m👋 Bye.\x1b[0m\n" : "Bye.\n");
}

}  // namespace plain_parts

std::string plain::stats_body(double seconds, uint64_t prompt_tokens, uint64_t cache_read) {
  if (prompt_tokens == 0) return fmt::format("{:.1f}s", seconds);
  if (cache_read == 0) return fmt::format("{:.1f}s · {}tok", seconds, prompt_tokens);
  return fmt::format("{:.1f}s · {}tok · \x1b[32mcache {:.0f}%\x1b[0m", seconds, prompt_tokens,
                     static_cast<double>(cache_read) / static_cast<double>(prompt_tokens) * 100.0);
}

void plain::run(std::shared_ptr<state::Ctx> ctx, const AppHandle& app) {
  using namespace plain_parts;
  auto lines = std::make_shared<Lines>();
  try {
    std::thread(reader, ctx, lines).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    app.exit(101);
    std::abort();
  }
  loop(ctx, app, *lines);
  audit::record(*ctx, "local-cli", "app.quit", "tui", nlohmann::json::object(), true);
  ctx->flush_deferred();  // the process ends without destructors
  app.exit(0);
  std::abort();  // exit does not return
}

bool wants_plain(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--plain") return true;
  return false;
}

void run_blocking(std::shared_ptr<state::Ctx> ctx, const AppHandle& app) {
  if (!wants_plain(app.args) && stdout_is_tty() && app.full_screen) app.full_screen(ctx, app);
  plain::run(std::move(ctx), app);
}

}  // namespace tui
