// The turn loop's saves: each message goes to "sessions.json.journal", which every process folds
// in as it reads the store, and the end of the turn folds into the file. Two contexts over one
// data directory stand for the desktop and its worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "agent/session_append.hpp"
#include "agent/turn.hpp"
#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "state/journal.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using util::json::Json;

namespace {

struct TwoProcesses : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> worker = state::Ctx::load_from(dir.path());
  std::string sid;

  TwoProcesses() {
    auto s = session::Session::make("新对话");
    sid = s.id;
    worker->sessions.lock()->sessions.push_back(std::move(s));
    session::persist(*worker);
  }

  std::filesystem::path file() const { return dir.path() / "sessions.json"; }
  std::filesystem::path journal() const { return dir.path() / "sessions.json.journal"; }

  static std::vector<std::string> contents(const session::SessionStore& st, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : st.sessions)
      if (s.id == id)
        for (const auto& m : s.messages) out.push_back(m.content);
    return out;
  }
  std::vector<std::string> in_memory(state::Ctx& ctx) const { return contents(ctx.sessions.get(), sid); }
  std::vector<std::string> in_file() const {
    auto st = session::read_json(file());
    return st ? contents(*st, sid) : std::vector<std::string>{"unreadable"};
  }
  void say(state::Ctx& ctx, const std::string& text) {
    ASSERT_TRUE(agent::store_message(ctx, sid, ai::ChatMessage::assistant(text)));
  }
  // A session of `ctx`'s own beside the fixture's, saved and known to the worker; its id.
  std::string second_session(state::Ctx& ctx) {
    auto s = session::Session::make("其他");
    const std::string id = s.id;
    ctx.sessions.lock()->sessions.push_back(std::move(s));
    session::persist(ctx);
    session::merge_from_disk(*worker, true);
    return id;
  }
  // A turn of the worker begins: its question is added and saved, as a chat's first save does.
  void ask(std::optional<session::TurnSaves>& saves, const std::string& question) {
    {
      auto store = worker->sessions.lock();
      auto start = session::TurnStart::of(*store, sid);
      store->get_mut(sid)->messages.push_back(ai::ChatMessage::user(question));
      store->get_mut(sid)->touch();
      saves.emplace(*worker, sid, std::move(start));
    }
    ASSERT_TRUE(session::persist_appended(*worker, sid));
  }
  uintmax_t journal_size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(journal(), ec);
    return ec ? 0 : n;
  }
};

}  // namespace

TEST_F(TwoProcesses, TurnSavesReachTheOtherProcessAndTheFileAtTheEnd) {
  const auto before = util::file_stamp(file());
  say(*worker, "one");
  say(*worker, "two");
  // The file itself is not rewritten for each message; the journal holds them.
  EXPECT_EQ(util::file_stamp(file()), before);
  EXPECT_GT(journal_size(), 0u);

  // A process started now, and one that was running, both see them.
  EXPECT_EQ(in_memory(*state::Ctx::load_from(dir.path())), (std::vector<std::string>{"one", "two"}));
  auto desktop = state::Ctx::load_from(dir.path());
  say(*worker, "three");
  session::merge_from_disk(*desktop, true);
  EXPECT_EQ(in_memory(*desktop), (std::vector<std::string>{"one", "two", "three"}));

  // The end of the turn folds the journal into the file and cuts it.
  session::settle_journal(*worker);
  EXPECT_EQ(in_file(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(journal_size(), 0u);
  // Nothing doubles on either side afterwards.
  session::merge_from_disk(*desktop, true);
  session::merge_from_disk(*worker, true);
  EXPECT_EQ(in_memory(*desktop), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(in_memory(*worker), (std::vector<std::string>{"one", "two", "three"}));
}

// A turn refused after its first saves (a later save failed) is taken back: its lines leave the
// journal (blanked in place: the other process's line between them stays, and so does every
// byte offset), and the session is as before in memory, in the journal and in the file.
TEST_F(TwoProcesses, ARefusedTurnIsTakenBackFromMemoryAndTheJournal) {
  say(*worker, "before");
  session::settle_journal(*worker);
  auto desktop = state::Ctx::load_from(dir.path());
  const std::string other = second_session(*desktop);
  std::optional<session::TurnSaves> saves;
  ASSERT_NO_FATAL_FAILURE(ask(saves, "the question"));
  ASSERT_TRUE(agent::store_message(*desktop, other, ai::ChatMessage::assistant("the other's line")));
  say(*worker, "a tool's step");
  const auto size = journal_size();
  const auto stamp = util::file_stamp(journal());
  session::merge_from_disk(*desktop, true);
  EXPECT_EQ(in_memory(*desktop), (std::vector<std::string>{"before", "the question", "a tool's step"}));

  saves->take_back();
  EXPECT_EQ(in_memory(*worker), std::vector<std::string>{"before"});
  EXPECT_EQ(journal_size(), size);  // no byte moved
  EXPECT_NE(util::file_stamp(journal()), stamp);
  const std::string text = util::read_file(journal()).value_or("");
  EXPECT_EQ(text.find("the question"), std::string::npos);
  EXPECT_NE(text.find("the other's line"), std::string::npos);
  // The other process, and one started now, no longer see the turn; the other's line is kept.
  session::merge_from_disk(*desktop, true);
  EXPECT_EQ(in_memory(*desktop), std::vector<std::string>{"before"});
  EXPECT_EQ(in_memory(*state::Ctx::load_from(dir.path())), std::vector<std::string>{"before"});
  // Nothing of it comes back with the next saves of either process, and a retry is stored once.
  session::persist(*desktop);
  session::persist(*worker);
  EXPECT_EQ(in_file(), std::vector<std::string>{"before"});
  EXPECT_EQ(contents(*session::read_json(file()), other), std::vector<std::string>{"the other's line"});
  saves.reset();
  say(*worker, "the question");
  session::settle_journal(*worker);
  session::merge_from_disk(*desktop, true);
  EXPECT_EQ(in_file(), (std::vector<std::string>{"before", "the question"}));
  EXPECT_EQ(in_memory(*desktop), (std::vector<std::string>{"before", "the question"}));
}

// The turn's lines were folded into the file by another process's save before the refusal: the
// session put back is saved whole over the file's copy.
TEST_F(TwoProcesses, ARefusedTurnAlreadyInTheFileIsSavedBackOverIt) {
  say(*worker, "before");
  session::settle_journal(*worker);
  auto desktop = state::Ctx::load_from(dir.path());
  std::optional<session::TurnSaves> saves;
  ASSERT_NO_FATAL_FAILURE(ask(saves, "the question"));
  say(*worker, "a tool's step");
  second_session(*desktop);  // a whole save of the other process: the journal goes into the file
  EXPECT_EQ(in_file(), (std::vector<std::string>{"before", "the question", "a tool's step"}));
  EXPECT_EQ(journal_size(), 0u);

  saves->take_back();
  EXPECT_EQ(in_memory(*worker), std::vector<std::string>{"before"});
  EXPECT_EQ(in_file(), std::vector<std::string>{"before"});
  session::merge_from_disk(*desktop, true);
  EXPECT_EQ(in_memory(*desktop), std::vector<std::string>{"before"});
  session::persist(*desktop);
  EXPECT_EQ(in_file(), std::vector<std::string>{"before"});
}

TEST_F(TwoProcesses, WhatAKilledWriterJournalledIsKeptByTheNextSaveOfAnyProcess) {
  say(*worker, "one");
  say(*worker, "two");
  // The writer goes without folding (as a killed process would): its context is simply dropped.
  worker.reset();

  auto desktop = state::Ctx::load_from(dir.path());
  EXPECT_EQ(in_memory(*desktop), (std::vector<std::string>{"one", "two"}));
  desktop->sessions.lock()->sessions.push_back(session::Session::make("其他"));
  session::persist(*desktop);
  EXPECT_EQ(in_file(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(journal_size(), 0u);
  EXPECT_EQ(in_memory(*state::Ctx::load_from(dir.path())), (std::vector<std::string>{"one", "two"}));
}

TEST_F(TwoProcesses, ChangesOfBothProcessesToOneSessionDuringATurnAreAllKept) {
  auto desktop = state::Ctx::load_from(dir.path());
  say(*worker, "turn 1");
  // The other process adds a message of its own (a job's report, say) and saves the whole store,
  // which folds the journal in.
  session::merge_from_disk(*desktop, true);
  say(*desktop, "report");
  session::persist(*desktop);
  EXPECT_EQ(in_file(), (std::vector<std::string>{"turn 1", "report"}));
  say(*worker, "turn 2");
  // Meanwhile the other process's view follows.
  session::merge_from_disk(*desktop, true);
  EXPECT_EQ(in_memory(*desktop), (std::vector<std::string>{"turn 1", "report", "turn 2"}));

  session::settle_journal(*worker);
  const std::vector<std::string> all{"turn 1", "report", "turn 2"};
  EXPECT_EQ(in_file(), all);
  EXPECT_EQ(in_memory(*worker), all);
  session::merge_from_disk(*desktop, true);
  EXPECT_EQ(in_memory(*desktop), all);
}

TEST_F(TwoProcesses, TheOtherProcesssLinesBetweenOwnOnesAreFoldedAtTheEnd) {
  // Each process journals to a session of its own, in turns; whichever ends its turn folds all.
  auto desktop = state::Ctx::load_from(dir.path());
  const std::string oid = second_session(*desktop);
  auto seen_is_current = [&](state::Ctx& ctx) {
    return *ctx.sessions_journal_seen.lock() == util::file_stamp(journal());
  };
  say(*worker, "w1");
  say(*worker, "w2");
  // Lines of its own only: the end of the turn need not read the store back.
  EXPECT_TRUE(seen_is_current(*worker));
  ASSERT_TRUE(agent::store_message(*desktop, oid, ai::ChatMessage::assistant("d1")));
  EXPECT_FALSE(seen_is_current(*worker));
  say(*worker, "w3");
  EXPECT_FALSE(seen_is_current(*worker));
  session::settle_journal(*worker);
  EXPECT_EQ(journal_size(), 0u);
  auto st = session::read_json(file());
  ASSERT_TRUE(st);
  EXPECT_EQ(contents(*st, sid), (std::vector<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(contents(*st, oid), (std::vector<std::string>{"d1"}));
}

TEST_F(TwoProcesses, AJournalCutSinceThisProcessLookedIsReadAgainDespiteItsOwnLine) {
  // The other process's save wrote the file before this one read it and cut the journal after;
  // then the journal grew back to the length this process saw (blank lines count for nothing).
  auto desktop = state::Ctx::load_from(dir.path());
  const std::string oid = second_session(*desktop);
  say(*worker, "x1" + std::string(200, '.'));
  // Its save: the file first, then the cut, which this process's read falls in between.
  const std::string folded = util::read_file(journal()).value_or("");
  session::settle_journal(*worker);
  std::ofstream(journal(), std::ios::app) << folded;
  const auto cut = journal_size();
  session::merge_from_disk(*desktop, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's tick
  worker->sessions_journal.drop_front(cut);
  say(*worker, "x2");
  ASSERT_LT(journal_size(), cut);
  std::ofstream(journal(), std::ios::app) << std::string(cut - journal_size(), '\n');
  ASSERT_EQ(journal_size(), cut);
  ASSERT_TRUE(agent::store_message(*desktop, oid, ai::ChatMessage::assistant("d1")));
  session::settle_journal(*desktop);
  auto st = session::read_json(file());
  ASSERT_TRUE(st);
  EXPECT_EQ(contents(*st, sid), (std::vector<std::string>{"x1" + std::string(200, '.'), "x2"}));
  EXPECT_EQ(contents(*st, oid), (std::vector<std::string>{"d1"}));
}

TEST_F(TwoProcesses, ALineFoldedBeforeAKillCutItsJournalIsNotAddedTwice) {
  say(*worker, "one");
  say(*worker, "two");
  const auto lines = util::read_file(journal());
  ASSERT_TRUE(lines);
  session::settle_journal(*worker);
  // A save killed between replacing the file and cutting the journal leaves both.
  {
    std::ofstream out(journal(), std::ios::binary | std::ios::trunc);
    out << *lines;
  }
  auto desktop = state::Ctx::load_from(dir.path());
  EXPECT_EQ(in_memory(*desktop), (std::vector<std::string>{"one", "two"}));
  say(*desktop, "three");
  session::persist(*desktop);
  EXPECT_EQ(in_file(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(TwoProcesses, ATurnSaveThatCannotBeJournalledIsAWholeSave) {
  // A session the file has never held is written whole; so is every save while the journal
  // cannot be written (a folder in its place).
  auto fresh = session::Session::make("新的");
  const std::string other = fresh.id;
  worker->sessions.lock()->sessions.push_back(std::move(fresh));
  ASSERT_TRUE(agent::store_message(*worker, other, ai::ChatMessage::user("first")));
  auto disk = session::read_json(file());
  ASSERT_TRUE(disk);
  EXPECT_EQ(contents(*disk, other), (std::vector<std::string>{"first"}));

  std::filesystem::create_directory(journal());
  auto blocked = state::Ctx::load_from(dir.path());
  ASSERT_TRUE(agent::store_message(*blocked, sid, ai::ChatMessage::assistant("kept")));
  EXPECT_EQ(in_file(), (std::vector<std::string>{"kept"}));
}

TEST(TurnJournal, ATurnIsVisibleRoundByRoundAndLeavesTheFileWhole) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto front_end = ctx->events.subscribe_all([](const std::string&, const Json&) {});
  fakes::FakeProvider fake;
  fake.start();
  auto s = session::Session::make("新对话");
  const std::string sid = s.id;
  ctx->sessions.lock()->sessions.push_back(std::move(s));
  session::persist(*ctx);
  ctx->config.lock()->tool_approval = "allow_all";
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
  // Another process reading while the turn runs (at each tool call) sees what the turn stored
  // so far.
  std::vector<size_t> seen;
  auto other = state::Ctx::load_from(dir.path());
  ctx->tools.lock()->push_back(registry::ToolDef{"builtin.look", "look", "Looks.", Json::object(),
                                                 registry::kind::Builtin{"compact_history"}, "system", "t", true});
  registry::set_builtin_handler(*ctx, "compact_history",
                                [&](state::Ctx&, const Json&, const std::string&, const std::optional<std::string>&,
                                    std::stop_token) -> Result<Json> {
                                  session::merge_from_disk(*other, true);
                                  for (const auto& x : other->sessions.get().sessions)
                                    if (x.id == sid) seen.push_back(x.messages.size());
                                  return Json("ok");
                                });
  for (int i = 1; i <= 3; ++i) fake.push(fakes::FakeReply::with_tool("look", Json{{"i", i}}, "Step."));
  fake.push(fakes::FakeReply::with_text("Done."));

  auto out = agent::run_turn(ctx, sid, "go", {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2, 3}));

  auto disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(disk);
  const session::Session* stored = nullptr;
  for (const auto& x : disk->sessions)
    if (x.id == sid) stored = &x;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.size(), 5u);
  EXPECT_EQ(stored->title, "go");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "sessions.json.journal", ec), 0u);
}
