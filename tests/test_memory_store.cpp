// Memories and skills: the operations, the caps, the late write and several processes sharing
// the files, against the real stores of a temporary data directory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "memory/memory.hpp"
#include "memory/store.hpp"
#include "state/ctx.hpp"
#include "state/store_io.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

struct Memories : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());

  std::vector<memory::Memory> mems_on_disk() {
    return state::peek_json<std::vector<memory::Memory>>(dir.path() / "memories.json").value_or(std::vector<memory::Memory>{});
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& m : ctx->memories.get()) out.push_back(m.id);
    return out;
  }
  void add(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(memory::add_memory(ctx->memory_store, "m" + std::to_string(i), "raw", "user"));
  }
};

}  // namespace

TEST_F(Memories, AddTrimsRefusesBlankAndKeepsTheNewest500) {
  auto m = memory::add_memory(ctx->memory_store, "  word \n", " Kind ", " ai ");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "1");
  EXPECT_EQ(m->content, "word");
  EXPECT_EQ(m->kind, " Kind ");
  EXPECT_EQ(m->source, " ai ");
  for (const char* blank : {"", " ", "\u3000\t\n"}) {
    auto r = memory::add_memory(ctx->memory_store, blank, "raw", "ai");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), memory::kEmptyMemory);
  }
  EXPECT_EQ(ctx->memories.get().size(), 1u);

  add(500);
  auto list = ctx->memories.get();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, "2");  // the oldest went
  EXPECT_EQ(list.back().id, "501");
  EXPECT_EQ(list.back().content, "m499");
}

TEST_F(Memories, SkillsReplaceByAsciiCaseFoldedNameAndKeepTheNewest200) {
  for (const char* n : {"a", "deploy", "b", "Ünïcode"}) memory::add_skill(ctx->memory_store, n, "s", "user");
  auto s = memory::add_skill(ctx->memory_store, "  Deploy ", " how ", "ai-self");
  EXPECT_EQ(s.id, "5");  // counted before the replaced one went
  EXPECT_EQ(s.name, "Deploy");
  EXPECT_EQ(s.summary, "how");
  memory::add_skill(ctx->memory_store, "üNÏCODE", "other", "u");  // non-ASCII case differs: another skill
  std::vector<std::string> names;
  for (const auto& k : ctx->skills.get()) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "Ünïcode", "Deploy", "üNÏCODE"}));
  for (int i = 0; i < 200; ++i) memory::add_skill(ctx->memory_store, "k" + std::to_string(i), "s", "u");
  auto list = ctx->skills.get();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().name, "k0");
}

TEST_F(Memories, DeleteAndCompressWriteAtOnce) {
  add(3);
  EXPECT_EQ(memory::delete_memories(ctx->memory_store, {"2", "9"}), 1u);
  EXPECT_EQ(mems_on_disk().size(), 2u);  // no waiting: written before the call returned
  EXPECT_EQ(memory::delete_memories(ctx->memory_store, {" 1"}), 0u);  // ids match exactly
  add(3);  // ids 4, 5, 6
  EXPECT_EQ(ids(), (std::vector<std::string>{"1", "3", "4", "5", "6"}));
  EXPECT_EQ(memory::compress_memories(ctx->memory_store, {"4", "6", "x"}, "  gist  "), 2u);
  auto disk = mems_on_disk();
  ASSERT_EQ(disk.size(), 4u);
  EXPECT_EQ(disk.back().id, "6");  // the largest id came back
  EXPECT_EQ(disk.back().kind, "summary");
  EXPECT_EQ(disk.back().content, "gist");
  EXPECT_EQ(disk.back().source, "autopilot");
  EXPECT_EQ(memory::compress_memories(ctx->memory_store, {}, "none matched"), 0u);
  EXPECT_EQ(mems_on_disk().size(), 5u);

  auto sk = memory::add_skill(ctx->memory_store, "s", "x", "u");
  EXPECT_EQ(memory::delete_skills(ctx->memory_store, {sk.id}), 1u);
  EXPECT_EQ(util::read_file(dir.path() / "skills.json").value_or(""), "[]");
}

TEST_F(Memories, AdditionsAreWrittenLateTogetherAndFlushedWhenTheStoreEnds) {
  const auto before = state::file_stamp(dir.path() / "memories.json");
  add(5);
  memory::add_skill(ctx->memory_store, "sk", "x", "u");
  // Not written in the caller's thread.
  EXPECT_EQ(state::file_stamp(dir.path() / "memories.json"), before);
  EXPECT_TRUE(mems_on_disk().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(mems_on_disk().size(), 5u);
  EXPECT_NE(util::read_file(dir.path() / "skills.json").value_or("").find("\"sk\""), std::string::npos);
  auto* store = &ctx->memory_store;
  EXPECT_FALSE(store->write_pending());

  // An addition still pending when the process ends reaches the disk.
  ASSERT_TRUE(memory::add_memory(ctx->memory_store, "last words", "raw", "user"));
  EXPECT_TRUE(store->write_pending());
  ctx.reset();
  auto disk = mems_on_disk();
  ASSERT_EQ(disk.size(), 6u);
  EXPECT_EQ(disk.back().content, "last words");
}

TEST_F(Memories, UnreadableFileLoadsEmptyAndIsRewritten) {
  ctx.reset();
  for (const char* text : {R"([{"id":"1","ts":"t","kind":"raw","content":"c"}])",
                           R"([{"id":1,"ts":"t","kind":"raw","content":"c","source":"u"}])"}) {
    ASSERT_TRUE(util::write_atomic(dir.path() / "memories.json", text));
    ASSERT_TRUE(util::write_atomic(dir.path() / "skills.json",
                                   R"([{"id":"x","ts":"t","name":"n","summary":"s","source":"u","more":0},)"
                                   R"({"id":"","ts":"t","name":"m","summary":"s","source":"u"}])"));
    auto fresh = state::Ctx::load_from(dir.path());
    EXPECT_TRUE(fresh->memories.get().empty());
    EXPECT_EQ(util::read_file(dir.path() / "memories.json").value_or(""), "[]");
    ASSERT_EQ(fresh->skills.get().size(), 2u);
    EXPECT_EQ(fresh->skills.get()[1].id, "2");  // renumbered in file order
  }
}

constexpr int kMemoryKidEach = 15;

// One of the other processes of the test below.
TEST(MemoriesChild, AddsItsOwn) {
  const char* dir = std::getenv("QAV_MEMORY_CHILD_DIR");
  const char* kid = std::getenv("QAV_MEMORY_CHILD_K");
  if (!dir || !kid) GTEST_SKIP() << "run as a child of Memories.ProcessesAddingAtOnceLoseNothingAndDeletionsStick";
  const std::string k = kid;
  auto mine = state::Ctx::load_from(dir);
  for (int i = 0; i < kMemoryKidEach; ++i) {
    ASSERT_TRUE(memory::add_memory(mine->memory_store, "p" + k + "-" + std::to_string(i), "raw", "user"));
    if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  memory::add_skill(mine->memory_store, "shared", "from " + k, "u");
  // The store ends with the test: what is pending is written.
}

TEST_F(Memories, ProcessesAddingAtOnceLoseNothingAndDeletionsStick) {
  add(2);  // m0, m1
  ctx->memory_store.persist();
  constexpr int kKids = 3, kEach = kMemoryKidEach;
  std::vector<std::unique_ptr<testsupport::BackgroundProcess>> kids;
  for (int k = 0; k < kKids; ++k)
    kids.push_back(std::make_unique<testsupport::BackgroundProcess>(
        testsupport::child_test_argv("MemoriesChild.AddsItsOwn"),
        testsupport::EnvVars{{"QAV_MEMORY_CHILD_DIR", dir.path().string()}, {"QAV_MEMORY_CHILD_K", std::to_string(k)}}));
  // Meanwhile (once they run) this process removes one of the old memories and adds its own.
  for (auto& kid : kids)
    for (int i = 0; i < 1000 && kid->output_so_far().find("[ RUN") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(memory::delete_memories(ctx->memory_store, {"1"}), 1u);
  ASSERT_TRUE(memory::add_memory(ctx->memory_store, "parent", "raw", "user"));
  for (auto& kid : kids) {
    const auto r = kid->wait(std::chrono::seconds(60));
    EXPECT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  }
  ctx->memory_store.persist();

  std::multiset<std::string> contents;
  std::set<std::string> seen_ids;
  for (const auto& m : mems_on_disk()) {
    contents.insert(m.content);
    EXPECT_TRUE(seen_ids.insert(m.id).second) << "duplicate id " << m.id;
  }
  std::multiset<std::string> expected = {"m1", "parent"};
  for (int k = 0; k < kKids; ++k)
    for (int i = 0; i < kEach; ++i) expected.insert("p" + std::to_string(k) + "-" + std::to_string(i));
  EXPECT_EQ(contents, expected);
  // One skill per name survives, whichever process wrote last.
  auto skills = state::peek_json<std::vector<memory::Skill>>(dir.path() / "skills.json");
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->size(), 1u);
}

TEST_F(Memories, RefreshFollowsAnotherProcessWithoutLosingItsOwnUnwrittenChanges) {
  add(3);  // m0 m1 m2
  ctx->memory_store.persist();
  memory::add_skill(ctx->memory_store, "kept", "s", "u");
  ctx->memory_store.persist();
  {
    // Another process removes m1, adds one memory and one skill.
    auto other = state::Ctx::load_from(dir.path());
    std::string m1_id;
    for (const auto& m : other->memories.get())
      if (m.content == "m1") m1_id = m.id;
    EXPECT_EQ(memory::delete_memories(other->memory_store, {m1_id}), 1u);
    ASSERT_TRUE(memory::add_memory(other->memory_store, "theirs", "raw", "ai"));
    memory::add_skill(other->memory_store, "learnt", "s", "ai");
  }
  // Not yet written here: this process's own addition survives the refresh and the next write.
  ASSERT_TRUE(memory::add_memory(ctx->memory_store, "mine", "raw", "user"));
  ctx->memory_store.refresh();
  std::vector<std::string> contents;
  std::set<std::string> seen_ids;
  for (const auto& m : ctx->memories.get()) {
    contents.push_back(m.content);
    EXPECT_TRUE(seen_ids.insert(m.id).second) << "duplicate id " << m.id;
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"m0", "m2", "mine", "theirs"}));
  EXPECT_EQ(ctx->skills.get().size(), 2u);
  ctx->memory_store.refresh();  // unchanged file: nothing moves
  EXPECT_EQ(ctx->memories.get().size(), 4u);
  ctx->memory_store.flush();
  std::multiset<std::string> on_disk;
  for (const auto& m : mems_on_disk()) on_disk.insert(m.content);
  EXPECT_EQ(on_disk, (std::multiset<std::string>{"m0", "m2", "mine", "theirs"}));
}
