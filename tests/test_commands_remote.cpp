// The remote-access commands through the window's command dispatcher, in a temporary data
// directory: the settings, the pairing payload and its QR code (read back with zbarimg).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/remote.hpp"
#include "config/config.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "security/qavcrypt.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using Json = nlohmann::json;

namespace {

// Runs a shell command and returns its standard output.
std::string remote_cmd_output(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct RemoteCommands : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);

  ipc::Answer call(const char* name, Json args = Json::object()) { return d->call(name, ipc::Payload::json(args)); }
  // A jq filter over a file of the data directory, compact output.
  std::string jq(const std::string& filter, const char* file = "config.json") {
    ctx->flush_deferred();
    return remote_cmd_output(fmt::format("jq -c '{}' '{}'", filter, (dir.path() / file).string()));
  }
  uint64_t revision() { return ctx->config.get().revision; }
  size_t audit_count(const std::string& action) {
    return std::stoul(jq(fmt::format("[.[] | select(.action == \"{}\")] | length", action), "audit.json"));
  }
};

}  // namespace

TEST_F(RemoteCommands, SettingsCommandsCheckSaveAndAudit) {
  struct Row {
    const char* name;
    Json args;
    std::string error;   // "" = success
    std::string filter;  // jq over config.json after the call
    std::string expect;
  };
  std::string chinese;
  for (int i = 0; i < 22; ++i) chinese += "密";
  const std::vector<Row> rows = {
      {"save_cloud_relay", {{"url", "  https://relay.example.com// "}}, "", ".cloud_relay_url", "\"https://relay.example.com\""},
      {"save_cloud_relay", {{"url", "HTTPS://relay.example.com"}}, "云中继地址需以 http:// 或 https:// 开头", "", ""},
      {"save_cloud_relay", {{"url", "ftp://relay.example.com"}}, "云中继地址需以 http:// 或 https:// 开头", "", ""},
      {"save_cloud_relay", {{"url", "http://relay.example.com"}}, "云中继地址需以 https:// 开头（http:// 仅限本机地址）", "", ""},
      {"save_cloud_relay", {{"url", "http://user@127.0.0.1.example.com/"}}, "云中继地址需以 https:// 开头（http:// 仅限本机地址）", "", ""},
      {"save_cloud_relay", {{"url", "http://[::1]:9000/"}}, "", ".cloud_relay_url", "\"http://[::1]:9000\""},
      {"save_cloud_relay", {{"url", "http://LOCALHOST:9000"}}, "", ".cloud_relay_url", "\"http://LOCALHOST:9000\""},
      {"save_cloud_relay", {{"url", "   "}}, "", ".cloud_relay_url", "null"},
      {"save_stun_servers", {{"servers", {"a.example:3478,b.example:3478\xEF\xBC\x9B a.example:3478", " ", "c.example:19302/"}}},
       "", ".stun_servers", R"(["a.example:3478","b.example:3478","c.example:19302"])"},
      {"save_stun_servers", {{"servers", {" ", "\xEF\xBC\x8C"}}}, "", ".stun_servers", "null"},
      {"save_access_password", {{"password", "  abc "}, {"passwordEnabled", true}}, "密码长度需在 4-64 位之间", "", ""},
      {"save_access_password", {{"password", ""}, {"passwordEnabled", true}}, "密码长度需在 4-64 位之间", "", ""},
      {"save_access_password", {{"password", chinese}, {"passwordEnabled", true}}, "密码长度需在 4-64 位之间", "", ""},
      {"save_access_password", {{"password", " abcd "}, {"passwordEnabled", true}}, "", "[.access_password, .password_enabled]", R"(["abcd",true])"},
      {"save_access_password", {{"password", ""}, {"passwordEnabled", false}}, "", "[(.access_password | length), .password_enabled, .access_password != \"abcd\"]", R"([8,false,true])"},
      {"save_remote_config", {{"remoteEnabled", true}, {"host", "x y"}, {"port", 8600}}, "无效的监听地址: x y", "", ""},
      {"save_remote_config", {{"remoteEnabled", true}, {"host", " [] "}, {"port", 8600}}, "监听地址不能为空", "", ""},
      {"save_remote_config", {{"remoteEnabled", true}, {"host", "127.0.0.1"}, {"port", 1023}}, "端口需不小于 1024", "", ""},
      {"save_remote_config", {{"remoteEnabled", true}, {"host", " 0.0.0.0 "}, {"port", 1024}}, "", "[.host, .port, .remote_enabled]", R"(["0.0.0.0",1024,true])"},
      {"save_remote_config", {{"remoteEnabled", true}, {"host", "[::1]"}, {"port", 8601}}, "", "[.host, .port]", R"(["::1",8601])"},
      {"save_remote_config", {{"remoteEnabled", false}, {"host", "localhost"}, {"port", 8602}}, "", ".remote_enabled", "false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.args.dump());
    const uint64_t before = revision();
    const std::string file_before = jq(".");
    const auto a = call(row.name, row.args);
    if (!row.error.empty()) {
      EXPECT_EQ(a.error(), row.error);
      EXPECT_EQ(revision(), before);
      EXPECT_EQ(jq("."), file_before);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(jq(".revision"), std::to_string(before + 1));
    EXPECT_EQ(jq(row.filter), row.expect);
  }
  // Answers and audit records.
  EXPECT_EQ(call("save_remote_config", {{"remoteEnabled", false}, {"host", "::1"}, {"port", 8603}}).value,
            (Json{{"addr", "disabled"}}));
  EXPECT_EQ(call("save_remote_config", {{"remoteEnabled", true}, {"host", "::1"}, {"port", 8603}}).value,
            (Json{{"addr", "[::1]:8603"}}));
  EXPECT_EQ(jq("[.[] | select(.action == \"remote.save\")] | last | [.actor, .target, .detail.revision == " +
               std::to_string(revision()) + ", .ok]", "audit.json"),
            R"(["local-user","config",true,true])");
  EXPECT_EQ(audit_count("remote.save"), 5u);
  EXPECT_EQ(audit_count("remote.cloud_relay"), 4u);
  EXPECT_EQ(audit_count("remote.stun_servers"), 2u);
  EXPECT_EQ(jq("[.[] | select(.action == \"remote.save_password\") | [.target, .detail.enabled]]", "audit.json"),
            R"([["access_password",true],["access_password",false]])");

  const auto key = call("regenerate_client_key").value["client_key"].get<std::string>();
  EXPECT_TRUE(key.starts_with("qav_")) << key;
  EXPECT_EQ(jq(".client_key"), "\"" + key + "\"");
  const auto pwd = call("regenerate_access_password").value["access_password"].get<std::string>();
  EXPECT_EQ(jq(".access_password"), "\"" + pwd + "\"");
  EXPECT_EQ(audit_count("remote.rotate_key") + audit_count("remote.rotate_password"), 2u);

  const auto cfg = call("get_remote_config").value;
  EXPECT_EQ(cfg["client_key"], key);
  EXPECT_EQ(cfg["access_password"], pwd);
  EXPECT_EQ(cfg["cloud_relay_url"], "");
  EXPECT_EQ(cfg["stun_servers"], nullptr);
  EXPECT_EQ(cfg["revision"], revision());
  EXPECT_EQ(cfg["host"], "::1");
  EXPECT_EQ(cfg["port"], 8603);

  ctx->switched_from.set(8603);
  EXPECT_EQ(call("get_remote_status").value, (Json{{"addr", "[::1]:8603"}, {"enabled", true}, {"switched_from", 8603}}));
}

TEST_F(RemoteCommands, SaveRemoteConfigRestartsAndReportsItsFailure) {
  int refreshed = 0;
  ipc::register_remote_bodies(
      *d, [](const std::shared_ptr<state::Ctx>&) -> Result<std::string> { return fail("绑定 x 失败: y"); },
      [&] { ++refreshed; });
  const auto a = call("save_remote_config", {{"remoteEnabled", true}, {"host", "127.0.0.1"}, {"port", 9000}});
  EXPECT_EQ(a.error(), "绑定 x 失败: y");
  EXPECT_EQ(jq(".port"), "9000");
  EXPECT_EQ(audit_count("remote.save"), 1u);
  EXPECT_EQ(refreshed, 0);
}

namespace {

Json remote_fake_info(Json pub6, std::vector<std::string> lan6 = {"2001:db8::5"}) {
  return Json{{"lan", {"192.168.1.5"}}, {"lan6", lan6}, {"nat", "cone"},
              {"pub4", "198.51.100.1:4000"}, {"pub4_alt", "198.51.100.1:4000"}, {"pub6", pub6}};
}

}  // namespace

TEST_F(RemoteCommands, PairingPayload) {
  const auto cfg0 = ctx->config.get();
  const uint64_t rev0 = cfg0.revision;
  auto probe = [](const std::optional<std::vector<std::string>>&) { return remote_fake_info("[2001:db8::9]:5000"); };
  auto p1 = commands::qr_payload(*ctx, probe);
  ASSERT_TRUE(p1);
  const std::string rid = (*p1)["rid"];
  EXPECT_EQ(rid.size(), 32u);
  EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(revision(), rev0 + 1);
  EXPECT_EQ(jq(".relay_id"), "\"" + rid + "\"");
  EXPECT_EQ((*p1)["methods"]["relay"], "");  // no relay chosen
  EXPECT_FALSE(p1->contains("cloud"));
  EXPECT_EQ((*p1)["methods"]["lan"], (Json{"http://192.168.1.5:8600"}));
  EXPECT_EQ((*p1)["methods"]["direct6"], (Json{"http://[2001:db8::5]:8600", "http://[2001:db8::9]:8600"}));
  EXPECT_EQ((*p1)["addrs"]["lan6"], (Json{"2001:db8::5"}));
  EXPECT_EQ((*p1)["pwd"], *cfg0.access_password);
  EXPECT_EQ((*p1)["alg"], "qavsign-v2");
  EXPECT_EQ((*p1)["v"], 2);
  // "enc" is the compact payload without itself.
  Json plain = *p1;
  plain.erase("enc");
  EXPECT_EQ(*security::qavcrypt_decrypt((*p1)["enc"].get<std::string>()), plain.dump());

  // Second call: same id, nothing new saved or audited; a stored base with blanks and slashes.
  ctx->config.lock()->cloud_relay_url = " https://relay.example.com// ";
  ctx->config.lock()->password_enabled = false;
  auto p2 = commands::qr_payload(
      *ctx, [](const std::optional<std::vector<std::string>>&) { return remote_fake_info("2001:db8::5"); });
  ASSERT_TRUE(p2);
  EXPECT_EQ((*p2)["rid"], rid);
  EXPECT_EQ(revision(), rev0 + 1);
  EXPECT_EQ(jq("[.[] | select(.action == \"remote.relay_id\") | [.actor, .target, .detail, .ok]]", "audit.json"),
            R"([["local-app","generate",{},true]])");
  EXPECT_EQ((*p2)["methods"]["relay"], "https://relay.example.com/relay/" + rid);
  EXPECT_EQ((*p2)["cloud"], " https://relay.example.com// ");
  EXPECT_FALSE(p2->contains("pwd"));
  EXPECT_EQ((*p2)["methods"]["direct6"], (Json{"http://[2001:db8::5]:8600"}));

  // No addresses at all.
  auto p3 = commands::qr_payload(*ctx, [](const std::optional<std::vector<std::string>>&) {
    return Json{{"nat", 5}};
  });
  ASSERT_TRUE(p3);
  EXPECT_EQ((*p3)["methods"]["lan"], Json::array());
  EXPECT_EQ((*p3)["addrs"]["lan"], Json::array());
  EXPECT_EQ((*p3)["addrs"]["pub4"], nullptr);
  EXPECT_EQ((*p3)["nat"], "unknown");
}

TEST_F(RemoteCommands, QrCodesReadBack) {
  if (qav_test::find_program("zbarimg").empty() || qav_test::find_program("rsvg-convert").empty()) {
    GTEST_SKIP() << "zbarimg or rsvg-convert missing";
  }
  // The command with an unresolvable STUN server, so that the probe ends at once.
  ctx->config.lock()->stun_servers = std::vector<std::string>{"no-port"};
  const auto a = call("get_remote_qr");
  ASSERT_TRUE(a.ok) << a.value.dump();
  const std::string enc = a.value["payload"]["enc"];
  const auto svg_path = dir.path() / "qr.svg";
  std::ofstream(svg_path) << a.value["svg"].get<std::string>();
  const auto png = dir.path() / "qr.png";
  remote_cmd_output(fmt::format("rsvg-convert -o '{}' '{}' 2>/dev/null", png.string(), svg_path.string()));
  EXPECT_EQ(remote_cmd_output(fmt::format("zbarimg --raw -q '{}' 2>/dev/null", png.string())), enc);

  // Sizes: 21 modules at 8 px, 177 at 2 px.
  EXPECT_EQ(*commands::qr_width("https://a.b"), 21);
  EXPECT_EQ(commands::qr_module_px(21), 8);
  const std::string big(2300, 'x');
  EXPECT_EQ(*commands::qr_width(big), 177);
  EXPECT_EQ(commands::qr_module_px(177), 2);
  auto small = commands::qr_svg("https://a.b");
  ASSERT_TRUE(small);
  EXPECT_NE(small->find("width=\"232\""), std::string::npos);
  EXPECT_NE(commands::qr_svg(big)->find("width=\"370\""), std::string::npos);
  EXPECT_FALSE(commands::qr_svg(std::string(4000, 'x')));
  // A NUL inside the text is part of what is drawn.
  EXPECT_NE(*commands::qr_svg(std::string("https://a.b/\0x", 14)), *commands::qr_svg("https://a.b/"));

  const auto url = call("qr_svg_url", {{"url", "  https://example.com/pair?x=1  "}});
  ASSERT_TRUE(url.ok);
  std::ofstream(svg_path) << url.value.get<std::string>();
  remote_cmd_output(fmt::format("rsvg-convert -o '{}' '{}' 2>/dev/null", png.string(), svg_path.string()));
  EXPECT_EQ(remote_cmd_output(fmt::format("zbarimg --raw -q '{}' 2>/dev/null", png.string())), "https://example.com/pair?x=1");
  for (const char* bad : {"http://example.com", "HTTPS://example.com", ""}) {
    EXPECT_EQ(call("qr_svg_url", {{"url", bad}}).error(), "only https URLs are allowed") << bad;
  }
}

TEST_F(RemoteCommands, ConcurrentFirstPayloadsMakeOneRelayId) {
  auto probe = [](const std::optional<std::vector<std::string>>&) { return Json::object(); };
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = (*commands::qr_payload(*ctx, probe))["rid"]; });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(audit_count("remote.relay_id"), 1u);
}
