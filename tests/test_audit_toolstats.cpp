#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "audit/audit.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "state/toolstat.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using util::json::Json;

namespace {

std::vector<audit::AuditEntry> on_disk(const qav_test::TempDir& dir) {
  return state::peek_json<std::vector<audit::AuditEntry>>(dir.path() / "audit.json").value_or(std::vector<audit::AuditEntry>{});
}

}  // namespace

TEST(Audit, CapKeepsTheNewest2000) {
  qav_test::TempDir dir;
  std::vector<audit::AuditEntry> many;
  for (int i = 0; i < 2500; ++i) many.push_back({fmt::format("id-{}", i), "t", "a", "x", "y", Json::object(), true});
  ASSERT_TRUE(util::write_atomic(dir.path() / "audit.json", util::json::to_text(many)));
  auto ctx = state::Ctx::load_from(dir.path());
  EXPECT_EQ(ctx->audit.lock()->entries.size(), 2500u);  // loaded whole; the first append cuts
  audit::record(*ctx, "host", "app.start", "QAV", Json::object(), true);
  auto disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 2000u);
  EXPECT_EQ(disk.front().id, "id-501");
  EXPECT_EQ(disk.back().action, "app.start");
  EXPECT_EQ(disk.back().id.size(), 36u);
  EXPECT_EQ(ctx->audit.lock()->entries.size(), 2000u);
}

TEST(Audit, DeleteClearAndDetailKinds) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  for (Json d : {Json(nullptr), Json(true), Json(1.5), Json("s"), Json::array({1, 2}), Json{{"k", "v"}}})
    audit::record(*ctx, "local-user", "t.x", "t", d, false);
  auto disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 6u);
  EXPECT_TRUE(disk[0].detail.is_null());
  EXPECT_EQ(disk[5].detail["k"], "v");
  EXPECT_FALSE(audit::remove(*ctx, "nope"));
  EXPECT_TRUE(audit::remove(*ctx, disk[2].id));
  EXPECT_EQ(on_disk(dir).size(), 5u);
  audit::clear(*ctx);
  EXPECT_EQ(util::read_file(dir.path() / "audit.json"), "[]");
}

TEST(Audit, RecordsOfAnotherProcessSurviveAndDeletionsStick) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  audit::record(*ctx, "host", "mine.first", "QAV", Json::object(), true);
  std::string first_id = ctx->audit.lock()->entries.back().id;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto worker = state::Ctx::load_from(dir.path());
    for (int i = 0; i < 5; ++i) audit::record(*worker, "host", "tool.invoke", "x", Json::object(), true);
    audit::remove(*worker, first_id);
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  audit::record(*ctx, "host", "mine.second", "QAV", Json::object(), true);
  auto disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 6u);
  EXPECT_EQ(disk.back().action, "mine.second");
  for (const auto& e : disk) EXPECT_NE(e.id, first_id);
  EXPECT_EQ(ctx->audit.lock()->entries.size(), 6u);
}

TEST(Audit, ThreadsRecordingAndRemovingAtOnceLoseNothing) {
  // Writes happen with the log's lock released: records and removals made meanwhile must still
  // reach the file, and memory must end as the file is.
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        audit::record(*ctx, "host", fmt::format("t{}.{}", t, i), "x", Json::object(), true);
        if (i % 5 == 4) {
          std::string id;
          {
            auto log = ctx->audit.lock();
            for (const auto& e : log->entries)
              if (e.action == fmt::format("t{}.{}", t, i - 1)) id = e.id;
          }
          EXPECT_TRUE(audit::remove(*ctx, id)) << t << "." << i;
        }
      }
    });
  for (auto& th : threads) th.join();
  auto disk = on_disk(dir);
  EXPECT_EQ(disk.size(), static_cast<size_t>(kThreads * (kEach - kEach / 5)));
  std::set<std::string> actions;
  for (const auto& e : disk) actions.insert(e.action);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(actions.contains(fmt::format("t{}.{}", t, i)), i % 5 != 3) << t << "." << i;
  auto log = ctx->audit.lock();
  EXPECT_TRUE(log->pending.empty());
  EXPECT_TRUE(log->deleted.empty());
  EXPECT_EQ(util::json::to_text(log->entries), util::json::to_text(disk));
}

TEST(ToolStats, ThreadsAddUp) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ctx->tool_stats.record("t", i % 2 == 0, 1, "odd");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx->tool_stats.lock()->stats["t"].total, 80u);
  auto disk = state::peek_json<std::unordered_map<std::string, state::toolstats::ToolStat>>(dir.path() / "tool_stats.json");
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)["t"].total, 80u);
  EXPECT_EQ((*disk)["t"].fail, 40u);
}

TEST(Audit, UnusableFileStartsEmpty) {
  for (const char* text : {R"([{"id":"1","ts":"t","actor":"a","action":"b","target":"c","ok":true}])",
                           R"([{"id":"1","ts":"t","actor":"a","action":"b","target":"c","detail":{},"ok":"yes"}])"}) {
    qav_test::TempDir dir;
    ASSERT_TRUE(util::write_atomic(dir.path() / "audit.json", text));
    auto ctx = state::Ctx::load_from(dir.path());
    EXPECT_TRUE(ctx->audit.lock()->entries.empty()) << text;
  }
}

TEST(ToolStats, RecordCutsAndFigures) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  for (int i = 0; i < 51; ++i) ctx->tool_stats.record("builtin.shell", true, 10, std::nullopt);
  std::string long_err;
  for (int i = 0; i < 300; ++i) long_err += "错";
  ctx->tool_stats.record("tool-x", false, 1000, long_err);
  ctx->tool_stats.record("tool-x", false, 0, std::nullopt);  // keeps the previous error
  ctx->tool_stats.record("tool-x", true, 1, std::nullopt);
  auto stats = ctx->tool_stats.lock()->stats;
  EXPECT_EQ(stats["builtin.shell"].recent.size(), 50u);
  EXPECT_EQ(stats["builtin.shell"].total, 51u);
  EXPECT_EQ(util::char_count(stats["tool-x"].last_err), 200u);
  auto snap = state::toolstats::snapshot(ctx->tool_stats.get(), ctx->tools.names());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0]["id"], "tool-x");  // failures first
  EXPECT_EQ(snap[0]["avg_ms"], 333);
  EXPECT_EQ(snap[0]["name"], "tool-x");  // no registered tool: the id stands in
  EXPECT_DOUBLE_EQ(snap[0]["recent_rate"].get<double>(), 1.0 / 3.0);
  EXPECT_EQ(snap[1]["recent_n"], 50);
  EXPECT_EQ(snap[0].dump().substr(0, 10), R"({"avg_ms":)");
}

TEST(ToolStats, OrderingAndLoadedEntries) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::write_atomic(dir.path() / "tool_stats.json",
                                 R"({"a":{"fail":2,"total":10},"b":{"fail":2,"total":40},"c":{"fail":0,"total":500,"recent":[true,true,true,false]}})"));
  auto ctx = state::Ctx::load_from(dir.path());
  auto snap = state::toolstats::snapshot(ctx->tool_stats.get(), ctx->tools.names());
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0]["id"], "b");
  EXPECT_EQ(snap[1]["id"], "a");
  EXPECT_EQ(snap[2]["id"], "c");
  EXPECT_TRUE(snap[0]["recent_rate"].is_null());
  EXPECT_EQ(snap[0]["last_used"], "");
  EXPECT_DOUBLE_EQ(snap[2]["recent_rate"].get<double>(), 0.75);
  qav_test::TempDir bad;
  ASSERT_TRUE(util::write_atomic(bad.path() / "tool_stats.json", R"({"a":{"total":"3"}})"));
  EXPECT_TRUE(state::Ctx::load_from(bad.path())->tool_stats.lock()->stats.empty());
}

TEST(ToolStats, ProcessesAddToEachOthersCounts) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->tool_stats.record("t", true, 1, std::nullopt);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto worker = state::Ctx::load_from(dir.path());
    for (int i = 0; i < 3; ++i) worker->tool_stats.record("t", false, 1, "boom");
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  ctx->tool_stats.record("t", true, 1, std::nullopt);
  auto s = ctx->tool_stats.lock()->stats["t"];
  EXPECT_EQ(s.total, 5u);
  EXPECT_EQ(s.fail, 3u);
  EXPECT_EQ(s.last_err, "boom");
}
