#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

// How long the prompt waits for input before the work of AppHandle::ready starts.
constexpr std::chrono::milliseconds kReadyAfterIdle{50};

// One input line for the loop, or a notice about a line that was skipped.
struct Input {
  std::string line;
  std::string skipped;  // the reason, when the line was refused
};
using Lines = util::Channel<Input>;

// One line of standard input as read: its bytes without the line feed, unless it was longer
// than kMaxLineBytes, which is read to its end and only counted.
struct RawLine {
  std::string text;
  bool too_long = false;
};

// Reads standard input in blocks, so that no line ever takes more memory than the limit.
class LineReader {
 public:
  // The next line; none at the end of input or on a read error. With `until`, also none once it
  // has passed with no input waiting: idle() then tells, and what came of the line so far stays
  // for the next call.
  std::optional<RawLine> next(std::optional<Clock::time_point> until = std::nullopt) {
    idle_ = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        if (until && !waiting_by(*until)) {
          idle_ = true;
          return std::nullopt;
        }
        const ssize_t n = ::read(STDIN_FILENO, buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof_ = true;
          break;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      any_ = true;
      const char* at = buf_.data() + pos_;
      const size_t avail = len_ - pos_;
      const auto* nl = static_cast<const char*>(std::memchr(at, '\n', avail));
      const size_t take = nl ? static_cast<size_t>(nl - at) : avail;
      if (!line_.too_long) {
        if (line_.text.size() + take > kMaxLineBytes) {
          line_.too_long = true;
          std::string().swap(line_.text);
        } else {
          line_.text.append(at, take);
        }
      }
      pos_ += take + (nl ? 1 : 0);
      if (nl) break;
    }
    if (!std::exchange(any_, false)) return std::nullopt;
    return std::exchange(line_, RawLine{});
  }

  bool idle() const { return idle_; }

 private:
  // Whether input (or its end) waits on standard input, or comes before `until`.
  static bool waiting_by(Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      return n != 0;  // an error is the read's to report
    }
  }

  // Not zeroed (nor is a reader made with make_unique_for_overwrite): only bytes that read() put
  // there are used, and zeroing would touch all sixteen pages of it at every start, a page fault
  // each.
  std::array<char, 64 * 1024> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  RawLine line_;      // the line being read
  bool any_ = false;  // line_ has begun
  bool idle_ = false;
};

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

// What the loop gets of one line of input: a line that is too long or not UTF-8 is skipped, with
// a notice. "/interrupt" acts at once, also while a turn runs, and gives the loop nothing.
std::optional<Input> take(state::Ctx& ctx, RawLine raw) {
  Input item;
  if (raw.too_long) {
    item.skipped = kLineTooLong;
  } else if (!util::is_valid_utf8(raw.text)) {
    item.skipped = kLineNotUtf8;
  } else {
    item.line = std::string(util::trim(raw.text));
    if (is_interrupt(item.line)) {
      std::string id = ctx.sessions.lock()->active;
      write_stdout(request_stop(ctx, id) ? "[interrupt] stop requested…\n" : "[interrupt] no turn in progress\n");
      return std::nullopt;
    }
  }
  return item;
}

// Reads standard input line by line into the channel. End of input or a read error closes it.
void reader(std::shared_ptr<state::Ctx> ctx, std::unique_ptr<LineReader> in, std::shared_ptr<Lines> lines) {
  crash::prepare_thread();
  while (auto raw = in->next()) {
    auto item = take(*ctx, std::move(*raw));
    if (item && !lines->send(std::move(*item))) break;
  }
  lines->close();
}

// Standard input as the loop sees it. The loop reads it on its own thread until it first does
// more than quit; then a reader thread takes over (hand_over), so that "/interrupt" acts while a
// turn runs and lines typed meanwhile wait in the channel. Input that only quits thus ends the
// process without a thread for it.
class Source {
 public:
  explicit Source(std::shared_ptr<state::Ctx> ctx)
      : ctx_(std::move(ctx)), in_(std::make_unique_for_overwrite<LineReader>()) {}

  // The next line; none at the end of input. With `idle`, while the loop still reads itself, also
  // none once that long has passed with no input waiting: idle() then tells.
  std::optional<Input> next(std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    idle_ = false;
    if (lines_) return lines_->recv();
    const auto until = idle ? std::optional(Clock::now() + *idle) : std::nullopt;
    while (auto raw = in_->next(until))
      if (auto item = take(*ctx_, std::move(*raw))) return item;
    idle_ = in_->idle();
    return std::nullopt;
  }

  bool idle() const { return idle_; }

  // Starts the reader thread, once; false when no thread could be started.
  bool hand_over() {
    if (lines_) return true;
    auto lines = std::make_shared<Lines>();
    try {
      std::thread(reader, ctx_, std::move(in_), lines).detach();
    } catch (const std::system_error&) {
      return false;
    }
    lines_ = std::move(lines);
    return true;
  }

 private:
  std::shared_ptr<state::Ctx> ctx_;
  std::unique_ptr<LineReader> in_;  // while the loop reads
  std::shared_ptr<Lines> lines_;    // once the reader thread does
  bool idle_ = false;
};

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

// Returns whether the run did more than quit: a line other than a quit, or the work of app.ready.
bool loop(const std::shared_ptr<state::Ctx>& ctx, const AppHandle& app, Source& in) {
  const bool tty = stdout_is_tty();
  write_stdout(banner(app.version, tty));
  if (needs_provider_note(*ctx)) write_stdout("[Note] No AI provider configured — open desktop Settings → AI.\n");
  Out out;
  TurnDriver& driver = *app.driver;
  // The work of app.ready starts once the prompt waits for the user, or before the first line
  // that does more than quit: input that only quits ends the process without starting it.
  bool ready = !app.ready;
  bool busy = false;
  auto make_ready = [&] {
    busy = true;
    if (!in.hand_over()) {
      std::fputs("failed to spawn thread\n", stderr);
      app.exit(101);
    }
    if (!std::exchange(ready, true)) app.ready();
  };
  for (;;) {
    write_stdout(tty ? ansi_prompt(*ctx) : std::string("qav> "));
    auto next = in.next(ready ? std::nullopt : std::optional(kReadyAfterIdle));
    if (!next && in.idle()) {
      make_ready();
      next = in.next();
    }
    if (!next) break;
    if (!next->skipped.empty()) {
      write_stdout(tty ? fmt::format("\x1b[1;31mError: {}\x1b[0m\n", next->skipped) : fmt::format("Error: {}\n", next->skipped));
      continue;
    }
    std::string line(util::trim(next->line));
    if (line.empty()) continue;
    if (!quits(line)) make_ready();
    const bool chat = !line.starts_with('/');
    if (chat) {
      std::string hm = util::now_local("%H:%M");
      write_stdout(tty ? fmt::format("\x1b[90m─── {} ───\x1b[0m\n\x1b[1;36m{} you: {}\x1b[0m\n\x1b[90m⏳ Thinking…\x1b[0m\n", hm, hm, visible_text(line))
                       : fmt::format("─── {} ───\n{} you: {}\n⏳ Thinking…\n", hm, hm, visible_text(line)));
    }
    const auto start = Clock::now();
    auto result = handle(ctx, line, out, driver);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
      const std::string err = visible_text(result.error());
      write_stdout(tty ? fmt::format("\x1b[1;31mError: {}\x1b[0m\n\x1b[90m└─ {:.1f}s\x1b[0m\n", err, secs)
                       : fmt::format("Error: {}\n", err));
      continue;
    }
    if (*result == Flow::Quit) break;
    if (chat) stats_line(*ctx, secs, tty);
  }
  write_stdout(tty ? "\x1b[1;32m👋 Bye.\x1b[0m\n" : "Bye.\n");
  return busy;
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
  Source in(ctx);
  if (app.background) app.background->attach_stdout();
  const bool worked = loop(ctx, app, in);
  if (app.background) app.background->attach(nullptr);
  // A run that only started and quit leaves its two records in the audit journal for the next
  // process to fold in, as a killed one would: its exit does not wait for the disk.
  if (!worked) ctx->audit.leave_in_journal();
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
