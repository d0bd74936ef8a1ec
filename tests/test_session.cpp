#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

using session::Session;
using session::SessionStore;

namespace {

Session make(const std::string& id, const std::string& updated, const std::string& title = "t") {
  Session s;
  s.id = id;
  s.title = title;
  s.created = s.updated = updated;
  return s;
}

// Runs `fn` in a child process and waits for it; the child's exit status is returned.
template <class F>
int in_child(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(Session, NewTitlesPreviewAndLookup) {
  EXPECT_EQ(Session::make("   ").title, "新对话");
  EXPECT_EQ(Session::make("  工作 ").title, "工作");
  EXPECT_EQ(Session::make("x").id.size(), 32u);
  Session s = make("a", "t");
  s.messages = {{"user", std::string(100 * 3, 'x')}, {"assistant", "行一\n行二\r三"}, {"system", "sys"}};
  EXPECT_EQ(s.preview(), "行一 行二\r三");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "字";
  s.messages = {{"user", hundred}};
  EXPECT_EQ(util::char_count(s.preview()), 40u);
  SessionStore st;
  st.sessions = {make("a", "t"), make("b", "t")};
  st.active = "gone";
  EXPECT_EQ(st.active_mut()->id, "a");
  Session& c = st.get_or_create_mut(" c ");
  EXPECT_EQ(c.id, " c ");
  EXPECT_EQ(c.title, "新对话");
  EXPECT_EQ(st.sessions.back().id, " c ");
  EXPECT_EQ(st.active, "gone");
}

TEST(Session, LoadFallsBackToTheLegacyHistory) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::write_atomic(dir.path() / "chats.json", R"([{"role":"user","content":"old"}])"));
  ASSERT_TRUE(util::write_atomic(dir.path() / "sessions.json", R"({"sessions":[],"active":""})"));
  SessionStore st = SessionStore::load(dir.path());
  ASSERT_EQ(st.sessions.size(), 1u);
  EXPECT_EQ(st.sessions[0].title, "默认对话");
  ASSERT_EQ(st.sessions[0].messages.size(), 1u);
  EXPECT_EQ(st.active, st.sessions[0].id);
  // A store whose active id names nobody is repaired to the first session.
  ASSERT_TRUE(util::write_atomic(dir.path() / "sessions.json",
                                 R"({"sessions":[{"id":"a","title":"t","created":"c","updated":"u"}],"active":"zz"})"));
  EXPECT_EQ(SessionStore::load(dir.path()).active, "a");
}

TEST(Session, BrokenStoreIsKeptAsideAndNeverOverwritten) {
  qav_test::TempDir dir;
  const std::string broken = R"({"sessions":[{"id":"a","title":"t","created":"c"}]})";  // no "updated"
  ASSERT_TRUE(util::write_atomic(dir.path() / "sessions.json", broken));
  auto ctx = state::Ctx::load_from(dir.path());
  session::persist(*ctx);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("sessions.json.corrupt-")) kept = util::read_file(e.path()) == broken;
  EXPECT_TRUE(kept);
}

TEST(Session, MergeRules) {
  SessionStore mem;
  mem.sessions = {make("a", "2024-01-01 10:00:00", "mine"), make("b", "2024-01-01 10:00:00", "mine")};
  mem.active = "b";
  SessionStore file;
  file.sessions = {make("b", "2024-01-01 10:00:00", "theirs"), make("a", "2024-01-01 10:00:05", "theirs"),
                   make("c", "2024-01-01 09:00:00", "theirs")};
  session::merge_into(mem, file);
  ASSERT_EQ(mem.sessions.size(), 3u);
  EXPECT_EQ(mem.sessions[0].title, "theirs");  // later on disk wins
  EXPECT_EQ(mem.sessions[1].title, "mine");    // same second: memory keeps its own
  EXPECT_EQ(mem.sessions[2].id, "c");
  EXPECT_EQ(mem.active, "b");
  // A deletion on either side sticks; the store never ends up empty.
  SessionStore gone;
  gone.deleted = {"a", "b", "c"};
  session::merge_into(mem, gone);
  ASSERT_EQ(mem.sessions.size(), 1u);
  EXPECT_EQ(mem.sessions[0].title, "新对话");
  SessionStore again;
  again.sessions = {make("a", "2030-01-01 00:00:00")};
  session::merge_into(mem, again);
  EXPECT_EQ(mem.sessions.size(), 1u);
}

TEST(Session, TwoProcessesKeepEveryChangeAndNoDeletedSessionComesBack) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  const std::string first = ctx->sessions.get().sessions[0].id;
  ctx->sessions.lock()->sessions.push_back(make("doomed", "2024-01-01 00:00:00"));
  session::persist(*ctx);

  // Another process, started now, adds a session, changes the first one and deletes "doomed".
  EXPECT_EQ(in_child([&] {
              auto other = state::Ctx::load_from(dir.path());
              {
                auto st = other->sessions.lock();
                st->sessions.push_back(make("theirs", "2024-01-01 00:00:00"));
                st->get_mut(first)->messages.push_back({"user", "from the worker"});
                st->get_mut(first)->updated = "2099-01-01 00:00:00";
                st->remove("doomed");
              }
              session::persist(*other);
            }),
            0);

  // This process, which still holds "doomed" and an older first session, adds its own and saves.
  ctx->sessions.lock()->sessions.push_back(make("mine", "2024-01-01 00:00:00"));
  session::persist(*ctx);

  auto disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(disk);
  std::vector<std::string> ids;
  for (const auto& s : disk->sessions) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{first, "mine", "theirs"}));  // memory order, then new ones
  ASSERT_EQ(disk->sessions[0].messages.size(), 1u);
  EXPECT_EQ(disk->sessions[0].messages[0].content, "from the worker");
  // The reader that merges sees the same.
  session::merge_from_disk(*ctx, true);
  EXPECT_EQ(ctx->sessions.get().sessions.size(), 3u);
}

TEST(Session, ManyConcurrentWritersLoseNothing) {
  qav_test::TempDir dir;
  { auto ctx = state::Ctx::load_from(dir.path()); session::persist(*ctx); }
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto ctx = state::Ctx::load_from(dir.path());
      for (int i = 0; i < 10; ++i) {
        ctx->sessions.lock()->sessions.push_back(make(fmt::format("p{}-{}", k, i), "2024-01-01 00:00:00"));
        session::persist(*ctx);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  auto disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->sessions.size(), 41u);
}
