#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "audit/audit.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "state/journal.hpp"
#include "state/store_io.hpp"
#include "state/toolstat.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"

using util::json::Json;

namespace {

std::vector<audit::AuditEntry> on_disk(const qav_test::TempDir& dir) {
  return state::peek_json<std::vector<audit::AuditEntry>>(dir.path() / "audit.json").value_or(std::vector<audit::AuditEntry>{});
}

// Threads make `each` records apiece (action "t<thread>", target the record's number) while
// another thread writes the log again and again; `after(t, i)` runs after each record.
template <class After>
void record_while_writing(state::Ctx& ctx, int threads, int each, After after) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) ctx.audit.persist();
  });
  std::vector<std::thread> makers;
  for (int t = 0; t < threads; ++t)
    makers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        audit::record(ctx, "host", fmt::format("t{}", t), std::to_string(i), Json::object(), true);
        after(t, i);
      }
    });
  for (auto& th : makers) th.join();
  done.store(true);
  writer.join();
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
  ctx->flush_deferred();
  auto disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 2000u);
  EXPECT_EQ(disk.front().id, "id-501");
  EXPECT_EQ(disk.back().action, "app.start");
  EXPECT_EQ(disk.back().id.size(), 36u);
  EXPECT_EQ(ctx->audit.lock()->entries.size(), 2000u);
}

// An exit that only started and quit leaves its records in the journal; the next load sees them
// and the next write folds them in. A journal that has grown past the limit is written anyway.
TEST(Audit, AQuitOnlyExitLeavesItsRecordsToTheNextProcess) {
  qav_test::TempDir dir;
  const auto journal = dir.path() / "audit.json.journal";
  for (int run = 0; run < 2; ++run) {
    auto ctx = state::Ctx::load_from(dir.path());
    audit::record(*ctx, "local-cli", "app.start", "tui", Json::object(), true);
    ctx->audit.leave_in_journal();
    audit::record(*ctx, "local-cli", "app.quit", "tui", Json::object(), true);
    EXPECT_FALSE(ctx->shutdown_due());
    ctx->shutdown();
  }
  EXPECT_TRUE(on_disk(dir).empty());
  auto next = state::Ctx::load_from(dir.path());
  EXPECT_EQ(next->audit.lock()->entries.size(), 4u);
  audit::record(*next, "host", "app.start", "QAV", Json::object(), true);
  next->flush_deferred();
  auto disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 5u);
  EXPECT_EQ(disk[0].action, "app.start");
  EXPECT_EQ(disk[1].action, "app.quit");
  EXPECT_EQ(util::read_file(journal).value_or("?"), "");

  // Past the limit (lines another process left) the quit's exit folds everything in.
  std::string lines;
  for (int i = 0; lines.size() <= audit::Store::kLeftJournalBytes; ++i)
    lines += audit::journal_line(fmt::format("id-{}", i), "t", "host", "fill", std::string(400, 'x'), Json::object(), true) + "\n";
  ASSERT_TRUE(util::write_atomic(journal, lines));
  auto big = state::Ctx::load_from(dir.path());
  big->audit.leave_in_journal();
  EXPECT_TRUE(big->shutdown_due());
  big->shutdown();
  EXPECT_GT(on_disk(dir).size(), 5u + audit::Store::kLeftJournalBytes / 500);
  EXPECT_EQ(util::read_file(journal).value_or("?"), "");
}

TEST(Audit, DeleteClearAndDetailKinds) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  for (Json d : {Json(nullptr), Json(true), Json(1.5), Json("s"), Json::array({1, 2}), Json{{"k", "v"}}})
    audit::record(*ctx, "local-user", "t.x", "t", d, false);
  ctx->flush_deferred();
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

// The other process of the test below. A process started anew, not a fork of the test's own:
// a fork's child may find a lock (the allocator's) held by a thread that does not exist in it.
TEST(AuditChild, RecordsAndRemoves) {
  const char* dir = std::getenv("QAV_AUDIT_CHILD_DIR");
  const char* remove = std::getenv("QAV_AUDIT_CHILD_REMOVE");
  if (!dir || !remove) GTEST_SKIP() << "run as a child of Audit.RecordsOfAnotherProcessSurviveAndDeletionsStick";
  auto worker = state::Ctx::load_from(dir);
  for (int i = 0; i < 5; ++i) audit::record(*worker, "host", "tool.invoke", "x", Json::object(), true);
  audit::remove(*worker, remove);
  // Ends without writing its deferred stores: what it did must survive through its journal.
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(Audit, RecordsOfAnotherProcessSurviveAndDeletionsStick) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  audit::record(*ctx, "host", "mine.first", "QAV", Json::object(), true);
  std::string first_id = ctx->audit.lock()->entries.back().id;
  {
    qav_test::ScopedEnv at("QAV_AUDIT_CHILD_DIR", dir.path().string());
    qav_test::ScopedEnv removed("QAV_AUDIT_CHILD_REMOVE", first_id);
    auto r = testsupport::run_process({"/proc/self/exe", "--gtest_filter=AuditChild.RecordsAndRemoves"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
  }
  audit::record(*ctx, "host", "mine.second", "QAV", Json::object(), true);
  ctx->flush_deferred();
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
  ctx->flush_deferred();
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

TEST(Audit, BusyThreadsAndLargeRecordsKeepTheNewestInOrder) {
  // Far more records than the log keeps come in between two writes, while writes run: the file
  // and memory end as the newest records, each thread's in its own order.
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  constexpr int kThreads = 4, kEach = 3000;
  record_while_writing(*ctx, kThreads, kEach, [](int, int) {});
  ctx->flush_deferred();
  auto disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 2000u);
  // Of each thread, a run of its newest records, in order.
  std::map<std::string, std::vector<int>> of;
  for (const auto& e : disk) of[e.action].push_back(std::stoi(e.target));
  for (const auto& [t, ids] : of) {
    EXPECT_EQ(ids.back(), kEach - 1) << t;
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i], ids[i - 1] + 1) << t;
  }
  {
    auto log = ctx->audit.lock();
    EXPECT_TRUE(log->pending.empty());
    EXPECT_EQ(util::json::to_text(log->entries), util::json::to_text(disk));
  }

  // Records of 4 KiB: the log's worth is more than a merge first reads of the journal's end.
  const std::string big(4096, 'x');
  for (int i = 0; i < 2500; ++i) audit::record(*ctx, "host", "big", std::to_string(i), Json{{"text", big}}, true);
  ctx->flush_deferred();
  disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 2000u);
  for (size_t i = 0; i < disk.size(); ++i) ASSERT_EQ(disk[i].target, std::to_string(500 + i));
  auto again = state::Ctx::load_from(dir.path());
  EXPECT_EQ(util::json::to_text(again->audit.lock()->entries), util::json::to_text(disk));
}

TEST(Audit, RecordsMadeDuringWritesAreInMemoryOnceAndAtOnce) {
  // Records reach memory in batches, some of them after a write read their lines from the
  // journal: each must be seen by the next reader, and only once.
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  constexpr int kThreads = 4, kEach = 450;
  std::atomic<int> unseen{0};
  record_while_writing(*ctx, kThreads, kEach, [&](int t, int i) {
    if (i % 100 != 0) return;
    auto log = ctx->audit.lock();
    const bool there = std::any_of(log->entries.rbegin(), log->entries.rend(), [&](const audit::AuditEntry& e) {
      return e.action == fmt::format("t{}", t) && e.target == std::to_string(i);
    });
    if (!there) ++unseen;
  });
  EXPECT_EQ(unseen.load(), 0);
  std::map<std::string, int> seen;
  {
    auto log = ctx->audit.lock();
    for (const auto& e : log->entries) ++seen[e.action + "." + e.target];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [key, n] : seen) ASSERT_EQ(n, 1) << key;
  ctx->flush_deferred();
  EXPECT_EQ(on_disk(dir).size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Audit, ARecordIsTheNewestOfItsThreadOnceRecordedWhileWritesRun) {
  // A thread's record, once made, is the last of that thread's records a reader sees, however
  // the writes that run meanwhile fall between its records and its reads.
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  constexpr int kEach = 3000;
  std::atomic<int> wrong{0};
  std::string first_wrong;
  record_while_writing(*ctx, 1, kEach, [&](int, int i) {
    auto log = ctx->audit.lock();
    auto it = std::find_if(log->entries.rbegin(), log->entries.rend(),
                           [](const audit::AuditEntry& e) { return e.action == "t0"; });
    const std::string last = it == log->entries.rend() ? "none" : it->target;
    if (last != std::to_string(i) && wrong++ == 0) first_wrong = fmt::format("after {}: {}", i, last);
  });
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
}

TEST(Audit, RecordsCutWhileAWriteRunsStayCut) {
  // A write reads the journal, then more than the log keeps is recorded before it takes memory
  // over: the records the cap cut meanwhile must not come back (the records go in exactly
  // between the write's read of the journal and its read of the file).
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  constexpr int kBefore = 22, kAll = 2023;
  auto record = [&](int i) { audit::record(*ctx, "host", "t0", std::to_string(i), Json::object(), true); };
  for (int i = 0; i < kBefore; ++i) record(i);
  ASSERT_TRUE(util::write_atomic(dir.path() / "audit.json", "[]"));
  std::promise<void> journal_read, recorded;
  auto go_on = recorded.get_future().share();
  ctx->audit.set_between_reads([&journal_read, go_on] {
    journal_read.set_value();
    go_on.wait();
  });
  const uint64_t writes_before = ctx->audit.writes();
  std::thread writer([&] { ctx->audit.persist(); });
  journal_read.get_future().wait();
  ctx->audit.set_between_reads({});
  for (int i = kBefore; i < kAll; ++i) record(i);
  (void)ctx->audit.lock();  // the cap cuts memory's oldest
  recorded.set_value();
  writer.join();
  auto newest = [&](const std::deque<audit::AuditEntry>& entries) {
    ASSERT_EQ(entries.size(), 2000u);
    EXPECT_EQ(entries.back().target, std::to_string(kAll - 1));
    for (size_t i = 0; i < entries.size(); ++i)
      ASSERT_EQ(entries[i].target, std::to_string(kAll - 2000 + static_cast<int>(i))) << "at " << i;
  };
  {
    auto log = ctx->audit.lock();
    if (log->writes != writes_before + 1) GTEST_SKIP() << "a timed write ran as well";
    newest(log->entries);
  }
  ctx->flush_deferred();
  auto disk = on_disk(dir);
  newest(std::deque<audit::AuditEntry>(disk.begin(), disk.end()));
  EXPECT_EQ(util::json::to_text(ctx->audit.lock()->entries), util::json::to_text(disk));
}

TEST(Audit, PendingIsTheLogsUnwrittenRecordsAsRecordsComeAndGo) {
  // Records taken in by the recording thread reach the pending set only when someone looks; the
  // ones the cap pushes out, also after they were looked at, must not stay in it.
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto ids_in_log = [&] {
    auto log = ctx->audit.lock();
    std::set<std::string> ids;
    for (const auto& e : log->entries) ids.insert(e.id);
    return std::pair{ids, std::set<std::string>(log->pending.begin(), log->pending.end())};
  };
  int n = 0;
  auto record = [&](int count) {
    for (int i = 0; i < count; ++i) audit::record(*ctx, "host", "a", std::to_string(n++), Json::object(), true);
  };
  for (int count : {1500, 700, 300, 2500}) {  // under the cap, over it, then cut after a look
    record(count);
    auto [entries, pending] = ids_in_log();
    if (ctx->audit.writes() > 0) GTEST_SKIP() << "a timed write ran; the log's records are no longer all unwritten";
    EXPECT_EQ(entries.size(), std::min(n, 2000));
    EXPECT_EQ(pending, entries) << "after " << n << " records";
  }
  ctx->flush_deferred();
  EXPECT_TRUE(ctx->audit.lock()->pending.empty());
  record(10);
  EXPECT_EQ(ctx->audit.lock()->pending.size(), 10u);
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
  ctx->flush_deferred();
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
    // Nothing of the file; only the record that it was set aside.
    auto log = ctx->audit.lock();
    ASSERT_EQ(log->entries.size(), 1u) << text;
    EXPECT_EQ(log->entries[0].action, "store.set_aside");
    EXPECT_EQ(log->entries[0].target, "audit.json");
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

// The other process of the test below.
TEST(ToolStatsChild, RecordsFailures) {
  const char* dir = std::getenv("QAV_TOOLSTATS_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run as a child of ToolStats.ProcessesAddToEachOthersCounts";
  auto worker = state::Ctx::load_from(dir);
  for (int i = 0; i < 3; ++i) worker->tool_stats.record("t", false, 1, "boom");
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(ToolStats, ProcessesAddToEachOthersCounts) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->tool_stats.record("t", true, 1, std::nullopt);
  auto r = testsupport::run_child_test("ToolStatsChild.RecordsFailures", {{"QAV_TOOLSTATS_CHILD_DIR", dir.path().string()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
  ctx->tool_stats.record("t", true, 1, std::nullopt);
  ctx->flush_deferred();
  auto s = ctx->tool_stats.lock()->stats["t"];
  EXPECT_EQ(s.total, 5u);
  EXPECT_EQ(s.fail, 3u);
  EXPECT_EQ(s.last_err, "boom");
}

// The other process of the test below: two failures, written to the file or left in the journal.
TEST(ToolStatsChild, RecordsAndLeaves) {
  const char* dir = std::getenv("QAV_TOOLSTATS_CHILD_DIR");
  const char* how = std::getenv("QAV_TOOLSTATS_CHILD_HOW");
  if (!dir || !how) GTEST_SKIP() << "run as a child of ToolStats.AViewFoldsInWhatAnotherProcessRecorded";
  auto worker = state::Ctx::load_from(dir);
  for (int i = 0; i < 2; ++i) worker->tool_stats.record("t", false, 1, "boom");
  if (std::string_view(how) == "file") worker->tool_stats.persist();
  std::fflush(stdout);
  std::_Exit(0);
}

// A process that records nothing itself (the desktop, whose turns run in the worker) still shows
// the worker's counts, whether the worker wrote the file or only its journal.
TEST(ToolStats, AViewFoldsInWhatAnotherProcessRecorded) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  uint64_t expected = 0;
  for (const char* how : {"file", "journal", "file"}) {
    auto r = testsupport::run_child_test("ToolStatsChild.RecordsAndLeaves",
                                         {{"QAV_TOOLSTATS_CHILD_DIR", dir.path().string()}, {"QAV_TOOLSTATS_CHILD_HOW", how}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
    expected += 2;
    ctx->tool_stats.refresh();
    auto s = ctx->tool_stats.lock()->stats["t"];
    EXPECT_EQ(s.total, expected) << how;
    EXPECT_EQ(s.fail, expected) << how;
  }
  // Nothing new: no write.
  const auto writes = ctx->tool_stats.writes();
  ctx->tool_stats.refresh();
  EXPECT_EQ(ctx->tool_stats.writes(), writes);
}

namespace {

using StatMap = std::unordered_map<std::string, state::toolstats::ToolStat>;

StatMap stats_on_disk(const qav_test::TempDir& dir) {
  return state::peek_json<StatMap>(dir.path() / "tool_stats.json").value_or(StatMap{});
}

size_t journal_bytes(const qav_test::TempDir& dir, const char* store) {
  return util::read_file(dir.path() / (std::string(store) + ".journal")).value_or("").size();
}

}  // namespace

// The writer of the test below: records from four threads, telling each record's number on
// the inherited descriptor once its call returned, while a fifth thread writes the file.
TEST(StoreJournalChild, RecordsAndAcknowledges) {
  const char* dir = std::getenv("QAV_JOURNAL_CHILD_DIR");
  const char* ack_fd = std::getenv("QAV_JOURNAL_CHILD_ACK_FD");
  if (!dir || !ack_fd) GTEST_SKIP() << "run as a child of StoreJournal.KilledWriterLosesNoAcknowledgedRecord";
  const int acks = std::atoi(ack_fd);
  auto ctx = state::Ctx::load_from(dir);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < 1500;) {
        audit::record(*ctx, "host", fmt::format("ack.{}", i), "x", Json::object(), true);
        const uint32_t n = static_cast<uint32_t>(i);
        (void)!::write(acks, &n, sizeof n);
      }
    });
  }
  threads.emplace_back([&] {
    for (;;) {
      audit::persist(*ctx);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (auto& t : threads) t.join();
  std::_Exit(0);
}

// A writer killed (-9) at any moment, while its threads record and its own writes fold the
// journal in: every record whose call had returned (and so could have been answered to someone)
// is found by the next load.
TEST(StoreJournal, KilledWriterLosesNoAcknowledgedRecord) {
  size_t acknowledged = 0, lost = 0;
  for (int round = 0; round < 25; ++round) {
    qav_test::TempDir dir;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);  // without close-on-exec: the writer inherits its end
    testsupport::BackgroundProcess writer(testsupport::child_test_argv("StoreJournalChild.RecordsAndAcknowledges"),
                                          {{"QAV_JOURNAL_CHILD_DIR", dir.path().string()},
                                           {"QAV_JOURNAL_CHILD_ACK_FD", std::to_string(acks[1])}});
    ASSERT_GT(writer.pid(), 0);
    const pid_t pid = writer.pid();
    ::close(acks[1]);
    // From the first acknowledgement on (a loaded machine may take a while to get there), at a
    // moment that differs from round to round.
    std::set<uint32_t> told;
    uint32_t n = 0;
    if (::read(acks[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) told.insert(n);
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 1500));
    ::kill(pid, SIGKILL);
    writer.wait();
    while (::read(acks[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) told.insert(n);
    ::close(acks[0]);
    auto ctx = state::Ctx::load_from(dir.path());
    std::set<std::string> kept;
    {
      auto log = ctx->audit.lock();
      for (const auto& e : log->entries) kept.insert(e.action);
    }
    for (uint32_t i : told) lost += !kept.contains(fmt::format("ack.{}", i));
    acknowledged += told.size();
  }
  EXPECT_GT(acknowledged, 0u);
  EXPECT_EQ(lost, 0u) << "of " << acknowledged;
}

// The merge of the test below, a process of its own: says it is ready on one inherited
// descriptor, waits for the word on another, then drops the folded lines from the journal.
TEST(StoreJournalChild, DropsTheFoldedFront) {
  const char* store = std::getenv("QAV_JOURNAL_CHILD_STORE");
  const char* folded = std::getenv("QAV_JOURNAL_CHILD_FOLDED");
  const char* ready = std::getenv("QAV_JOURNAL_CHILD_READY_FD");
  const char* go = std::getenv("QAV_JOURNAL_CHILD_GO_FD");
  if (!store || !folded || !ready || !go) GTEST_SKIP() << "run as a child of StoreJournal.AMergeKilledWhileDroppingKeepsTheLinesAppendedSince";
  ASSERT_EQ(::write(std::atoi(ready), "r", 1), 1);
  char c;
  ASSERT_EQ(::read(std::atoi(go), &c, 1), 1);
  state::Journal j(store);
  j.drop_front(std::stoull(folded));
}

// A merge killed while it drops the lines it folded from the journal's front, at each of the
// system calls that change the file: the lines appended after its read (acknowledged already)
// stay whole in the journal. strace ends the process as it enters the call.
TEST(StoreJournal, AMergeKilledWhileDroppingKeepsTheLinesAppendedSince) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  {
    // strace attaches to a process it did not start: root, or no ptrace restriction.
    std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
    int level = 0;
    if (scope >> level; level > 0 && ::geteuid() != 0) GTEST_SKIP() << "ptrace_scope forbids attaching";
  }
  std::string folded, rest;
  for (int i = 0; i < 1000; ++i) folded += fmt::format(R"({{"folded":{}}})", i) + "\n";
  for (int i = 0; i < 200; ++i) rest += fmt::format(R"({{"rest":{}}})", i) + "\n";
  size_t lost = 0, killed = 0;
  for (const char* call : {"ftruncate", "write", "pwrite64", "fallocate", "close"}) {
    for (int nth = 1; nth <= 2; ++nth) {
      qav_test::TempDir dir;
      const auto store = dir.path() / "x.json";
      {
        state::Journal j(store);
        ASSERT_TRUE(j.append(folded.substr(0, folded.size() - 1)));
        ASSERT_TRUE(j.append(rest.substr(0, rest.size() - 1)));
      }
      // Each pipe without close-on-exec: the merge inherits its ends.
      int ready[2], go[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      // Under AddressSanitizer, the leak check of a child that ends still traced cannot run.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string asan_options = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
      testsupport::BackgroundProcess merge(testsupport::child_test_argv("StoreJournalChild.DropsTheFoldedFront"),
                                           {{"ASAN_OPTIONS", asan_options},
                                            {"QAV_JOURNAL_CHILD_STORE", store.string()},
                                            {"QAV_JOURNAL_CHILD_FOLDED", std::to_string(folded.size())},
                                            {"QAV_JOURNAL_CHILD_READY_FD", std::to_string(ready[1])},
                                            {"QAV_JOURNAL_CHILD_GO_FD", std::to_string(go[0])}});
      ::close(ready[1]);
      ::close(go[0]);
      ASSERT_GT(merge.pid(), 0);
      const pid_t pid = merge.pid();
      // strace counts the calls from its attaching on: the program must be past its start.
      char c;
      ASSERT_EQ(::read(ready[0], &c, 1), 1) << merge.wait().err;
      ::close(ready[0]);
      const auto trace_log = dir.path() / "strace.log";
      const std::string cmd = fmt::format("strace -o {} -e trace={} -e inject={}:signal=KILL:when={} -p {} 2>/dev/null &",
                                          trace_log.string(), call, call, nth, pid);
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      // Waits for strace to have attached (the merge names its tracer), then a little for it to
      // start stopping the merge at system calls.
      const auto traced = [pid] {
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        for (std::string line; std::getline(status, line);)
          if (line.starts_with("TracerPid:")) return std::atoi(line.c_str() + 10) != 0;
        return false;
      };
      for (int i = 0; i < 3000 && !traced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(traced()) << "strace did not attach";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      ::close(go[1]);
      const auto r = merge.wait(std::chrono::minutes(1));
      ASSERT_FALSE(r.timed_out);
      killed += r.exit_code == 128 + SIGKILL;
      state::Journal j(store);
      const std::string text = j.read();
      std::set<std::string_view> kept;
      for (auto line : state::journal_lines(text)) kept.insert(line);
      for (auto line : state::journal_lines(rest)) lost += !kept.contains(line);
    }
  }
  EXPECT_GT(killed, 0u) << "no kill landed during a drop";
  EXPECT_EQ(lost, 0u);
}

// The process of the test below: records, then is killed before any deferred write.
TEST(StoreJournalChild, RecordsAndDies) {
  const char* at = std::getenv("QAV_JOURNAL_CHILD_DIR");
  if (!at) GTEST_SKIP() << "run as a child of StoreJournal.KilledProcessLosesNoRecords";
  auto ctx = state::Ctx::load_from(at);
  for (int i = 0; i < 5; ++i) audit::record(*ctx, "host", fmt::format("killed.{}", i), "x", Json::object(), true);
  for (int i = 0; i < 3; ++i) ctx->tool_stats.record("builtin.shell", i != 1, 7, "boom");
  ::raise(SIGKILL);
}

TEST(StoreJournal, KilledProcessLosesNoRecords) {
  qav_test::TempDir dir;
  const auto r = testsupport::run_child_test("StoreJournalChild.RecordsAndDies", {{"QAV_JOURNAL_CHILD_DIR", dir.path().string()}});
  ASSERT_EQ(r.exit_code, 128 + SIGKILL) << r.out << r.err;
  // The files were not written in time; the journals hold every record.
  EXPECT_TRUE(on_disk(dir).empty());
  EXPECT_GT(journal_bytes(dir, "audit.json"), 0u);
  EXPECT_GT(journal_bytes(dir, "tool_stats.json"), 0u);

  auto ctx = state::Ctx::load_from(dir.path());
  {
    auto log = ctx->audit.lock();
    ASSERT_EQ(log->entries.size(), 5u);
    EXPECT_EQ(log->entries.front().action, "killed.0");
    EXPECT_EQ(log->entries.back().action, "killed.4");
  }
  EXPECT_EQ(ctx->tool_stats.lock()->stats["builtin.shell"].total, 3u);
  EXPECT_EQ(ctx->tool_stats.lock()->stats["builtin.shell"].fail, 1u);

  // The next write folds them into the files and empties the journals, without doubling.
  audit::record(*ctx, "host", "after", "x", Json::object(), true);
  ctx->tool_stats.record("builtin.shell", true, 1, std::nullopt);
  ctx->flush_deferred();
  auto disk = on_disk(dir);
  ASSERT_EQ(disk.size(), 6u);
  EXPECT_EQ(disk.back().action, "after");
  EXPECT_EQ(stats_on_disk(dir)["builtin.shell"].total, 4u);
  EXPECT_EQ(journal_bytes(dir, "audit.json"), 0u);
  EXPECT_EQ(journal_bytes(dir, "tool_stats.json"), 0u);
  EXPECT_EQ(ctx->audit.lock()->entries.size(), 6u);
  EXPECT_EQ(ctx->tool_stats.lock()->stats["builtin.shell"].total, 4u);
}

// The other process of the test below, started anew (see AuditChild).
TEST(StoreJournalChild, WritesAndTakesInTheOthersRecords) {
  const char* at = std::getenv("QAV_JOURNAL_CHILD_DIR");
  if (!at) GTEST_SKIP() << "run as a child of StoreJournal.ProcessesMergeEachOthersJournaledRecords";
  const std::filesystem::path dir(at);
  auto other = state::Ctx::load_from(dir);
  audit::record(*other, "host", "b.only", "x", Json::object(), true);
  other->tool_stats.record("t", false, 1, "b");
  other->tool_stats.record("t", false, 1, "b");
  other->flush_deferred();  // its write takes in the other process's journaled records too
  auto disk = state::peek_json<std::vector<audit::AuditEntry>>(dir / "audit.json").value_or(std::vector<audit::AuditEntry>{});
  ASSERT_EQ(disk.size(), 2u) << "the write missed the other process's records";
  EXPECT_EQ(disk[0].action, "a.first");
  EXPECT_EQ(disk[1].action, "b.only");
  auto stats = state::peek_json<std::unordered_map<std::string, state::toolstats::ToolStat>>(dir / "tool_stats.json");
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["t"].total, 3u);
}

TEST(StoreJournal, ProcessesMergeEachOthersJournaledRecords) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  audit::record(*ctx, "host", "a.first", "x", Json::object(), true);  // journaled, not yet written
  ctx->tool_stats.record("t", true, 1, std::nullopt);
  {
    qav_test::ScopedEnv at("QAV_JOURNAL_CHILD_DIR", dir.path().string());
    auto r = testsupport::run_process({"/proc/self/exe", "--gtest_filter=StoreJournalChild.WritesAndTakesInTheOthersRecords"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  audit::record(*ctx, "host", "a.second", "x", Json::object(), true);
  ctx->tool_stats.record("t", true, 1, std::nullopt);
  ctx->flush_deferred();
  std::vector<std::string> actions;
  for (const auto& e : on_disk(dir)) actions.push_back(e.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"a.first", "b.only", "a.second"}));
  std::vector<std::string> mine;
  for (const auto& e : ctx->audit.get().entries) mine.push_back(e.action);
  EXPECT_EQ(mine, actions);
  EXPECT_EQ(stats_on_disk(dir)["t"].total, 4u);
  EXPECT_EQ(stats_on_disk(dir)["t"].fail, 2u);
  EXPECT_EQ(ctx->tool_stats.lock()->stats["t"].total, 4u);
}

TEST(StoreJournal, ManyRecordsWriteTheFilesABoundedNumberOfTimes) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kRecords = 400;
  for (int i = 0; i < kRecords; ++i) {
    audit::record(*ctx, "mcp-client", "tool.invoke", fmt::format("t{}", i), Json::object(), true);
    ctx->tool_stats.record("t", true, 1, std::nullopt);
  }
  ctx->flush_deferred();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // At most one write per interval while recording, and the final flush.
  const auto bound = static_cast<uint64_t>(elapsed / audit::Store::kWriteInterval) + 2;
  EXPECT_LE(ctx->audit.writes(), bound);
  EXPECT_LE(ctx->tool_stats.writes(), bound);
  EXPECT_EQ(on_disk(dir).size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(stats_on_disk(dir)["t"].total, static_cast<uint64_t>(kRecords));
  // Nothing deferred: another flush writes nothing.
  const auto writes = ctx->audit.writes();
  ctx->flush_deferred();
  EXPECT_EQ(ctx->audit.writes(), writes);
}

TEST(StoreJournal, UnreadableJournalLinesAreSkipped) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::append_file(dir.path() / "audit.json.journal",
                                "{\"id\":\"1\",\"ts\":\"t\",\"actor\":\"a\",\"action\":\"ok.1\",\"target\":\"x\",\"detail\":{},\"ok\":true}\n"
                                "{\"id\":\"2\",\"ts\n"
                                "[\n"
                                "{\"id\":\"3\",\"ts\":\"t\",\"actor\":\"a\",\"action\":\"ok.3\",\"target\":\"x\",\"detail\":null,\"ok\":false}"));
  auto ctx = state::Ctx::load_from(dir.path());
  std::vector<std::string> actions;
  for (const auto& e : ctx->audit.get().entries) actions.push_back(e.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"ok.1", "ok.3"}));
}

// A caller told its line was written keeps no copy of it: however many batches fail while a
// caller waits to hear about its own, it hears the truth.
TEST(StoreJournal, AppendToAJournalThatCannotBeWrittenNeverReportsSuccess) {
  qav_test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "s.json.journal");
  state::Journal j(dir.path() / "s.json");
  std::atomic<int> told_written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        if (j.append("{}")) ++told_written;
        if (i % 2) j.append_soon("{}");  // batches that fail without anyone waiting on them
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(told_written.load(), 0);
}

TEST(StoreJournal, RecordsTheJournalCannotTakeStillReachTheFile) {
  qav_test::TempDir dir;
  // A directory where the journal should be: no line can be written there.
  std::filesystem::create_directory(dir.path() / "audit.json.journal");
  auto ctx = state::Ctx::load_from(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) audit::record(*ctx, "host", fmt::format("nj{}.{}", t, i), "x", Json::object(), true);
    });
  for (auto& th : threads) th.join();
  ctx->flush_deferred();
  auto disk = on_disk(dir);
  EXPECT_EQ(disk.size(), 120u);
  std::set<std::string> ids;
  for (const auto& e : disk) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 120u);
  EXPECT_EQ(ctx->audit.lock()->entries.size(), 120u);
  // Written once, they are not written again.
  audit::record(*ctx, "host", "nj.last", "x", Json::object(), true);
  ctx->flush_deferred();
  EXPECT_EQ(on_disk(dir).size(), 121u);
  // A directory is no journal with records in it: with nothing deferred, a flush writes nothing.
  EXPECT_EQ(state::Journal(dir.path() / "audit.json").size(), 0u);
  const auto writes = ctx->audit.writes();
  ctx->flush_deferred();
  EXPECT_EQ(ctx->audit.writes(), writes);
}

TEST(StoreJournal, ThreadsRecordingAtOnceLeaveEveryLineWhole) {
  qav_test::TempDir dir;
  {
    auto ctx = state::Ctx::load_from(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          audit::record(*ctx, "host", fmt::format("w{}.{}", t, i), std::string(static_cast<size_t>(i % 7) * 100, 'p'),
                        Json::object(), true);
      });
    for (auto& th : threads) th.join();
    // Read before any write of the file folds it in: every line is there, whole and once. The
    // file's lock keeps a write of the file (which empties the journal and then counts itself)
    // from being half done while the two are read.
    std::string text;
    uint64_t writes = 0;
    {
      util::FileLock no_write(dir.path() / "audit.json");
      text = util::read_file(dir.path() / "audit.json.journal").value_or("");
      writes = ctx->audit.writes();
    }
    size_t bad = 0;
    auto lines = audit::read_journal(text, &bad);
    EXPECT_EQ(bad, 0u);
    std::set<std::string> actions;
    for (const auto& e : lines) actions.insert(e.action);
    EXPECT_EQ(actions.size(), lines.size());
    if (writes == 0) {
      EXPECT_EQ(lines.size(), 1200u);
    }
  }
  auto ctx = state::Ctx::load_from(dir.path());
  std::set<std::string> actions;
  {
    auto log = ctx->audit.lock();
    for (const auto& e : log->entries) actions.insert(e.action);
  }
  EXPECT_EQ(actions.size(), 1200u);
}

// Merges (read, then drop what was read) run while threads append: every line ends up either
// in what a merge took or in the journal, exactly once and whole, including the lines that
// waited for a merge to let go of the journal.
TEST(StoreJournal, AppendsDuringMergesAreNeitherLostNorDoubled) {
  qav_test::TempDir dir;
  state::Journal j(dir.path() / "x.json");
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::atomic<bool> done{false};
  std::string taken;
  std::thread merger([&] {
    while (!done.load()) {
      size_t size = 0;
      std::string text = j.read_tail(1 << 30, &size);
      taken += text;
      j.drop_front(text.size());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = fmt::format("{{\"t\":{},\"i\":{}}}", t, i);
        if (i % 10 == 0) EXPECT_TRUE(j.append(line));
        else j.append_soon(line);
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  merger.join();
  j.settle();
  const std::string all = taken + j.read();
  std::map<std::string, int> seen;
  for (auto line : state::journal_lines(all)) ++seen[std::string(line)];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [line, n] : seen) {
    ASSERT_EQ(n, 1) << line;
    ASSERT_TRUE(line.starts_with("{\"t\":") && line.ends_with("}")) << line;
  }
  EXPECT_TRUE(j.unwritten().empty());
}

TEST(Audit, JournalLineIsTheRecordsText) {
  const std::string bad_utf8 = "a\xff\xfe z";
  struct Case {
    std::string actor, action, target;
    Json detail;
    bool ok;
  } cases[] = {
      {"remote-1a2b", "http.request", "/api/status", Json{{"method", "GET"}}, true},
      {"host", "t.x", "quote \" back\\slash\n\ttab \x01", Json::array({1, "二", nullptr, 1.5}), false},
      {"本地用户", "tool.invoke", bad_utf8, Json{{"text", bad_utf8}, {"n", -3}, {"z", Json::object()}}, true},
      {"", "", "", Json(), false},
      {"a", "b", "c", Json("s"), true},
  };
  for (const auto& c : cases) {
    const audit::AuditEntry e{"0d9f3c1e-2b4a-4c5d-8e6f-7a8b9c0d1e2f", "2026-03-04 05:06:07", c.actor, c.action,
                              c.target, c.detail, c.ok};
    EXPECT_EQ(audit::journal_line(e.id, e.ts, e.actor, e.action, e.target, e.detail, e.ok), util::json::to_text(e))
        << c.target;
  }
}

// The other process of the test below: merges (drops what it read) twenty times.
TEST(StoreJournalChild, MergesTwentyTimes) {
  const char* store = std::getenv("QAV_JOURNAL_CHILD_STORE");
  if (!store) GTEST_SKIP() << "run as a child of StoreJournal.BusyWritesLeaveAnotherProcessItsMerges";
  state::Journal other(store);
  for (int i = 0; i < 20; ++i) other.drop_front(other.read().size());
}

TEST(StoreJournal, BusyWritesLeaveAnotherProcessItsMerges) {
  // The shared lock of a write is kept for the writes that follow: another process's merge must
  // still get the file while this one writes without a pause.
  qav_test::TempDir dir;
  state::Journal j(dir.path() / "x.json");
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&] {
      while (!done.load()) {
        j.append_soon(R"({"busy":true})");
        std::this_thread::sleep_for(std::chrono::microseconds(5));  // far closer than the lock is kept
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  testsupport::BackgroundProcess other(testsupport::child_test_argv("StoreJournalChild.MergesTwentyTimes"),
                                       {{"QAV_JOURNAL_CHILD_STORE", (dir.path() / "x.json").string()}});
  const auto r = other.wait(std::chrono::seconds(20));  // killed if it never gets the journal
  done = true;
  for (auto& w : writers) w.join();
  EXPECT_FALSE(r.timed_out) << "the other process's merges never got the journal";
  EXPECT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  j.settle();
  size_t bad = 0;
  const std::string text = j.read();
  for (auto line : state::journal_lines(text)) bad += line != R"({"busy":true})";
  EXPECT_EQ(bad, 0u);
}

// A lone line lets the journal's lock go as it is written, so that a process that records now
// and then keeps no thread to let it go later; lines in a row keep it a moment, never for good,
// and not at all once the process is about to end.
TEST(StoreJournal, ALoneLineLeavesTheJournalUnlocked) {
  qav_test::TempDir dir;
  state::Journal j(dir.path() / "s.json");
  const auto path = dir.path() / "s.json.journal";
  auto another_can_lock = [&] {
    // An open file of its own: its flock conflicts with the journal's.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const bool ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  ASSERT_TRUE(j.append("{\"n\":1}"));
  EXPECT_TRUE(another_can_lock());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(j.append("{\"n\":2}"));
  bool unlocked = false;
  for (int i = 0; i < 200 && !(unlocked = another_can_lock()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(unlocked);
  // Once told that the process is about to end, lines in a row let it go as each is written too.
  j.stop_lingering();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(j.append("{\"n\":3}"));
  EXPECT_TRUE(another_can_lock());
  EXPECT_EQ(state::journal_lines(j.read()).size(), 41u);
}
