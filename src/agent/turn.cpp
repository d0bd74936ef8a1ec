#include "agent/turn.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "agent/guards.hpp"
#include "agent/history.hpp"
#include "agent/media.hpp"
#include "agent/reply.hpp"
#include "agent/session_append.hpp"
#include "agent/text_calls.hpp"
#include "agent/tool_round.hpp"
#include "agent/turn_table.hpp"
#include "agent/usage.hpp"
#include "ai/chat_stream.hpp"
#include "ai/native_round.hpp"
#include "ai/system_prompt.hpp"
#include "ai/usage.hpp"
#include "config/config.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace agent {

namespace {

using Json = util::json::Json;

// The first 20 characters of the message, line feeds turned into spaces.
std::string title_from(std::string_view message) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < message.size() && chars < 20;) {
    const auto c = static_cast<unsigned char>(message[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    std::string_view ch = message.substr(i, len);
    if (ch == "\n") out += ' ';
    else out += ch;
    i += len;
    ++chars;
  }
  return out;
}

// The session's id when it exists: `requested`, or the active session's for "".
std::optional<std::string> resolve_session(state::Ctx& ctx, std::string_view requested) {
  auto store = ctx.sessions.lock();
  session::Session* s = requested.empty() ? store->active_mut() : store->get_mut(requested);
  if (!s) return std::nullopt;
  return s->id;
}

// One model answer, whichever protocol asked for it.
struct RoundAnswer {
  std::string text;
  std::string reasoning;
  std::vector<ai::NativeToolCall> calls;
  ai::TokenUsage usage;
  std::vector<ai::Piece> media;
};

}  // namespace

void TurnObserver::usage(state::Ctx& ctx, const std::string& session_id, const Json& payload) {
  worker::emit_ui(ctx, "chat-usage", Json{{"session", session_id}, {"usage", payload}});
}

Result<TurnOutcome> run_turn(const std::shared_ptr<state::Ctx>& ctx, std::string_view requested,
                             std::string_view message, const std::vector<std::string>& images, TurnObserver* observer,
                             const TurnOptions& options) {
  TurnObserver plain;
  TurnObserver& obs = observer ? *observer : plain;
  // However the turn ends, the messages it journalled are folded into "sessions.json", and the
  // audit records and statistics it made reach their files (and the disk) soon after, on a
  // thread that the turn does not wait for: each was in its file or journal once made.
  struct FlushAtEnd {
    state::Ctx& ctx;
    ~FlushAtEnd() {
      session::settle_journal(ctx);
      ctx.flush_deferred_soon();
    }
  } flush_at_end{*ctx};

  // What another process saved of the session (the worker's turns, the window's) is in memory
  // before the turn reads or extends it.
  session::merge_from_disk(*ctx, true);
  // The session is resolved once: the lock, the stop flag and every look-up use its real id.
  const auto resolved = resolve_session(*ctx, requested);
  if (!resolved) return fail(std::string(kNoSession));
  const std::string sid = *resolved;

  auto guard = acquire_turn(state::turn_table(ctx), sid);
  if (!guard) return fail(std::move(guard.error()));
  // The session's previous turn may have ended in another process between that merge and the
  // lock: what it saved is in memory before this turn reads or extends the session.
  session::merge_from_disk(*ctx, true);

  // The turn's stop flag: its caller's (registered by the caller for as long as it runs), or one
  // of its own, registered before the user's message is stored so that no stop goes unseen.
  std::optional<InterruptGuard> own;
  StopFlag flag = options.stop;
  if (!flag) flag = own.emplace(state::turn_table(ctx), sid).flag();
  // The caller's cancellation reaches everything the turn started through the flag.
  std::stop_callback cancel_link(options.cancel, [flag] { flag->store(true); });
  if (flag->load()) return fail(std::string(kInterrupted));

  std::string title_before;
  std::vector<ai::ChatMessage> cut;  // what the cap took off the front for this message
  std::optional<session::TurnStart> start;  // the session as the turn found it
  {
    auto store = ctx->sessions.lock();
    session::Session* s = store->get_mut(sid);
    if (!s) return fail(std::string(kNoSession));
    start = session::TurnStart::of(*store, sid);
    title_before = s->title;
    const std::string_view title = util::trim(s->title);
    if (title.empty() || title == "新对话") s->title = title_from(message);
    s->messages.push_back(ai::ChatMessage::user(std::string(message)));
    s->touch();
    if (s->messages.size() > kMaxStoredMessages) {
      const auto end = s->messages.end() - kMaxStoredMessages;
      cut.assign(std::make_move_iterator(s->messages.begin()), std::make_move_iterator(end));
      s->messages.erase(s->messages.begin(), end);
    }
  }
  // What the turn saves from here on, so that a turn refused for a failed save is taken back.
  session::TurnSaves saves(*ctx, sid, std::move(start));
  if (auto saved = session::persist_appended(*ctx, sid); !saved) {
    // Nothing of the turn is kept (a full disk): it is refused before the model is asked, and the
    // session is put back as it was, so that a later save stores no question left unanswered.
    {
      auto store = ctx->sessions.lock();
      session::Session* s = store->get_mut(sid);
      if (s && !s->messages.empty() && s->messages.back().role == "user" && s->messages.back().content == message) {
        s->messages.pop_back();
        s->messages.insert(s->messages.begin(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
        s->title = title_before;
      }
    }
    return fail("{}{}", kNotSaved, save_failure(saved.error()));
  }

  // A later save that fails refuses the turn, and what a refusal answers is what is kept: the
  // turn's messages leave memory and the journal, so that a retry stores the exchange once.
  const auto refuse_unsaved = [&](std::string_view reason) -> Result<TurnOutcome> {
    saves.take_back();
    return fail("{}{}", kNotSaved, reason);
  };

  obs.started();
  const bool native = !ctx->config.lock()->compat_mode;

  std::vector<ai::ChatMessage> window;
  {
    auto store = ctx->sessions.lock();
    session::Session* s = store->get_mut(sid);
    if (!s) return fail(std::string(kNoSession));
    for (const auto& m : history_window(s->messages)) {
      ai::ChatMessage copy;
      copy.role = m.role;
      copy.content = m.content;
      window.push_back(std::move(copy));
    }
  }

  TurnToolState turn;
  turn.context.push_back(ai::ChatMessage::system(ai::system_prompt_mode(*ctx, sid, native)));
  for (auto& m : window) turn.context.push_back(std::move(m));

  const auto stopped = [&] { return flag->load(); };
  const auto stop_exit = [] { return Result<TurnOutcome>(fail(std::string(kInterrupted))); };
  uint32_t round = 0;
  uint32_t continuations = 0;
  uint32_t retries_left = kRetryBudget;
  LoopGuard loop;

  ToolRoundOptions round_options;
  round_options.call = options.call;
  round_options.stop_poll = options.stop_poll;
  round_options.stop = flag;

  while (true) {
    ++round;
    if (stopped()) return stop_exit();
    obs.round_start();
    const std::vector<std::string>& round_images = round == 1 ? images : turn.tool_images;

    RoundAnswer answer;
    std::string streamed;  // the round's answer pieces, for a partial answer (text protocol)
    std::optional<std::string> failure;
    if (native) {
      std::string reasoning;
      auto cb = [&](ai::NativeEvent e) {
        obs.piece(e.kind == ai::NativeEvent::Kind::Text ? ai::TokenKind::Text : ai::TokenKind::Thinking, e.piece);
      };
      auto result = ai::chat_native_round_interruptible(*ctx, turn.context, round_images, turn.exchanges, cb,
                                                        flag->token(), options.stream_idle);
      if (!result || stopped()) return stop_exit();
      if (*result) {
        answer.text = std::move((*result)->text);
        answer.reasoning = std::move((*result)->reasoning);
        answer.calls = std::move((*result)->calls);
        answer.usage = (*result)->usage;
      } else if (result->error().is_unsupported()) {
        return fail(fmt::format(fmt::runtime(kUnsupportedNative), ai::user_err(result->error().message)));
      } else {
        failure = result->error().message;
      }
    } else {
      std::mutex mu;
      bool aborted = false;
      auto cb = [&](ai::TokenKind kind, std::string_view text) {
        if (stopped()) {
          aborted = true;
          return false;
        }
        if (text.empty()) return true;  // the role-only first chunk of some providers
        {
          std::lock_guard lock(mu);
          if (kind == ai::TokenKind::Thinking) answer.reasoning += text;
          else if (kind == ai::TokenKind::Image || kind == ai::TokenKind::Video) answer.media.emplace_back(kind, text);
          else if (kind == ai::TokenKind::Text && options.stream_stops) streamed += text;
        }
        if (kind == ai::TokenKind::Text || kind == ai::TokenKind::Thinking) obs.piece(kind, text);
        return true;
      };
      // The stream holds the flag's token: a stop closes it at once, also while nothing arrives.
      auto result = ai::chat_stream_with_images(*ctx, turn.context, round_images, cb, flag->token(), options.stream_idle);
      if (aborted || stopped()) {
        if (options.stream_stops) persist_partial(*ctx, sid, streamed, answer.reasoning);
        return stop_exit();
      }
      if (result) {
        answer.text = std::move(result->text);
        answer.usage = result->usage;
      } else {
        failure = std::move(result.error());
      }
    }

    if (failure) {
      if (ai::is_transient_net_error(*failure) && retries_left > 0) {
        const uint32_t before = retries_left--;
        --round;
        obs.net_retry(kRetryBudget - retries_left, ai::user_err(*failure));
        // What the server asked for (Retry-After, capped) when it is longer than the usual pause.
        auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(options.retry_unit * (3 - before));
        if (auto asked = ai::retry_after_of(*failure)) pause = std::max(pause, *asked);
        if (!util::sleep_for(flag->token(), pause)) return stop_exit();
        continue;
      }
      if (!native && options.stream_stops) {
        if (auto stored = persist_partial(*ctx, sid, streamed, answer.reasoning); !stored.empty())
          obs.partial_stored(stored);
      }
      return fail(ai::user_err(*failure));
    }

    // A stop that came as the answer ended discards it: none of its calls may start.
    if (stopped()) return stop_exit();
    obs.usage(*ctx, sid, record_and_payload(*ctx, sid, answer.usage));

    if (!native) {
      answer.text += deliver_generated_media(*ctx, sid, answer.media);
      answer.media.clear();
    }
    answer.text += deliver_svg_blocks(*ctx, sid, answer.text);

    if (!native) {
      if (auto parsed = parse_tool_calls(answer.text)) answer.calls = text_calls_to_native(*parsed);
    }

    const uint32_t limit = ctx->config.lock()->tool_loop_max;
    const bool guard_hit = loop.decide(answer.calls, limit);

    if (!guard_hit && !answer.calls.empty()) {
      // Only a flag of the turn's own is given up at a memory-only end; a caller's stays its own.
      ToolRoundInput in{sid, answer.text, answer.calls, answer.reasoning, native, own ? flag : nullptr};
      auto observer_fn = [&obs](const Json& e) { obs.tool_event(e); };
      auto done = run_tool_round(ctx, in, turn, observer_fn, round_options);
      if (done.end == ToolRoundEnd::Stopped) return stop_exit();
      if (done.end == ToolRoundEnd::MemoryOnly) {
        if (done.messages.empty() && !resolve_session(*ctx, sid)) return fail(std::string(kNoSession));
        if (!done.unsaved.empty()) return refuse_unsaved(done.unsaved);
        return TurnOutcome{std::move(done.messages), true};
      }
      continue;
    }

    // A cut-off answer is continued, also one that the guard stopped.
    if (looks_truncated(answer.text) && continuations < kMaxContinuations) {
      ++continuations;
      std::string partial = strip_tool_json(strip_think_blocks(answer.text));
      for (size_t at; (at = partial.find(kTruncationNotice)) != std::string::npos;)
        partial.erase(at, kTruncationNotice.size());
      partial = std::string(util::trim(partial));
      if (!partial.empty()) {
        auto m = ai::ChatMessage::assistant(partial);
        m.thinking = opt_thinking(answer.reasoning);
        if (!store_message(*ctx, sid, std::move(m))) return fail(std::string(kNoSession));
      }
      obs.continued(partial);
      if (!util::trim(answer.text).empty()) turn.context.push_back(ai::ChatMessage::assistant(answer.text));
      turn.context.push_back(ai::ChatMessage::user(std::string(native ? kContinueNative : kContinueText)));
      continue;
    }

    std::string final_text = strip_tool_json(strip_think_blocks(answer.text));
    if (final_text.empty()) final_text = answer.text;
    const uint32_t word_max = ctx->config.lock()->word_repeat_max;
    auto m = ai::ChatMessage::assistant(guard_suffix(final_text, guard_hit, loop.tool_rounds, limit, loop.repeats, word_max));
    m.thinking = opt_thinking(answer.reasoning);
    std::string unsaved;
    if (!store_message(*ctx, sid, std::move(m), &unsaved)) return fail(std::string(kNoSession));
    // The last save holds every step before it: the exchange is kept only when it went out.
    if (!unsaved.empty()) return refuse_unsaved(unsaved);
    return TurnOutcome{session_messages(*ctx, sid), false};
  }
}

Result<std::vector<ai::ChatMessage>> chat_turn(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                               std::string_view message, const std::vector<std::string>& images) {
  auto outcome = run_turn(ctx, session_id, message, images);
  if (!outcome) return fail(std::move(outcome.error()));
  return std::move(outcome->messages);
}

}  // namespace agent
