#include "commands/remote.hpp"

#include <climits>

#include <qrencode.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "netinfo/netinfo.hpp"
#include "relay/tunnel.hpp"
#include "security/qavcrypt.hpp"
#include "state/ctx.hpp"
#include "util/dynlib.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

void remote_audit_ok(state::Ctx& ctx, std::string_view action, std::string_view target, Json detail = Json::object()) {
  audit::record(ctx, "local-user", action, target, std::move(detail), true);
}

// Raises the revision with the change and saves; refused whole when "config.json" would grow
// past what the program reads back.
template <class F>
Result<void> remote_change_config(state::Ctx& ctx, F&& fn) {
  return ctx.change_config([&](config::Config& c) {
    fn(c);
    c.revision += 1;
  });
}

// libqrencode, opened when the first pairing code is drawn: a start does not load it.
struct QrApi {
  decltype(&::QRcode_encodeData) encode = nullptr;
  decltype(&::QRcode_free) free = nullptr;
  std::string error;  // why it cannot be used; empty when it can
};

const QrApi& qr_api() {
  static const QrApi api = [] {
    QrApi api;
    auto lib = util::open_library("libqrencode.so.4");
    if (!lib) {
      api.error = lib.error();
    } else if (!util::bind_symbol(*lib, api.encode, "QRcode_encodeData") ||
               !util::bind_symbol(*lib, api.free, "QRcode_free")) {
      api.error = "libqrencode.so.4 lacks a function this program uses";
    }
    return api;
  }();
  return api;
}

struct QrDeleter {
  void operator()(QRcode* q) const { qr_api().free(q); }
};
using QrPtr = std::unique_ptr<QRcode, QrDeleter>;

Result<QrPtr> qr_encode(std::string_view text) {
  const QrApi& api = qr_api();
  if (!api.error.empty()) return fail("QR code: {}", api.error);
  // Bytes with their length: a NUL inside the text is encoded, not the end of it.
  if (text.size() > static_cast<size_t>(INT_MAX)) return fail(std::string("QR code: input data is too large"));
  errno = 0;
  QrPtr q(api.encode(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                     QR_ECLEVEL_M));
  if (!q) {
    if (errno == ERANGE) return fail(std::string("QR code: input data is too large"));
    return fail("QR code: {}", std::strerror(errno ? errno : EINVAL));
  }
  return q;
}

}  // namespace

Json get_lan_info(state::Ctx& ctx) {
  const auto servers = ctx.config.with([](const config::Config& c) { return c.stun_servers; });
  return netinfo::lan_probe(servers);
}

Result<Json> qr_payload(state::Ctx& ctx, const LanProbe& probe) {
  // The id is made by the checked change, so a second first call finds it; an id the file
  // cannot hold is not kept, and no code is drawn for it.
  if (ctx.config.with([](const config::Config& c) { return c.relay_id.empty(); })) {
    bool created = false;
    auto saved = ctx.change_config([&](config::Config& c) {
      if (!c.relay_id.empty()) return;
      c.relay_id = relay::gen_relay_id();
      c.revision += 1;
      created = true;
    });
    if (!saved) return fail(std::move(saved.error()));
    if (created) audit::record(ctx, "local-app", "remote.relay_id", "generate", Json::object(), true);
  }
  const config::Config c = ctx.config.get();
  const Json info = probe ? probe(c.stun_servers) : netinfo::lan_probe(c.stun_servers);

  auto strings = [&](const char* key) {
    std::vector<std::string> out;
    if (auto it = info.find(key); it != info.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
    return out;
  };
  auto value = [&](const char* key) {
    auto it = info.find(key);
    return it == info.end() ? Json(nullptr) : *it;
  };
  const auto lan = strings("lan");
  const auto lan6 = strings("lan6");
  std::string nat = "unknown";
  if (auto it = info.find("nat"); it != info.end() && it->is_string()) nat = it->get<std::string>();

  Json methods_lan = Json::array();
  for (const auto& a : lan) methods_lan.push_back(fmt::format("http://{}:{}", a, c.port));
  Json direct6 = Json::array();
  for (const auto& a : lan6) direct6.push_back(fmt::format("http://[{}]:{}", a, c.port));
  if (auto pub6 = value("pub6"); pub6.is_string()) {
    std::string p = pub6.get<std::string>();
    std::string addr = p;
    const bool socket_text = (!p.empty() && p.front() == '[') || std::count(p.begin(), p.end(), ':') == 1;
    if (socket_text) {
      std::string_view a(p);
      a = a.substr(0, a.rfind(':'));
      while (!a.empty() && (a.front() == '[' || a.front() == ']')) a.remove_prefix(1);
      while (!a.empty() && (a.back() == '[' || a.back() == ']')) a.remove_suffix(1);
      addr = std::string(a);
    }
    const auto url = fmt::format("http://[{}]:{}", addr, c.port);
    if (std::find(direct6.begin(), direct6.end(), Json(url)) == direct6.end()) direct6.push_back(url);
  }
  // No built-in relay: a device is only ever sent to the relay the user chose.
  const std::string base = relay::trim_base(c.cloud_relay_url.value_or(""));
  const std::string relay_url = base.empty() ? std::string() : fmt::format("{}/relay/{}", base, c.relay_id);

  Json addrs = Json::object();
  addrs["lan"] = lan;
  addrs["lan6"] = lan6;
  addrs["pub4"] = value("pub4");
  addrs["pub4_alt"] = value("pub4_alt");
  addrs["pub6"] = value("pub6");

  Json p = Json::object();
  p["addrs"] = std::move(addrs);
  p["app"] = "qav";
  p["key"] = c.client_key;
  p["methods"] = {{"direct6", std::move(direct6)}, {"lan", std::move(methods_lan)}, {"relay", relay_url}};
  p["nat"] = nat;
  p["port"] = c.port;
  p["retention"] = "device-only";
  p["rid"] = c.relay_id;
  p["sidPolicy"] = "device";
  p["v"] = 2;
  if (c.password_enabled && c.access_password) p["pwd"] = *c.access_password;
  if (c.cloud_relay_url && !c.cloud_relay_url->empty()) p["cloud"] = *c.cloud_relay_url;
  p["alg"] = "qavsign-v2";
  std::string compact;
  try {
    compact = p.dump();
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
  p["enc"] = security::qavcrypt_encrypt(compact);
  return p;
}

int qr_module_px(int width) {
  const int side = width + 8;
  return std::max(1, (220 + side - 1) / side);
}

Result<int> qr_width(std::string_view text) {
  auto q = qr_encode(text);
  if (!q) return fail(q.error());
  return (*q)->width;
}

Result<std::string> qr_svg(std::string_view text) {
  auto q = qr_encode(text);
  if (!q) return fail(q.error());
  const int w = (*q)->width;
  const int s = qr_module_px(w);
  const int px = s * (w + 8);
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"",
      px);
  const unsigned char* data = (*q)->data;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w;) {
      if (!(data[y * w + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < w && (data[y * w + x + run] & 1)) ++run;
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}h-{}z", (x + 4) * s, (y + 4) * s, run * s, s, run * s);
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

Result<Json> get_remote_qr(state::Ctx& ctx, const LanProbe& probe) {
  auto payload = qr_payload(ctx, probe);
  if (!payload) return fail(payload.error());
  auto enc = payload->find("enc");
  if (enc == payload->end() || !enc->is_string()) return fail(std::string("enc missing"));
  auto svg = qr_svg(enc->get<std::string>());
  if (!svg) return fail(svg.error());
  Json out = Json::object();
  out["payload"] = std::move(*payload);
  out["svg"] = std::move(*svg);
  return out;
}

Result<std::string> qr_svg_url(std::string_view url) {
  const auto t = util::trim(url);
  if (!t.starts_with("https://")) return fail(std::string("only https URLs are allowed"));
  return qr_svg(t);
}

Result<Json> save_remote_config(const std::shared_ptr<state::Ctx>& ctx, bool remote_enabled, std::string_view host,
                                uint16_t port, const ApiRestart& restart, const std::function<void()>& after_restart) {
  auto normalized = config::normalize_host(host);
  if (!normalized) return fail(normalized.error());
  if (port < 1024) return fail(std::string("端口需不小于 1024"));
  auto changed = remote_change_config(*ctx, [&](config::Config& c) {
    c.remote_enabled = remote_enabled;
    c.host = *normalized;
    c.port = port;
  });
  if (!changed) return fail(std::move(changed.error()));
  const uint64_t revision = ctx->config.with([](const config::Config& c) { return c.revision; });
  remote_audit_ok(*ctx, "remote.save", "config", Json{{"revision", revision}});
  auto addr = restart(ctx);
  if (!addr) return fail(addr.error());
  if (after_restart) after_restart();
  return Json{{"addr", *addr}};
}

Json get_remote_config(state::Ctx& ctx) {
  const auto c = ctx.config.get();
  Json out = Json::object();
  out["access_password"] = c.access_password.value_or("");
  out["client_key"] = c.client_key;
  out["cloud_relay_url"] = c.cloud_relay_url.value_or("");
  out["host"] = c.host;
  out["password_enabled"] = c.password_enabled;
  out["port"] = c.port;
  out["remote_enabled"] = c.remote_enabled;
  out["revision"] = c.revision;
  out["stun_servers"] = c.stun_servers ? Json(*c.stun_servers) : Json(nullptr);
  return out;
}

Json get_remote_status(state::Ctx& ctx) {
  const auto [enabled, addr] = ctx.config.with(
      [](const config::Config& c) { return std::pair{c.remote_enabled, config::join_host_port(c.host, c.port)}; });
  const auto switched = ctx.switched_from.get();
  Json out = Json::object();
  out["addr"] = addr;
  out["enabled"] = enabled;
  out["switched_from"] = switched ? Json(*switched) : Json(nullptr);
  return out;
}

Result<Json> save_cloud_relay(state::Ctx& ctx, std::string_view url) {
  const std::string base = relay::trim_base(url);
  // Relayed requests carry the client key and the password: plain http only on this machine.
  if (auto why = relay::base_refusal(base)) return fail(std::move(*why));
  auto changed = remote_change_config(ctx, [&](config::Config& c) {
    c.cloud_relay_url = base.empty() ? std::nullopt : std::optional<std::string>(base);
  });
  if (!changed) return fail(std::move(changed.error()));
  remote_audit_ok(ctx, "remote.cloud_relay", "set");
  return Json{{"ok", true}};
}

Result<Json> save_stun_servers(state::Ctx& ctx, const std::vector<std::string>& servers) {
  std::vector<std::string> list;
  for (const auto& entry : servers) {
    for (const auto& piece : util::split_list_text(entry)) {
      auto t = util::trim(piece);
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) continue;
      list.emplace_back(t);
    }
  }
  auto changed = remote_change_config(ctx, [&](config::Config& c) {
    c.stun_servers = list.empty() ? std::nullopt : std::optional<std::vector<std::string>>(list);
  });
  if (!changed) return fail(std::move(changed.error()));
  remote_audit_ok(ctx, "remote.stun_servers", "set");
  return Json{{"ok", true}};
}

Result<Json> save_access_password(state::Ctx& ctx, std::string_view password, bool password_enabled) {
  const std::string p(util::trim(password));
  if (password_enabled && (p.size() < 4 || p.size() > 64)) return fail(std::string("密码长度需在 4-64 位之间"));
  auto changed = remote_change_config(ctx, [&](config::Config& c) {
    if (!p.empty()) {
      c.access_password = p;
    } else {
      c.new_access_password();
    }
    c.password_enabled = password_enabled;
  });
  if (!changed) return fail(std::move(changed.error()));
  remote_audit_ok(ctx, "remote.save_password", "access_password", Json{{"enabled", password_enabled}});
  return Json{{"saved", true}};
}

Result<Json> regenerate_client_key(state::Ctx& ctx) {
  std::string key;
  auto changed = remote_change_config(ctx, [&](config::Config& c) { key = c.client_key = config::generate_client_key(); });
  if (!changed) return fail(std::move(changed.error()));
  remote_audit_ok(ctx, "remote.rotate_key", "client_key");
  return Json{{"client_key", key}};
}

Result<Json> regenerate_access_password(state::Ctx& ctx) {
  std::string pwd;
  auto changed = remote_change_config(ctx, [&](config::Config& c) { pwd = c.new_access_password(); });
  if (!changed) return fail(std::move(changed.error()));
  remote_audit_ok(ctx, "remote.rotate_password", "access_password");
  return Json{{"access_password", pwd}};
}

}  // namespace commands
