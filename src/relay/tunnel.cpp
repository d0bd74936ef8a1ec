#include "relay/tunnel.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "guardian/hex.hpp"
#include "relay/pacing.hpp"
#include "security/hash.hpp"
#include "security/settings.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace relay {

namespace {

using Json = nlohmann::json;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string replay_method(const std::string& m) {
  if (m.empty() || !std::all_of(m.begin(), m.end(), is_tchar)) return "GET";
  return m;
}

std::string replay_path(const std::string& p) { return !p.empty() && p[0] == '/' ? p : "/" + p; }

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool forwarded(std::string_view name) {
  static constexpr std::string_view kAllowed[] = {"x-qav-ts",     "x-qav-sign",    "x-qav-nonce",      "user-agent",
                                                  "content-type", "authorization", "x-access-password"};
  const auto l = lower(name);
  return std::find(std::begin(kAllowed), std::end(kAllowed), l) != std::end(kAllowed);
}

// A header that would break the request's framing cannot be sent.
bool header_text_ok(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// For one log line: control characters would start lines of their own.
std::string loggable(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// At most 8 bytes, cut back to a character boundary.
std::string_view rid_prefix(std::string_view rid) {
  if (rid.size() <= 8) return rid;
  size_t n = 8;
  while (n > 0 && (static_cast<unsigned char>(rid[n]) & 0xC0) == 0x80) --n;
  return rid.substr(0, n);
}

std::string error_body(std::string_view detail, std::string_view error) {
  Json j = Json::object();
  j["detail"] = detail;
  j["error"] = error;
  return dump(j);
}

// Finds the top-level "rid" of a poll body fed piece by piece, keeping nothing else: a body over
// its cap still gets its 413 answer. Nesting is only counted, so any depth costs nothing.
class RidScanner {
 public:
  void feed(std::string_view bytes) {
    for (char ch : bytes) step(ch);
  }
  std::optional<std::string> rid() const {
    if (!rid_raw_) return std::nullopt;
    try {
      auto v = Json::parse("\"" + *rid_raw_ + "\"");
      if (v.is_string()) return v.get<std::string>();
    } catch (const Json::exception&) {
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kKeep = 4096;  // longest rid kept
  enum class Capture { None, Key, Rid };

  void step(char ch) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (ch == '\\') {
        escaped_ = true;
      } else if (ch == '"') {
        in_string_ = false;
        end_string();
        return;
      }
      if (capture_ != Capture::None) {
        if (buf_.size() < kKeep) buf_.push_back(ch);
        else overflow_ = true;
      }
      return;
    }
    switch (ch) {
      case '"':
        in_string_ = true;
        buf_.clear();
        overflow_ = false;
        capture_ = Capture::None;
        if (depth_ == 1 && top_object_) capture_ = key_pos_ ? Capture::Key : (key_ == "rid" ? Capture::Rid : Capture::None);
        break;
      case '{':
        if (depth_ == 0 && !seen_) top_object_ = true;
        seen_ = true;
        if (++depth_ == 1) key_pos_ = true;
        break;
      case '[':
        seen_ = true;
        ++depth_;
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        break;
      case ':':
        if (depth_ == 1) key_pos_ = false;
        break;
      case ',':
        if (depth_ == 1) key_pos_ = true;
        break;
      default:
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') seen_ = true;
    }
  }
  void end_string() {
    if (capture_ == Capture::Key) key_ = overflow_ ? std::string() : buf_;
    if (capture_ == Capture::Rid && !overflow_ && !rid_raw_) rid_raw_ = buf_;
    capture_ = Capture::None;
  }

  size_t depth_ = 0;
  bool in_string_ = false, escaped_ = false, key_pos_ = false, top_object_ = false, seen_ = false, overflow_ = false;
  Capture capture_ = Capture::None;
  std::string buf_, key_;
  std::optional<std::string> rid_raw_;
};

// The request tasks running at once, for the loop's cap.
struct TaskGate {
  std::mutex mu;
  std::condition_variable_any cv;
  size_t running = 0;

  void wait_below(size_t cap, std::stop_token stop) {
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [&] { return running < cap; });
  }
  void enter() {
    std::lock_guard lock(mu);
    ++running;
  }
  void leave() {
    {
      std::lock_guard lock(mu);
      --running;
    }
    cv.notify_all();
  }
};

}  // namespace

Result<TunnelReq> decode_request(std::string_view body) {
  // Bounded like every other reader of outside JSON: deep nesting costs memory at every level.
  auto parsed = util::json::parse_limited(body, util::json::kOutsideDepth);
  if (!parsed) return fail(std::move(parsed.error()));
  const Json& j = *parsed;
  TunnelReq r;
  if (!j.is_object()) return r;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  if (auto it = j.find("b"); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    auto bytes = security::base64_decode(it->get_ref<const std::string&>());
    if (!bytes) return fail(bytes.error());
    r.b = std::move(*bytes);
  }
  text("rid", r.rid);
  text("m", r.m);
  text("p", r.p);
  if (auto it = j.find("h"); it != j.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      r.h.emplace_back(name, value.is_string() ? value.get<std::string>() : std::string());
    }
  }
  if (auto it = j.find("stream"); it != j.end()) r.stream = it->is_boolean() && it->get<bool>();
  text("ip", r.ip);
  text("pfx", r.pfx);
  return r;
}

std::string loopback_base(std::string_view host, uint16_t port) {
  const auto h = util::trim(host);
  const bool any = h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]";
  return fmt::format("http://{}", config::join_host_port(any ? std::string_view("127.0.0.1") : h, port));
}

std::string bind_proof(std::string_view client_key, std::string_view relay_id) {
  const std::string message = security::settings().relay_bind_label + std::string(relay_id);
  return guardian::hex(security::bytes_of(security::hmac_sha256(client_key, message)));
}

std::string gen_relay_id() {
  const auto bytes = util::random_bytes(16);
  return guardian::hex(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

std::string trim_base(std::string_view base) {
  auto t = util::trim(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

namespace {

// "host" of an http(s) URL's authority, lower-cased, without brackets or port.
std::string url_host(std::string_view rest) {
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    host = authority.substr(1, authority.find(']') == authority.npos ? authority.npos : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string out(host);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

std::optional<std::string> base_refusal(std::string_view base) {
  if (base.empty() || base.starts_with("https://")) return std::nullopt;
  if (base.starts_with("http://")) {
    const auto host = url_host(base.substr(7));
    if (host == "127.0.0.1" || host == "::1" || host == "localhost") return std::nullopt;
    return std::string("云中继地址需以 https:// 开头（http:// 仅限本机地址）");
  }
  return std::string("云中继地址需以 http:// 或 https:// 开头");
}

Result<std::shared_ptr<const Clients>> Clients::build(const Tuning& tuning) {
  auto make = [&](std::chrono::milliseconds timeout, bool to_relay) {
    net::ClientOptions o;
    o.timeout = timeout;
    o.connect_timeout = tuning.connect_timeout;
    o.max_redirects = 0;
    o.no_proxy = !to_relay;
    // Polls and answers go to one relay again and again.
    o.reuse_connections = to_relay;
    return net::HttpClient::build(o);
  };
  auto poll = make(tuning.poll_timeout, true);
  if (!poll) return fail(poll.error());
  auto post = make(tuning.post_timeout, true);
  if (!post) return fail(post.error());
  auto replay = make(tuning.replay_timeout, false);
  if (!replay) return fail(replay.error());
  auto chat = make(tuning.chat_replay_timeout, false);
  if (!chat) return fail(chat.error());
  return std::make_shared<const Clients>(Clients{*poll, *post, *replay, *chat, tuning});
}

Result<std::optional<TunnelReq>> poll_once(const Clients& c, std::string_view base, std::string_view relay_id,
                                           std::string_view device, std::string_view bind, std::stop_token stop) {
  net::Request r;
  r.method = "POST";
  r.url = fmt::format("{}/relay/poll/{}", base, relay_id);
  if (!device.empty()) r.headers.push_back({"x-qav-dev", std::string(device)});
  if (!bind.empty()) r.headers.push_back({"x-qav-bind", std::string(bind)});
  std::string body;
  bool too_large = false;
  RidScanner scanner;  // used once the body is over its cap
  auto res = c.poll.stream(r, {}, [&](std::string_view chunk) {
    if (too_large) {
      scanner.feed(chunk);
      return true;
    }
    if (body.size() + chunk.size() > c.tuning.max_poll_body) {
      // Read on without keeping the body, for the request id its 413 answer needs.
      too_large = true;
      scanner.feed(body);
      scanner.feed(chunk);
      std::string().swap(body);
      return true;
    }
    body.append(chunk);
    return true;
  }, stop);
  if (!res) return fail(res.error());
  if (too_large) {
    auto rid = res->status == 200 ? scanner.rid() : std::nullopt;
    if (!rid) return fail(std::string("poll body too large"));
    TunnelReq big;
    big.rid = std::move(*rid);
    big.too_large = true;
    return std::optional<TunnelReq>(std::move(big));
  }
  if (res->status == 204) return std::optional<TunnelReq>();
  if (res->status != 200) {
    try {
      auto j = Json::parse(body);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) {
        return fail(fmt::format("poll HTTP {}: {}", res->status, j["error"].get<std::string>()));
      }
    } catch (const Json::exception&) {
    }
    return fail(fmt::format("poll HTTP {}", res->status));
  }
  auto req = decode_request(body);
  if (!req) return fail(req.error());
  return std::optional<TunnelReq>(std::move(*req));
}

Result<void> answer_post(const Clients& c, std::string_view base, std::string_view relay_id, const std::string& json,
                         std::stop_token stop) {
  net::Request r;
  r.method = "POST";
  r.url = fmt::format("{}/relay/answer/{}", base, relay_id);
  r.headers.push_back({"content-type", "application/json"});
  r.body = json;
  auto res = c.post.send(r, stop);
  if (!res) return fail(res.error());
  if (res->status >= 400 && res->status <= 599) return fail(fmt::format("answer HTTP {}", res->status));
  return {};
}

Result<void> answer(const Clients& c, std::string_view base, std::string_view relay_id, std::string_view rid,
                    uint16_t status, std::optional<std::string_view> content_type, std::string_view body,
                    std::stop_token stop) {
  Json j = Json::object();
  j["b"] = security::base64_encode(body);
  j["h"] = Json::object();
  if (content_type) j["h"]["content-type"] = *content_type;
  j["rid"] = rid;
  j["s"] = status;
  return answer_post(c, base, relay_id, dump(j), stop);
}

Result<void> answer_chunk(const Clients& c, std::string_view base, std::string_view relay_id, std::string_view rid,
                          uint64_t seq, std::string_view piece, bool last, std::stop_token stop) {
  Json j = Json::object();
  j["b"] = security::base64_encode(piece);
  j["last"] = last;
  j["rid"] = rid;
  j["seq"] = seq;
  return answer_post(c, base, relay_id, dump(j), stop);
}

Result<void> serve_and_answer(const Clients& c, const std::shared_ptr<state::Ctx>& ctx, std::string base,
                              std::string relay_id, std::string host, uint16_t port, TunnelReq req) {
  const auto stop = ctx->stopping();
  const std::string key = req.ip.empty() ? relay_id : req.ip;
  const size_t limit = c.tuning.max_body;
  auto whole = [&](uint16_t status, std::optional<std::string_view> ct, std::string_view body) {
    return answer(c, base, relay_id, req.rid, status, ct, body, stop);
  };
  auto chunk = [&](uint64_t seq, std::string_view piece, bool last) {
    return answer_chunk(c, base, relay_id, req.rid, seq, piece, last, stop);
  };

  if (req.too_large || req.b.size() > limit) return whole(413, std::nullopt, "payload too large");

  const std::string path = replay_path(req.p);
  net::Request r;
  r.method = replay_method(req.m);
  r.url = loopback_base(host, port) + path;
  bool sendable = header_text_ok(path);
  for (const auto& [name, value] : req.h) {
    if (value.empty() || !forwarded(name)) continue;
    if (!header_text_ok(name) || !header_text_ok(value)) sendable = false;
    r.headers.push_back({name, value});
  }
  r.headers.push_back({"x-qav-via", "relay"});
  r.headers.push_back({"x-qav-rid", relay_id});
  if (!req.ip.empty()) r.headers.push_back({"x-qav-client-ip", req.ip});
  if (!req.pfx.empty()) r.headers.push_back({"x-qav-permit-pfx", req.pfx});
  if (!header_text_ok(req.ip) || !header_text_ok(req.pfx)) sendable = false;
  r.body = std::move(req.b);
  if (!sendable) {
    return whole(502, "application/json",
                 error_body(fmt::format("builder error for url ({}): invalid header or path", r.url),
                            "local api unreachable"));
  }

  const auto p = without_query(path);
  const auto& client = (p == "/api/chat" || p == "/v1/chat/completions") ? c.replay_chat : c.replay;

  bool got_head = false, event_stream = false, too_large = false, ended = false;
  int status = 0;
  std::optional<std::string> content_type;
  std::string body;
  uint64_t seq = 0;
  std::optional<std::string> stream_failure;  // the outcome of a stream ended from inside
  auto on_head = [&](const net::Response& head) {
    got_head = true;
    status = head.status;
    if (auto ct = head.header("content-type"); ct && printable_ascii(*ct)) {
      content_type = *ct;
      event_stream = lower(*ct).find("text/event-stream") != std::string::npos;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    if (!(req.stream && event_stream)) {
      if (body.size() + piece.size() > limit) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    }
    if (piece.size() > limit) {
      ended = true;
      if (auto r2 = chunk(seq, "response too large", true); !r2) stream_failure = r2.error();
      return false;
    }
    pace_user_bw(*ctx, key, piece.size(), stop);
    if (!chunk(seq, piece, false)) {
      ended = true;
      stream_failure = "stream chunk answer failed";
      return false;
    }
    ++seq;
    return true;
  };
  auto res = client.stream(r, on_head, on_chunk, stop);

  if (!res && !got_head) {
    const bool timed_out = res.error().find("timed out") != std::string::npos;
    return whole(timed_out ? 504 : 502, "application/json",
                 error_body(res.error(), timed_out ? "local api timeout" : "local api unreachable"));
  }
  if (!res && !ended) {
    const std::string& err = res.error();
    if (req.stream) {
      (void)chunk(req.stream && event_stream ? seq : 0, fmt::format("\n[QAV stream error: {}]\n", err), true);
      return fail(fmt::format("stream read failed: {}", err));
    }
    (void)whole(502, "application/json", error_body(err, "local api read failed"));
    return fail(err);
  }
  if (req.stream && event_stream) {
    if (stream_failure) return fail(*stream_failure);
    if (ended) return {};
    return chunk(seq, "", true);
  }
  if (req.stream) {
    if (too_large) return chunk(0, "response too large", true);
    pace_user_bw(*ctx, key, body.size(), stop);
    return chunk(0, body, true);
  }
  if (too_large) return whole(502, std::nullopt, "response too large");
  pace_user_bw(*ctx, key, body.size(), stop);
  std::optional<std::string_view> ct;
  if (content_type) ct = *content_type;
  return whole(static_cast<uint16_t>(status), ct, body);
}

void run_loop(std::shared_ptr<state::Ctx> ctx, std::stop_token stop, Tuning tuning) {
  auto clients = Clients::build(tuning);
  if (!clients) {
    util::log("relay tunnel stopped: {}", clients.error());
    return;
  }
  auto gate = std::make_shared<TaskGate>();
  std::string refused_base;  // logged once
  while (!stop.stop_requested()) {
    struct Settings {
      std::string base, relay_id, client_key, device, host;
      uint16_t port = 0;
    };
    auto s = ctx->config.with([](const config::Config& cfg) {
      return Settings{cfg.cloud_relay_url.value_or(""), cfg.relay_id, cfg.client_key,
                      cfg.device_fp_hash.value_or(""), cfg.host, cfg.port};
    });
    if (tuning.api_port != 0) s.port = tuning.api_port;
    s.base = trim_base(s.base);
    // A base stored before it was checked, or by hand, is not polled.
    if (auto why = base_refusal(s.base)) {
      if (refused_base != s.base) util::log("relay tunnel: {}: {}", s.base, *why);
      refused_base = s.base;
      util::sleep_for(stop, tuning.idle_wait);
      continue;
    }
    if (s.base.empty() || s.relay_id.empty()) {
      util::sleep_for(stop, tuning.idle_wait);
      continue;
    }
    const std::string bind = s.client_key.empty() ? std::string() : bind_proof(s.client_key, s.relay_id);

    gate->wait_below(tuning.max_tasks, stop);
    if (stop.stop_requested()) break;
    auto polled = poll_once(**clients, s.base, s.relay_id, s.device, bind, stop);
    if (!polled) {
      if (stop.stop_requested()) break;
      util::log("relay poll error: {}", polled.error());
      util::sleep_for(stop, tuning.fail_wait);
      continue;
    }
    if (!*polled) continue;
    TunnelReq req = std::move(**polled);
    util::log("relay tunnel <- {} {} (reqid {})", loggable(replay_method(req.m)),
              loggable(without_query(replay_path(req.p))), loggable(rid_prefix(req.rid)));
    gate->enter();
    try {
      util::spawn("relay-request", [c = *clients, ctx, gate, s, req = std::move(req)]() mutable {
        struct Leave {
          TaskGate& g;
          ~Leave() { g.leave(); }
        } leave{*gate};
        auto r = serve_and_answer(*c, ctx, s.base, s.relay_id, s.host, s.port, std::move(req));
        if (!r) util::log("relay serve failed: {}", r.error());
      });
    } catch (const std::exception& e) {
      gate->leave();
      util::log("relay serve failed: {}", e.what());
    }
  }
}

}  // namespace relay
