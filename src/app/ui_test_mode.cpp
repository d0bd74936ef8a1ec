#include "app/ui_test_mode.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_seams.hpp"
#include "assets/serve.hpp"
#include "assets/table.hpp"
#include "events/bus.hpp"
#include "extract/extract.hpp"
#include "guardian/process.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/table.hpp"
#include "net/http_server.hpp"
#include "platform/desktop_module.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "util/channel.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/task.hpp"
#include "update/update.hpp"

namespace app::ui_test {

namespace {

using Json = nlohmann::json;
constexpr std::string_view kCookie = "qav_ui_token";

// The largest command the page sends whole is a document at the composer's own bound (the
// extraction's decoded upload) as a Base64 data URL; 1 MiB more holds its name, its media type
// and the request's JSON around it.
constexpr size_t base64_size(size_t bytes) { return (bytes + 2) / 3 * 4; }
constexpr size_t kInvokeBodyLimit = base64_size(extract::Limits{}.max_input) + (size_t{1} << 20);

// Runs window work one piece at a time on a thread of its own, as the toolkit's main thread
// would.
class UiThread {
 public:
  UiThread() {
    (void)util::spawn("ui-test-main", [this] {
      while (auto fn = queue_.recv()) (*fn)();
    });
  }
  void post(std::function<void()> fn) { (void)queue_.send(std::move(fn)); }

 private:
  util::Channel<std::function<void()>> queue_;
};

struct Recorder {
  std::mutex mu;
  Json log = Json::array();
  bool visible = false, maximized = false, focused = true;
  Json position{{"x", 100}, {"y", 80}};
  Json size{{"width", 1120}, {"height", 740}};
  Json monitor{{"name", "test-monitor"},
               {"position", {{"x", 0}, {"y", 0}}},
               {"size", {{"width", 1920}, {"height", 1080}}},
               {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1040}}}}},
               {"scaleFactor", 1}};
  std::optional<Json> save_answer;  // the next save dialog's path (null: cancelled)
  std::optional<std::string> hotkey_refusal;
  std::map<std::string, std::deque<std::string>> fail_next;
  std::function<void()> on_close;
  platform::SchemeServe pages, files;
  std::optional<assets::Table> pack;  // QAV_UI_PACK's pages in place of the program's

  std::shared_ptr<ipc::Dispatcher> dispatcher;
  std::shared_ptr<state::Ctx> ctx;
  events::Subscription bus;
  std::unique_ptr<net::Server> server;
  std::string token;

  // Open event streams; closed ones are dropped when next written to.
  std::mutex streams_mu;
  std::vector<std::shared_ptr<net::EventChannel>> streams;

  UiThread ui;

  void record(std::string op, Json args = Json::object()) {
    std::lock_guard g(mu);
    log.push_back({{"op", std::move(op)}, {"args", std::move(args)}});
  }

  void broadcast(const std::string& item) {
    std::lock_guard g(streams_mu);
    std::erase_if(streams, [&](const auto& ch) { return !ch->send(item); });
  }
  // A notification of the window, as the bridge gives it to the page: an event of that name.
  void window_event(const std::string& name, const Json& payload) {
    broadcast(net::sse_event(util::json::dump(Json::array({name, payload}))));
  }
};

Recorder& rec() {
  static Recorder* r = new Recorder();  // lives as long as the process
  return *r;
}

class RecordingTray : public platform::TrayIcon {
 public:
  Result<void> set_menu(const std::vector<platform::MenuEntry>& entries) override {
    Json items = Json::array();
    for (const auto& e : entries) items.push_back(e.separator ? Json("-") : Json(e.id));
    rec().record("tray_set_menu", {{"items", items}});
    return {};
  }
  Result<void> set_title(const std::string& title) override {
    rec().record("tray_set_title", {{"title", title}});
    return {};
  }
};

class RecordingApp : public ipc::App {
 public:
  explicit RecordingApp(std::function<void(int)> exit) : exit_(std::move(exit)) {}
  void on_ui(std::function<void()> fn) override { rec().ui.post(std::move(fn)); }
  void exit(int code) override {
    rec().record("exit", {{"code", code}});
    if (exit_) exit_(code);
  }

 private:
  std::function<void(int)> exit_;
};

Result<void> label_op(const char* op, std::string_view label) {
  rec().record(op, {{"label", label}});
  return {};
}

bool is_loopback(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// The address of a request without its qav_token parameter.
std::string without_token(const net::ServerRequest& req) {
  std::string query;
  std::string_view rest = req.raw_query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (!part.starts_with("qav_token=") && !part.empty()) {
      query += query.empty() ? "?" : "&";
      query += part;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return req.path + query;
}

net::ServerResponse result(bool ok, Json value) {
  return net::ServerResponse::json(ok ? Json{{"ok", true}, {"value", std::move(value)}}
                                      : Json{{"ok", false}, {"error", std::move(value)}});
}

// The window's own operations under the bridge's reserved names, answered from the recorded
// window state. Showing, hiding and resizing are refused, as the window refuses them.
net::ServerResponse window_op(const std::string& name, const Json& args) {
  Recorder& r = rec();
  r.record(name, args);
  std::function<void()> close;
  Json moved, value = nullptr;
  {
    std::lock_guard g(r.mu);
    if (name == "app:version") {
      value = QAV_VERSION;
    } else if (name == "window:minimize" || name == "window:set_focus" || name == "window:start_dragging" ||
               name == "window:set_translucent") {
    } else if (name == "window:maximize" || name == "window:unmaximize" || name == "window:toggle_maximize") {
      r.maximized = name == "window:maximize" || (name == "window:toggle_maximize" && !r.maximized);
    } else if (name == "window:close") {
      close = r.on_close;
    } else if (name == "window:is_maximized") {
      value = r.maximized;
    } else if (name == "window:outer_position") {
      value = r.position;
    } else if (name == "window:outer_size") {
      value = r.size;
    } else if (name == "window:current_monitor" || name == "window:primary_monitor") {
      value = r.monitor;
    } else if (name == "window:available_monitors") {
      value = Json::array({r.monitor});
    } else if (name == "window:set_position") {
      if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() ||
          !args["y"].is_number())
        return result(false, "invalid args for " + name);
      r.position = {{"x", args["x"]}, {"y", args["y"]}};
      moved = r.position;
    } else {
      return result(false, "window operation " + name + " is not allowed");
    }
  }
  if (close) r.ui.post(close);
  if (!moved.is_null()) r.window_event("window:moved", moved);
  return result(true, std::move(value));
}

net::ServerResponse invoke(net::ServerRequest& req) {
  Recorder& r = rec();
  Json& body = *req.json;
  if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
    return net::ServerResponse::text("expected {\"cmd\", \"args\"}", 400);
  std::string cmd = body["cmd"].get<std::string>();
  {
    std::lock_guard g(r.mu);
    auto it = r.fail_next.find(cmd);
    if (it != r.fail_next.end() && !it->second.empty()) {
      std::string error = std::move(it->second.front());
      it->second.pop_front();
      return result(false, error);
    }
  }
  // Taken out of the request, not copied: a message's pictures are tens of MB.
  Json args = body.contains("args") ? std::move(body["args"]) : Json::object();
  if (cmd.starts_with("app:") || cmd.starts_with("window:")) return window_op(cmd, args);
  auto done = std::make_shared<std::promise<ipc::Answer>>();
  auto answer = done->get_future();
  r.dispatcher->invoke(cmd, ipc::Payload::json(std::move(args)), [done](ipc::Answer a) { done->set_value(std::move(a)); });
  ipc::Answer a = answer.get();
  if (a.ok && !a.text.empty()) {
    // Spliced in as sent, so that the record's member order survives.
    auto r = net::ServerResponse::json(util::json::Obj{{"ok", true}, {"value", 0}});
    r.body = R"({"ok":true,"value":)" + a.text + "}";
    return r;
  }
  return result(a.ok, std::move(a.value));
}

net::ServerResponse hook(net::ServerRequest& req) {
  Recorder& r = rec();
  const Json& body = *req.json;
  std::string kind = body.value("kind", "");
  if (kind == "focus") {
    bool focused = body.value("focused", true);
    {
      std::lock_guard g(r.mu);
      r.focused = focused;
    }
    r.window_event("window:focus", focused);
  } else if (kind == "moved") {
    // One position, or with "positions" a drag's burst of them, which reaches the page in one
    // piece: sent one by one, a loaded machine may space them wider than the page's wait.
    const Json one = Json::array({body});
    const Json& list = body.contains("positions") && body["positions"].is_array() ? body["positions"] : one;
    std::string items;
    Json pos;
    for (const auto& p : list) {
      if (!p.is_object()) return result(false, "moved needs positions of x and y");
      pos = Json{{"x", p.value("x", 0)}, {"y", p.value("y", 0)}};
      items += net::sse_event(util::json::dump(Json::array({"window:moved", pos})));
    }
    if (pos.is_null()) return result(false, "moved needs x and y or positions");
    {
      std::lock_guard g(r.mu);
      r.position = pos;
    }
    r.broadcast(items);
  } else if (kind == "drag") {
    Json drop{{"type", body.value("type", "drop")}, {"position", body.value("position", Json{{"x", 0}, {"y", 0}})}};
    if (drop["type"] == "drop" || drop["type"] == "enter") drop["paths"] = body.value("paths", Json::array());
    r.window_event("window:file-drop", drop);
  } else if (kind == "save-dialog") {
    std::lock_guard g(r.mu);
    r.save_answer = body.contains("path") ? body["path"] : Json(nullptr);
  } else if (kind == "refuse-hotkey") {
    std::lock_guard g(r.mu);
    if (body.contains("error") && body["error"].is_string()) r.hotkey_refusal = body["error"].get<std::string>();
    else r.hotkey_refusal.reset();
  } else if (kind == "fail-next") {
    if (!body.contains("cmd") || !body["cmd"].is_string()) return result(false, "fail-next needs cmd");
    std::lock_guard g(r.mu);
    r.fail_next[body["cmd"].get<std::string>()].push_back(body.value("error", std::string("injected failure")));
  } else if (kind == "emit") {
    // A burst of backend events from a thread of the bus's own (the benchmark's source).
    if (!r.ctx || !body.contains("name") || !body["name"].is_string()) return result(false, "emit needs name");
    std::string name = body["name"].get<std::string>();
    int64_t count = body.value("count", int64_t{1});
    Json payload = body.contains("payload") ? body["payload"] : Json::object();
    (void)util::spawn("ui-test-emit", [ctx = r.ctx, name, count, payload] {
      for (int64_t i = 0; i < count; ++i) {
        Json p = payload;
        if (p.is_object()) p["n"] = i;
        ctx->events.emit(name, p);
      }
    });
  } else if (kind == "window-state") {
    std::lock_guard g(r.mu);
    if (body.contains("maximized")) r.maximized = body["maximized"].get<bool>();
    if (body.contains("position")) r.position = body["position"];
    if (body.contains("size")) r.size = body["size"];
    if (body.contains("monitor")) r.monitor = body["monitor"];
  } else {
    return result(false, "unknown hook " + kind);
  }
  return result(true, nullptr);
}

net::ServerResponse from(assets::Response a) {
  net::ServerResponse resp(a.status);
  resp.headers.set("content-type", a.type);
  for (auto& [name, value] : a.headers) resp.headers.add(std::move(name), std::move(value));
  resp.body = std::move(a.body);
  return resp;
}

net::Router make_router() {
  net::Router router;
  router.use([](net::ServerRequest& req, const net::Next& next) {
    Recorder& r = rec();
    if (!is_loopback(req.peer.ip)) return net::ServerResponse::text("forbidden", 403);
    if (auto given = req.query_value("qav_token")) {
      if (!security::constant_time_equal(*given, r.token)) return net::ServerResponse::text("forbidden", 403);
      net::ServerResponse resp(302);
      resp.headers.set("location", without_token(req));
      resp.headers.set("set-cookie", std::string(kCookie) + "=" + r.token + "; Path=/; HttpOnly; SameSite=Strict");
      resp.headers.set("cache-control", "no-store");
      return resp;
    }
    std::string token = cookie_value(req.header("cookie"), kCookie);
    if (token.empty()) token = std::string(req.header("x-qav-token"));
    if (token.empty() || !security::constant_time_equal(token, r.token))
      return net::ServerResponse::text("forbidden", 403);
    return next(req);
  });
  router.post("/__qav/invoke", invoke, net::RouteOptions::json_body(kInvokeBodyLimit).taking_body());
  router.post("/__qav/hook", hook, net::RouteOptions::json_body());
  router.get("/__qav/version", [](net::ServerRequest&) { return net::ServerResponse::json(QAV_VERSION); });
  router.get("/__qav/commands", [](net::ServerRequest&) {
    Json names = Json::array();
    for (const auto& c : ipc::commands()) names.push_back(c.name);
    return net::ServerResponse::json(names);
  });
  router.get("/__qav/window-log", [](net::ServerRequest&) {
    std::lock_guard g(rec().mu);
    return net::ServerResponse::json(rec().log);
  });
  router.get("/__qav/events", [](net::ServerRequest&) {
    auto ch = std::make_shared<net::EventChannel>();
    // The head goes out with the first item: once the page sees the stream open, it is
    // subscribed.
    (void)ch->send(net::sse_event("{}", "ready"));
    {
      std::lock_guard g(rec().streams_mu);
      rec().streams.push_back(ch);
    }
    return net::ServerResponse::sse(ch);
  });
  router.fallback([](net::ServerRequest& req) {
    if (req.method != "GET" && req.method != "HEAD") return net::ServerResponse::empty(404);
    Recorder& r = rec();
    // Local files, as the asset scheme answers "qav-asset://localhost/<path>".
    constexpr std::string_view kAssets = "/__qav/asset";
    if (req.path.starts_with(kAssets) && r.files)
      return from(r.files(std::string_view(req.path).substr(kAssets.size()), req.header("range")));
    if (r.pack) return from(assets::serve(*r.pack, req.path));
    if (r.pages) return from(r.pages(req.path, req.header("range")));
    return net::ServerResponse::empty(404);
  });
  return router;
}

std::shared_ptr<void> attach(WebKitWebView*, std::shared_ptr<ipc::Dispatcher> dispatcher, std::shared_ptr<state::Ctx> ctx) {
  Recorder& r = rec();
  r.record("attach_bridge");
  r.dispatcher = std::move(dispatcher);
  r.ctx = std::move(ctx);
  if (r.ctx) {
    r.bus = r.ctx->events.subscribe_all_text([](const std::string& name, std::string_view payload) {
      std::string data = "[" + util::json::dump(Json(name)) + ",";
      data += payload.empty() ? std::string_view("null") : payload;
      data += "]";
      rec().broadcast(net::sse_event(data));
    });
  }
  if (const char* pack = std::getenv("QAV_UI_PACK"); pack && *pack) {
    std::ifstream in(pack, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto table = assets::Table::load(std::move(bytes).str());
    if (!table) {
      std::fprintf(stderr, "[QAV] QAV_UI_PACK %s: %s\n", pack, table.error().c_str());
      std::_Exit(101);
    }
    r.pack = std::move(*table);
  }
  r.token = util::random_hex(32);
  net::ServerOptions options;
  options.name = "ui-test";
  options.max_per_peer = 0;
  r.server = std::make_unique<net::Server>(make_router(), options);
  auto port = r.server->start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "[QAV] ui test server: %s\n", port.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  std::printf("QAV_UI_READY %s\n", util::json::dump(Json{{"port", *port}, {"token", r.token}}).c_str());
  std::fflush(stdout);
  return std::make_shared<int>(0);
}

const platform::DesktopModule kModule = {
    sizeof(platform::DesktopModule),
    QAV_VERSION,
    []() -> Result<void> { return {}; },
    [](const platform::WindowSpec& spec) -> Result<void> {
      Recorder& r = rec();
      r.record("create_window", {{"label", spec.label}, {"title", spec.title}, {"width", spec.width},
                                 {"height", spec.height}, {"url", spec.url}, {"background", spec.background}});
      {
        std::lock_guard g(r.mu);
        r.visible = true;
        r.on_close = spec.on_close_request;
        r.pages = spec.resources;
        r.files = spec.asset_files;
      }
      if (spec.on_view_created) spec.on_view_created(nullptr);
      return {};
    },
    [](std::string_view label) { return label == "main"; },
    [](std::string_view) -> Result<bool> {
      std::lock_guard g(rec().mu);
      return rec().visible;
    },
    [](std::string_view label) -> Result<void> {
      {
        std::lock_guard g(rec().mu);
        rec().visible = true;
      }
      return label_op("window_show", label);
    },
    [](std::string_view label) -> Result<void> {
      {
        std::lock_guard g(rec().mu);
        rec().visible = false;
      }
      return label_op("window_hide", label);
    },
    [](std::string_view label) { return label_op("window_unminimize", label); },
    [](std::string_view label) { return label_op("window_focus", label); },
    [](std::string_view label) { return label_op("window_set_transparent", label); },
    [](std::string_view label) { return label_op("webview_set_transparent", label); },
    [](const platform::TraySpec& spec) -> Result<std::unique_ptr<platform::TrayIcon>> {
      rec().record("create_tray", {{"id", spec.id}, {"title", spec.title}});
      return std::make_unique<RecordingTray>();
    },
    []() -> Result<void> {
      rec().record("hotkey_unregister_all");
      return {};
    },
    [](const std::string& accelerator, std::function<void()>) -> Result<void> {
      Recorder& r = rec();
      std::optional<std::string> refusal;
      {
        std::lock_guard g(r.mu);
        refusal = r.hotkey_refusal;
      }
      r.record("hotkey_register", {{"accelerator", accelerator}, {"refused", refusal.has_value()}});
      if (refusal) return fail("{}", *refusal);
      return {};
    },
    [](const std::string& name) -> Result<void> {
      rec().record("notify_init", {{"name", name}});
      return {};
    },
    [](const std::string& summary, const std::string& body) -> Result<void> {
      rec().record("notify_show", {{"summary", summary}, {"body", body}});
      return {};
    },
    [](std::function<void(int)> exit) -> std::shared_ptr<ipc::App> { return std::make_shared<RecordingApp>(std::move(exit)); },
    attach,
    [](const std::string& title, const std::string& name, std::function<void(platform::SaveChoice)> done) {
      Recorder& r = rec();
      Json answer = nullptr;
      {
        std::lock_guard g(r.mu);
        if (r.save_answer) answer = std::move(*r.save_answer);
        r.save_answer.reset();
      }
      r.record("save_dialog", {{"title", title}, {"name", name}, {"answer", answer}});
      r.ui.post([done = std::move(done), answer] {
        if (answer.is_string()) done(std::optional<std::filesystem::path>(answer.get<std::string>()));
        else done(std::optional<std::filesystem::path>());
      });
    },
};

}  // namespace

void install() {
  platform::use_desktop_module(&kModule);
  // The suites sign their fake releases with a key of their own.
  if (const char* key = std::getenv("QAV_UI_TEST_UPDATE_KEY")) update::set_public_key_override(key);
  if (std::getenv("QAV_UI_TEST_HOLD_WORKER")) {
    // The path as it is now: an install moves this program's file elsewhere.
    const auto program = guardian::own_executable();
    seams::hold_worker_starts([program](std::stop_token stop) {
      std::printf("QAV_UI_WORKER_HELD\n");
      std::fflush(stdout);
      const auto self = guardian::file_id("/proc/self/exe");
      while (program && guardian::file_id(*program) == self) {
        if (!util::sleep_for(stop, std::chrono::milliseconds(2))) return;
      }
    });
  }
}

}  // namespace app::ui_test
