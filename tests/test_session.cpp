#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

using session::Session;
using namespace std::chrono_literals;
using session::SessionStore;

namespace {

Session make_session(const std::string& id, const std::string& updated, const std::string& title = "t") {
  Session s;
  s.id = id;
  s.title = title;
  s.created = s.updated = updated;
  return s;
}

// The data directory a child test of this file works on, from its environment.
const char* child_dir() { return std::getenv("QAV_SESSION_CHILD_DIR"); }

// Runs the child test `name` on `dir` (see testsupport::child_test_argv) and tells how it went.
testing::AssertionResult child_ran(const std::string& name, const std::filesystem::path& dir,
                                   testsupport::EnvVars env = {}) {
  env.emplace_back("QAV_SESSION_CHILD_DIR", dir.string());
  const auto r = testsupport::run_child_test(name, env);
  if (testsupport::child_test_passed(r)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << name << " failed:\n" << r.out << r.err;
}

}  // namespace

// Other processes of the tests below, each started anew by its test.
TEST(SessionChild, ChangesTheFirstAndDeletesDoomed) {
  if (!child_dir()) GTEST_SKIP() << "run as a child of Session.TwoProcessesKeepEveryChangeAndNoDeletedSessionComesBack";
  auto other = state::Ctx::load_from(child_dir());
  {
    auto st = other->sessions.lock();
    const std::string first = st->sessions.at(0).id;
    st->sessions.push_back(make_session("theirs", "2024-01-01 00:00:00"));
    st->get_mut(first)->messages.push_back({"user", "from the worker"});
    st->get_mut(first)->updated = "2099-01-01 00:00:00";
    st->remove("doomed");
  }
  session::persist(*other);
}

TEST(SessionChild, AddsTenSessions) {
  const char* k = std::getenv("QAV_SESSION_CHILD_K");
  if (!child_dir() || !k) GTEST_SKIP() << "run as a child of Session.ManyConcurrentWritersLoseNothing";
  auto ctx = state::Ctx::load_from(child_dir());
  for (int i = 0; i < 10; ++i) {
    ctx->sessions.lock()->sessions.push_back(make_session(fmt::format("p{}-{}", k, i), "2024-01-01 00:00:00"));
    session::persist(*ctx);
  }
}

TEST(SessionChild, AddsAMessageToTheThird) {
  if (!child_dir()) GTEST_SKIP() << "run as a child of Session.EverySaveWritesTheStoreAsItIsInMemory";
  auto other = state::Ctx::load_from(child_dir());
  other->sessions.lock()->sessions.at(2).messages.push_back(ai::ChatMessage::user("theirs"));
  other->sessions.lock()->sessions.at(2).touch();
  session::persist(*other);
}

TEST(Session, NewTitlesPreviewAndLookup) {
  EXPECT_EQ(Session::make("   ").title, "新对话");
  EXPECT_EQ(Session::make("  工作 ").title, "工作");
  EXPECT_EQ(Session::make("x").id.size(), 32u);
  Session s = make_session("a", "t");
  s.messages = {{"user", std::string(100 * 3, 'x')}, {"assistant", "行一\n行二\r三"}, {"system", "sys"}};
  EXPECT_EQ(s.preview(), "行一 行二\r三");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "字";
  s.messages = {{"user", hundred}};
  EXPECT_EQ(util::char_count(s.preview()), 40u);
  SessionStore st;
  st.sessions = {make_session("a", "t"), make_session("b", "t")};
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
  auto kept = [&](const std::string& bytes) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("sessions.json.corrupt-") && util::read_file(e.path()) == bytes)
        return true;
    return false;
  };
  EXPECT_TRUE(kept(broken));
  // A file that breaks later, seen first by a reader's merge, is still set aside by the next save.
  const std::string later = R"({"sessions":[{"id":"b","title":"t"}]})";
  ASSERT_TRUE(util::write_atomic(dir.path() / "sessions.json", later));
  session::merge_from_disk(*ctx, true);
  session::persist(*ctx);
  EXPECT_TRUE(kept(later));
}

TEST(SessionChild, WritesToTheDefaultSession) {
  if (!child_dir()) GTEST_SKIP() << "run as a child of Session.OneDefaultSessionWhicheverProcessMakesIt";
  auto ctx = state::Ctx::load_from(child_dir());
  {
    auto st = ctx->sessions.lock();
    Session* s = st->active_mut();
    s->messages.push_back(ai::ChatMessage::user("from the other process"));
    s->touch();
  }
  session::persist(*ctx);
}

// Two processes start on a data directory without a store (the desktop and its worker) and each
// makes the default session, with the legacy history, before either saves. Whichever writes
// first, there is one default session, holding the history once and what each added.
TEST(Session, OneDefaultSessionWhicheverProcessMakesIt) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::write_atomic(dir.path() / "chats.json", R"([{"role":"user","content":"old"}])"));
  auto here = state::Ctx::load_from(dir.path());
  ASSERT_TRUE(child_ran("SessionChild.WritesToTheDefaultSession", dir.path()));
  session::merge_from_disk(*here, true);
  {
    auto st = here->sessions.lock();
    ASSERT_EQ(st->sessions.size(), 1u);
    Session* s = st->active_mut();
    s->messages.push_back(ai::ChatMessage::user("from here"));
    s->touch();
  }
  session::persist(*here);
  auto file = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->sessions.size(), 1u);
  EXPECT_EQ(file->sessions[0].title, "默认对话");
  std::vector<std::string> said;
  for (const auto& m : file->sessions[0].messages) said.push_back(m.content);
  EXPECT_EQ(said, (std::vector<std::string>{"old", "from the other process", "from here"}));

  // Deleted in one process, the default session goes from the other too, whenever each made it.
  qav_test::TempDir fresh;
  auto a = state::Ctx::load_from(fresh.path());
  auto b = state::Ctx::load_from(fresh.path());
  b->sessions.lock()->sessions.at(0).created = "2001-01-01 00:00:00";
  {
    auto st = a->sessions.lock();
    ASSERT_TRUE(st->remove(st->sessions.at(0).id));
    st->ensure_not_empty();
  }
  session::persist(*a);
  session::merge_from_disk(*b, true);
  auto left = b->sessions.get();
  ASSERT_EQ(left.sessions.size(), 1u);
  EXPECT_EQ(left.sessions[0].title, "新对话");
}

TEST(Session, MergeRules) {
  SessionStore mem;
  mem.sessions = {make_session("a", "2024-01-01 10:00:00", "mine"), make_session("b", "2024-01-01 10:00:00", "mine")};
  mem.active = "b";
  SessionStore file;
  file.sessions = {make_session("b", "2024-01-01 10:00:00", "theirs"),
                   make_session("a", "2024-01-01 10:00:05", "theirs"),
                   make_session("c", "2024-01-01 09:00:00", "theirs")};
  session::merge_into(mem, file);
  ASSERT_EQ(mem.sessions.size(), 3u);
  EXPECT_EQ(mem.sessions[0].title, "theirs");  // later on disk wins
  EXPECT_EQ(mem.sessions[1].title, "mine");    // same second: memory keeps its own
  EXPECT_EQ(mem.sessions[2].id, "c");
  EXPECT_EQ(mem.active, "b");
  // A deletion on either side covers every copy changed no later than it; the store never ends
  // up empty. A copy changed after the deletion, or a new incarnation of the id, stays.
  SessionStore gone;
  gone.sessions = mem.sessions;
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(gone.remove(id));
  EXPECT_FALSE(gone.remove("a"));
  session::merge_into(mem, gone);
  ASSERT_EQ(mem.sessions.size(), 1u);
  EXPECT_EQ(mem.sessions[0].title, "新对话");
  SessionStore later;
  later.sessions = {make_session("a", "2099-01-01 00:00:00", "changed later"),
                    make_session("b", "2024-01-01 10:00:00", "stale")};
  Session reborn = make_session("c", "2024-01-01 10:00:00", "reborn");
  reborn.created = "2024-01-02 00:00:00";
  later.sessions.push_back(reborn);
  session::merge_into(mem, later);
  std::vector<std::string> titles;
  for (const auto& x : mem.sessions) titles.push_back(x.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"新对话", "changed later", "reborn"}));
}

TEST(Session, TwoProcessesKeepEveryChangeAndNoDeletedSessionComesBack) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  const std::string first = ctx->sessions.get().sessions[0].id;
  ctx->sessions.lock()->sessions.push_back(make_session("doomed", "2024-01-01 00:00:00"));
  session::persist(*ctx);

  // Another process, started now, adds a session, changes the first one and deletes "doomed".
  EXPECT_TRUE(child_ran("SessionChild.ChangesTheFirstAndDeletesDoomed", dir.path()));

  // This process, which still holds "doomed" and an older first session, adds its own and saves.
  ctx->sessions.lock()->sessions.push_back(make_session("mine", "2024-01-01 00:00:00"));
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
  std::vector<std::unique_ptr<testsupport::BackgroundProcess>> kids;
  for (int k = 0; k < 4; ++k)
    kids.push_back(std::make_unique<testsupport::BackgroundProcess>(
        testsupport::child_test_argv("SessionChild.AddsTenSessions"),
        testsupport::EnvVars{{"QAV_SESSION_CHILD_DIR", dir.path().string()}, {"QAV_SESSION_CHILD_K", std::to_string(k)}}));
  for (auto& kid : kids) {
    const auto r = kid->wait(60s);
    EXPECT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  }
  auto disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->sessions.size(), 41u);
}

constexpr int kSavesBesideReads = 300;

// The other process of the test below: saves a session of its own again and again.
TEST(SessionChild, SavesItsOwnSession) {
  if (!child_dir()) GTEST_SKIP() << "run as a child of Session.ReadsBesideSavesNeverTakeBackWhatThisProcessSaved";
  auto ctx = state::Ctx::load_from(child_dir());
  for (int i = 0; i < kSavesBesideReads; ++i) {
    ctx->sessions.lock()->get_or_create_mut("theirs").messages.push_back({"user", fmt::format("t{}", i)});
    ctx->sessions.lock()->get_mut("theirs")->touch();
    session::persist(*ctx);
  }
}

// A process that reads another's saves while it saves its own, as a chat turn's first look at the
// file does beside another turn's save: no read is merged after a save that came later, so no
// message it saved is taken back and then written over.
TEST(Session, ReadsBesideSavesNeverTakeBackWhatThisProcessSaved) {
  qav_test::TempDir dir;
  { auto ctx = state::Ctx::load_from(dir.path()); session::persist(*ctx); }
  constexpr int kSaves = kSavesBesideReads;
  testsupport::BackgroundProcess other(testsupport::child_test_argv("SessionChild.SavesItsOwnSession"),
                                       {{"QAV_SESSION_CHILD_DIR", dir.path().string()}});
  auto ctx = state::Ctx::load_from(dir.path());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done) session::merge_from_disk(*ctx, true);
    });
  for (int i = 0; i < kSaves; ++i) {
    {
      auto store = ctx->sessions.lock();
      auto& s = store->get_or_create_mut("mine");
      s.messages.push_back({"user", fmt::format("m{}", i)});
      s.touch();
    }
    session::persist(*ctx);
  }
  done = true;
  for (auto& t : readers) t.join();
  const auto r = other.wait(std::chrono::minutes(2));
  ASSERT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  session::persist(*ctx);
  auto disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(disk);
  std::map<std::string, size_t> counts;
  for (const auto& s : disk->sessions) counts[s.id] = s.messages.size();
  EXPECT_EQ(counts["mine"], size_t{kSaves});
  EXPECT_EQ(counts["theirs"], size_t{kSaves});
}

namespace {

// Another process, the child test `name`, run step by step: each step() lets it run its next
// step (see run_steps) and returns the line that step answered. The child ends after its last.
class Peer {
 public:
  Peer(const std::string& name, const std::filesystem::path& dir) {
    int down[2], up[2];
    if (::pipe(down) != 0) return;
    if (::pipe(up) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return;
    }
    // The child inherits its own ends only.
    ::fcntl(down[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(up[0], F_SETFD, FD_CLOEXEC);
    child_ = std::make_unique<testsupport::BackgroundProcess>(
        testsupport::child_test_argv(name),
        testsupport::EnvVars{{"QAV_SESSION_CHILD_DIR", dir.string()},
                             {"QAV_SESSION_CHILD_IN", std::to_string(down[0])},
                             {"QAV_SESSION_CHILD_OUT", std::to_string(up[1])}});
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Peer() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (child_) {
      const auto r = child_->wait(std::chrono::seconds(60));
      EXPECT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
    }
  }
  std::string step() {
    if (to_ < 0 || ::write(to_, "g", 1) != 1) return "(no child)";
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

 private:
  std::unique_ptr<testsupport::BackgroundProcess> child_;
  int to_ = -1, from_ = -1;
};

// The steps of a Peer's child test: each runs when the test's process asks, and its answer is
// sent back as one line.
void run_steps(const std::vector<std::function<std::string()>>& steps) {
  const int in = std::atoi(std::getenv("QAV_SESSION_CHILD_IN"));
  const int out = std::atoi(std::getenv("QAV_SESSION_CHILD_OUT"));
  for (const auto& fn : steps) {
    char go;
    ASSERT_EQ(::read(in, &go, 1), 1);
    const std::string line = fn() + "\n";
    ASSERT_EQ(::write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
}

std::vector<std::string> ids_of(const SessionStore& st) {
  std::vector<std::string> out;
  for (const auto& s : st.sessions) out.push_back(s.id);
  return out;
}

std::string contents(const Session* s) {
  if (!s) return "(absent)";
  std::string out;
  for (const auto& m : s->messages) out += m.content + ";";
  return out;
}

}  // namespace

// The other process of the test below.
TEST(SessionChild, ReCreatesX) {
  if (!child_dir() || !std::getenv("QAV_SESSION_CHILD_IN") || !std::getenv("QAV_SESSION_CHILD_OUT"))
    GTEST_SKIP() << "run as a child of Session.ReCreatedAfterDeletionElsewhereKeepsItsMessages";
  const std::filesystem::path dir = child_dir();
  std::shared_ptr<state::Ctx> b;
  run_steps({
      [&] {
        b = state::Ctx::load_from(dir);
        return contents(b->sessions.lock()->get_mut("x"));
      },
      [&] {
        // The turn of a worker: the session is made sure of by id, then a message is stored.
        session::merge_from_disk(*b, true);
        {
          auto st = b->sessions.lock();
          bool had = st->get_mut("x") != nullptr;
          Session& x = st->get_or_create_mut("x");
          x.messages.push_back({"user", "again"});
          x.touch();
          if (had) return std::string("x was still there");
        }
        session::persist(*b);
        return std::string("ok");
      },
      [&] {
        session::merge_from_disk(*b, true);
        auto st = b->sessions.lock();
        return contents(st->get_mut("x")) + "|" + contents(st->get_mut("y"));
      },
  });
}

TEST(Session, ReCreatedAfterDeletionElsewhereKeepsItsMessages) {
  qav_test::TempDir dir;
  auto a = state::Ctx::load_from(dir.path());
  {
    auto st = a->sessions.lock();
    for (const char* id : {"x", "y", "z"}) st->sessions.push_back(make_session(id, "2024-01-01 00:00:00"));
    st->get_mut("x")->messages.push_back({"user", "before"});
  }
  session::persist(*a);

  Peer peer("SessionChild.ReCreatesX", dir.path());
  EXPECT_EQ(peer.step(), "before;");
  // This process deletes x and y.
  {
    auto st = a->sessions.lock();
    ASSERT_TRUE(st->remove("x"));
    ASSERT_TRUE(st->remove("y"));
  }
  session::persist(*a);
  EXPECT_EQ(peer.step(), "ok");
  // This process saves again, still remembering both deletions.
  {
    auto st = a->sessions.lock();
    st->get_mut("z")->messages.push_back({"user", "elsewhere"});
    st->get_mut("z")->touch();
  }
  session::persist(*a);
  EXPECT_EQ(peer.step(), "again;|(absent)");

  auto disk = session::read_json(dir.path() / "sessions.json");
  ASSERT_TRUE(disk);
  EXPECT_EQ(contents(disk->get_mut("x")), "again;");
  EXPECT_EQ(disk->get_mut("y"), nullptr);
  EXPECT_EQ(contents(a->sessions.lock()->get_mut("x")), "again;");
}

TEST(Session, SessionsErasedWithoutRemoveAreStillDeletions) {
  qav_test::TempDir dir;
  auto a = state::Ctx::load_from(dir.path());
  a->sessions.lock()->sessions.push_back(make_session("old", "2024-01-01 00:00:00"));
  session::persist(*a);
  auto b = state::Ctx::load_from(dir.path());
  std::erase_if(a->sessions.lock()->sessions, [](const Session& s) { return s.id == "old"; });
  session::persist(*a);
  b->sessions.lock()->sessions.push_back(make_session("new", "2024-01-01 00:00:00"));
  session::persist(*b);
  auto ids = ids_of(b->sessions.get());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "old"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "new"), 1);
  session::persist(*a);
  EXPECT_EQ(ids_of(a->sessions.get()), ids);
}

TEST(Session, DeletionsStayReadableByEarlierVersions) {
  // An earlier version's file lists deleted ids only; they still delete. What this version
  // writes keeps that list (less ids carried by a live session again) beside the timed records.
  auto old = util::json::from_text<SessionStore>(
      R"({"sessions":[{"id":"keep","title":"t","created":"c","updated":"u"}],"active":"keep","deleted":["gone"]})");
  ASSERT_TRUE(old) << old.error();
  ASSERT_EQ(old->deletions().size(), 1u);
  EXPECT_TRUE(old->deletions().at("gone").created.empty());
  SessionStore holder;
  holder.sessions = {make_session("gone", "2024-01-01 00:00:00"), make_session("back", "2024-01-01 00:00:00")};
  session::merge_into(holder, *old);
  EXPECT_EQ(ids_of(holder), (std::vector<std::string>{"back", "keep"}));

  SessionStore mine;
  mine.sessions = {make_session("a", "2024-01-01 00:00:00"), make_session("b", "2024-01-01 00:00:00")};
  mine.active = "a";
  ASSERT_TRUE(mine.remove("a"));
  ASSERT_TRUE(mine.remove("b"));
  mine.get_or_create_mut("b");
  auto text = util::json::to_text(mine);
  auto back = util::json::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["deleted"], util::json::Json::parse(R"(["a"])"));
  EXPECT_EQ((*back)["deleted_at"]["a"]["created"], "2024-01-01 00:00:00");
  auto again = util::json::from_text<SessionStore>(text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(util::json::to_text(*again), text);
}

TEST(Session, SaveReadsTheFileOnlyWhenAnotherProcessWroteIt) {
  qav_test::TempDir dir;
  const auto path = dir.path() / "sessions.json";
  { auto first = state::Ctx::load_from(dir.path()); session::persist(*first); }
  auto ctx = state::Ctx::load_from(dir.path());
  // Same bytes count, same inode, same modification time: the file this process loaded, as far
  // as any stamp can tell. The save must not read it (it would find garbage and set it aside).
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::string junk(static_cast<size_t>(before.st_size), '#');
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::close(fd);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  ctx->sessions.lock()->sessions.push_back(make_session("mine", "2024-01-01 00:00:00"));
  session::persist(*ctx);
  auto corrupt = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      n += e.path().filename().string().starts_with("sessions.json.corrupt-");
    return n;
  };
  EXPECT_EQ(corrupt(), 0);
  auto disk = session::read_json(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->sessions.size(), 2u);
  // Another process's write changes the stamp, and the next save merges it in. The other
  // writer is a program of its own (a fork of this threaded process may hang in the child).
  {
    qav_test::ScopedEnv data("QAV_DATA_DIR", dir.path().string());
    qav_test::ScopedEnv home("HOME", dir.path().string());
    auto other = testsupport::run_process({QAV_BINARY, "tui", "--plain"}, "/new theirs\n", 60s);
    ASSERT_EQ(other.exit_code, 0) << other.err;
  }
  session::persist(*ctx);
  EXPECT_EQ(session::read_json(path)->sessions.size(), 3u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// A store large enough that its first save is split over threads.
SessionStore copying_store_fixture() {
  SessionStore st;
  for (int i = 0; i < 90; ++i) {
    Session s = make_session(fmt::format("s{:02}", i), "2024-01-01 00:00:00", fmt::format("会话 {}", i));
    for (int j = 0; j < 4; ++j) {
      ai::ChatMessage m = j % 2 ? ai::ChatMessage::assistant(fmt::format("answer {} \"{}\"\n", i, j))
                                : ai::ChatMessage::user(fmt::format("question {} 问题 {}", i, j));
      if (j == 1) m.tool_calls.push_back({"shell", util::json::Json{{"command", "ls"}}, true, util::json::Json("ok")});
      s.messages.push_back(std::move(m));
    }
    st.sessions.push_back(std::move(s));
  }
  st.active = "s00";
  return st;
}

}  // namespace

TEST(Session, EverySaveWritesTheStoreAsItIsInMemory) {
  // Saves copy the sessions that did not change from the file written before: whatever changed,
  // and however, the file must be exactly the store's full text.
  qav_test::TempDir dir;
  const auto path = dir.path() / "sessions.json";
  auto ctx = state::Ctx::load_from(dir.path());
  *ctx->sessions.lock() = copying_store_fixture();
  using Change = std::function<void(SessionStore&)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"nothing", [](SessionStore&) {}},
      {"a message appended", [](SessionStore& st) { st.sessions[5].messages.push_back(ai::ChatMessage::user("more")); }},
      {"a message edited in place, time kept", [](SessionStore& st) { st.sessions[6].messages[2].content += "!"; }},
      {"one byte of equal length", [](SessionStore& st) { st.sessions[7].messages[0].content[0] = 'Q'; }},
      {"a tool call's parameters", [](SessionStore& st) { st.sessions[8].messages[1].tool_calls[0].params["command"] = "pwd"; }},
      {"a tool call's outcome", [](SessionStore& st) { st.sessions[8].messages[1].tool_calls[0].ok = false; }},
      {"thinking added", [](SessionStore& st) { st.sessions[9].messages[1].thinking = ""; }},
      {"a diagram", [](SessionStore& st) { st.sessions[9].messages[1].diagram = util::json::Json::array({1, 2}); }},
      {"favorite and color", [](SessionStore& st) {
         st.sessions[0].favorite = true;
         st.sessions[89].color = "#fff";
       }},
      {"a title", [](SessionStore& st) { st.sessions[10].title = "改名"; }},
      {"two sessions swapped", [](SessionStore& st) { std::swap(st.sessions[20], st.sessions[40]); }},
      {"the first removed", [](SessionStore& st) { st.remove(st.sessions.front().id); }},
      {"one erased in the middle", [](SessionStore& st) { st.sessions.erase(st.sessions.begin() + 30); }},
      {"one inserted at the front", [](SessionStore& st) {
         st.sessions.insert(st.sessions.begin(), make_session("front", "2024-01-02 00:00:00"));
       }},
      {"a copy of a session under another id", [](SessionStore& st) {
         Session c = st.sessions[3];
         c.id = "copy";
         st.sessions.push_back(std::move(c));
       }},
      {"the active session", [](SessionStore& st) { st.active = st.sessions.back().id; }},
      {"every session", [](SessionStore& st) {
         for (auto& s : st.sessions) s.messages.push_back(ai::ChatMessage::assistant("all"));
       }},
  };
  for (const auto& [what, change] : changes) {
    std::string expected;
    {
      auto st = ctx->sessions.lock();
      change(*st);
    }
    session::persist(*ctx);
    {
      auto st = ctx->sessions.lock();
      expected = util::json::to_text(*st);
    }
    EXPECT_EQ(util::read_file(path).value_or(""), expected) << what;
  }
  // Another process's write: the next save merges it and still writes the whole truth.
  EXPECT_TRUE(child_ran("SessionChild.AddsAMessageToTheThird", dir.path()));
  ctx->sessions.lock()->sessions[4].messages.push_back(ai::ChatMessage::user("mine"));
  session::persist(*ctx);
  std::string expected = util::json::to_text(*ctx->sessions.lock());
  EXPECT_EQ(util::read_file(path).value_or(""), expected);
  EXPECT_NE(expected.find("theirs"), std::string::npos);
  EXPECT_NE(expected.find("mine"), std::string::npos);
  // A file replaced behind this process's back (another writer that takes no lock) is never
  // copied from: its stamp differs from the one this process wrote.
  ASSERT_TRUE(util::write_atomic(path, expected));
  ctx->sessions.lock()->sessions[1].title = "after";
  session::persist(*ctx);
  EXPECT_EQ(util::read_file(path).value_or(""), util::json::to_text(*ctx->sessions.lock()));
}

TEST(Session, ASaveAfterALoadCopiesTheSessionsReadUnchangedWhateverTheirLayout) {
  // Another writer's layout: indented, a byte order mark, white space around the commas between
  // sessions. The first save after the start copies the unchanged sessions from that file and
  // writes the changed ones; the file must read back as the store in memory.
  qav_test::TempDir dir;
  const auto path = dir.path() / "sessions.json";
  std::string text = nlohmann::ordered_json::parse(util::json::to_text(copying_store_fixture())).dump(2);
  for (size_t at = 0; (at = text.find("\n    },\n    {", at)) != std::string::npos; at += 8)
    text.replace(at, 13, "\n    } \r\n ,\t\n    {");
  ASSERT_TRUE(util::write_atomic(path, "\xEF\xBB\xBF" + text));
  auto ctx = state::Ctx::load_from(dir.path());
  auto reads_back_as_memory = [&](const std::string& what) {
    auto back = session::read_json(path);
    ASSERT_TRUE(back) << what;
    EXPECT_EQ(util::json::to_text(*back), util::json::to_text(*ctx->sessions.lock())) << what;
  };
  {
    auto st = ctx->sessions.lock();
    st->sessions[5].messages.push_back(ai::ChatMessage::user("more"));
    st->sessions[0].title = "first changed";
    st->sessions[89].messages[1].tool_calls[0].ok = false;
  }
  session::persist(*ctx);
  reads_back_as_memory("first save");
  const std::string saved = util::read_file(path).value_or("");
  EXPECT_NE(saved.find("\"id\": \"s01\""), std::string::npos) << "an unchanged session is copied as it was";
  EXPECT_NE(saved.find("\"id\":\"s05\""), std::string::npos) << "a changed session is written anew";
  EXPECT_EQ(saved.find("\"id\": \"s05\""), std::string::npos);
  EXPECT_EQ(saved.find("\"id\": \"s89\""), std::string::npos);
  // Later saves copy from what the first wrote, and from what another process wrote.
  ctx->sessions.lock()->sessions[1].messages.push_back(ai::ChatMessage::user("again"));
  session::persist(*ctx);
  reads_back_as_memory("second save");
  EXPECT_TRUE(child_ran("SessionChild.AddsAMessageToTheThird", dir.path()));
  ctx->sessions.lock()->sessions[3].messages.push_back(ai::ChatMessage::user("mine"));
  session::persist(*ctx);
  reads_back_as_memory("a save merging another process's write");
  const std::string merged = util::read_file(path).value_or("");
  EXPECT_NE(merged.find("theirs"), std::string::npos);
  EXPECT_NE(merged.find("mine"), std::string::npos);
}

namespace {

// What a store read says about itself: its text, its deletions and where its sessions lay.
std::string split_read_summary(const std::optional<SessionStore>& st, const std::string& why) {
  if (!st) return "failed: " + why;
  std::string out = util::json::to_text(*st) + "\n";
  for (const auto& [id, t] : st->deletions()) out += fmt::format("deleted {} {} {}\n", id, t.at, t.created);
  std::map<std::string, session::WritePlan::Span> spans(st->file_spans().begin(), st->file_spans().end());
  for (const auto& [id, s] : spans)
    out += fmt::format("span {} {} {} {:x} {:x}\n", id, s.offset, s.length, s.print_lo, s.print_hi);
  return out;
}

std::string split_read_session(const std::string& id, const std::string& body = "") {
  return fmt::format(R"({{"id":"{}","title":"t","created":"2024-01-01 00:00:00","updated":"2024-01-01 00:00:00",)"
                     R"("messages":[{{"role":"user","content":"hi"}}]{}}})",
                     id, body);
}

}  // namespace

TEST(Session, ReadingTheSessionsApartGivesWhatOneReadGives) {
  // A store's sessions are cut apart by a scan and read one by one, on several threads: every
  // text must give the same store, or the same failure, as reading it as one document.
  const std::string a = split_read_session("a"), b = split_read_session("b");
  const std::string huge(3u << 20, 'x');  // a session larger than the readers keep room for
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"({"sessions":[)" + a + "," + b + R"(],"active":"b"})"},
      {"escapes and surrogate pairs",
       R"({"sessions":[{"id":"e\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","title":"]}{[\",","created":"c","updated":"u",)"
       R"("messages":[{"role":"user","content":"\\\"]},{\"\u4e2d"}]},)" + b + R"(],"active":"b"})"},
      {"a lone surrogate", R"({"sessions":[)" + split_read_session("\\ud83d") + R"(],"active":""})"},
      {"a bad escape", R"({"sessions":[)" + a + "," + split_read_session("\\q") + R"(],"active":""})"},
      {"a control character in a string", "{\"sessions\":[" + split_read_session("a\tb") + "],\"active\":\"\"}"},
      {"not UTF-8", "{\"sessions\":[" + a + "," + split_read_session("\xC3\x28") + "],\"active\":\"\"}"},
      {"unknown keys everywhere",
       R"({"x":{"sessions":[1]},"sessions":[)" + split_read_session("a", R"(,"extra":[{"k":"]"}],"n":-1.5e3)") +
           R"(,{"id":"b","title":"t","created":"c","updated":"u","messages":[{"role":"user","content":"c","more":{"a":[]}}]}],"active":"a","later":null})"},
      {"sessions last, after the deletions",
       R"({"active":"a","deleted":["gone"],"deleted_at":{"old":{"at":"2024-01-01 00:00:00","created":""}},"sessions":[)" +
           a + "]}"},
      {"another writer's layout",
       "\xEF\xBB\xBF {\n  \"sessions\" : [ \n  " + a + " \r\n ,\t\n " + b + "\n  ] ,\n  \"active\" : \"a\"\n}\n"},
      {"a huge message", R"({"sessions":[)" + a + "," + split_read_session("h", R"(,"color":")" + huge + "\"") + "," + b +
                             R"(],"active":"h"})"},
      {"a record as a list", R"({"sessions":[["l","t","c","u",[],true,"#fff"],)" + a + R"(],"active":"l"})"},
      {"no sessions", R"({"sessions":[],"active":""})"},
      {"no list at all", R"({"active":"x"})"},
      {"a session missing its id", R"({"sessions":[)" + a + R"(,{"title":"t","created":"c","updated":"u"}],"active":""})"},
      {"a session given as a number", R"({"sessions":[)" + a + R"(,7],"active":""})"},
      {"a field given twice", R"({"sessions":[{"id":"a","id":"b","title":"t","created":"c","updated":"u"}],"active":""})"},
      {"a trailing comma", R"({"sessions":[)" + a + R"(,],"active":""})"},
      {"two values in one element", R"({"sessions":[)" + a + " " + b + R"(],"active":""})"},
      {"brackets that do not match", R"({"sessions":[{"id":"a","title":"t","created":"c","updated":"u","x":[}]],"active":""})"},
      {"the list given twice", R"({"sessions":[)" + a + R"(],"sessions":[)" + b + R"(],"active":""})"},
      {"the list's key escaped", R"({"sess\u0069ons":[)" + a + R"(],"active":"a"})"},
      {"the list's key escaped beside it", R"({"sess\u0069ons":[)" + a + R"(],"sessions":[)" + b + R"(],"active":"a"})"},
      {"the list not a list", R"({"sessions":{"a":1},"active":""})"},
      {"the list null", R"({"sessions":null,"active":""})"},
      {"text after the store", R"({"sessions":[)" + a + R"(],"active":""} x)"},
      {"cut short", R"({"sessions":[)" + a + "," + b.substr(0, 40)},
      {"not an object", "[" + a + "]"},
      {"nested too deep", R"({"sessions":[)" + split_read_session("d", R"(,"x":)" + std::string(600, '[') + std::string(600, ']')) +
                              R"(],"active":""})"},
      {"deep but within the limit", R"({"sessions":[)" + split_read_session("d", R"(,"x":)" + std::string(500, '[') + std::string(500, ']')) +
                                        R"(],"active":""})"},
  };
  for (const auto& [what, text] : cases) {
    const auto t = util::json::Text::copy(text);
    std::string why;
    const std::string whole = split_read_summary(session::read_text(t, 0, &why), why);
    for (size_t threads : {1, 3}) {
      why.clear();
      EXPECT_EQ(split_read_summary(session::read_text(t, threads, &why), why), whole) << what << ", " << threads << " threads";
    }
  }
}

TEST(Session, ALargeStoreReadsAsOneDocumentWould) {
  // Large enough to be read on several threads, each handing back the text it has passed; a bad
  // session at the end makes the reader read the file again, as one document, to say why.
  qav_test::TempDir dir;
  const auto path = dir.path() / "sessions.json";
  SessionStore st;
  for (int i = 0; i < 400; ++i) {
    Session s = make_session(fmt::format("s{:03}", i), "2024-01-01 00:00:00", fmt::format("会话 {}", i));
    for (int j = 0; j < 30; ++j)
      s.messages.push_back(ai::ChatMessage::user(fmt::format("{} 消息 \"{}\"\n{}", i, j, std::string(1000, 'a' + j % 26))));
    st.sessions.push_back(std::move(s));
  }
  st.active = "s007";
  const std::string text = util::json::to_text(st);
  ASSERT_GT(text.size(), 10u << 20);
  ASSERT_TRUE(util::write_atomic(path, text));
  std::string why;
  const std::string expected = split_read_summary(session::read_text(util::json::Text::copy(text), 0, &why), why);
  std::optional<util::FileStamp> stamp;
  EXPECT_EQ(split_read_summary(session::read_json(path, &why, &stamp), why), expected);
  EXPECT_TRUE(stamp);

  std::string bad = text;
  bad.insert(bad.rfind("],\"active\""), R"(,{"id":7})");
  ASSERT_TRUE(util::write_atomic(path, bad));
  std::string whole_why, split_why;
  EXPECT_FALSE(session::read_text(util::json::Text::copy(bad), 0, &whole_why));
  EXPECT_FALSE(session::read_json(path, &split_why));
  EXPECT_FALSE(whole_why.empty());
  EXPECT_EQ(split_why, whole_why);
}

namespace {

std::vector<std::string> contents(const Session& s) {
  std::vector<std::string> out;
  for (const auto& m : s.messages) out.push_back(m.content);
  return out;
}

}  // namespace

// Two processes change one session between syncs: the merge keeps what each added, whatever
// the second-long update times say.
TEST(SessionMerge, KeepsWhatEitherSideAdded) {
  using Edit = std::function<void(Session&)>;
  auto add = [](std::string text) {
    return Edit([text](Session& s) {
      s.messages.push_back(ai::ChatMessage::user(text));
      s.touch();
    });
  };
  auto rewrite = [](std::string text) {
    return Edit([text](Session& s) {
      s.messages = {ai::ChatMessage::system(text)};
      s.touch();
    });
  };
  // A turn whose answer repeats the last one ("a" again).
  auto turn = [](std::string text) {
    return Edit([text](Session& s) {
      s.messages.push_back(ai::ChatMessage::user(text));
      s.messages.push_back(ai::ChatMessage::assistant("a"));
      s.touch();
    });
  };
  auto none = Edit([](Session&) {});
  struct Case {
    const char* name;
    Edit here, there;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"only the file added", none, add("theirs"), {"q", "a", "theirs"}},
      {"only memory added", add("mine"), none, {"q", "a", "mine"}},
      {"both added", add("mine"), add("theirs"), {"q", "a", "mine", "theirs"}},
      {"both added turns ending as the last one did", turn("mine"), turn("theirs"), {"q", "a", "mine", "a", "theirs", "a"}},
      {"the file added a turn ending as the last one did", none, turn("theirs"), {"q", "a", "theirs", "a"}},
      {"memory rewrote, the file added", rewrite("summary"), add("theirs"), {"summary", "theirs"}},
      {"memory added, the file rewrote", add("mine"), rewrite("summary"), {"summary", "mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session base = make_session("s1", "2024-01-01 00:00:00");
    base.messages = {ai::ChatMessage::user("q"), ai::ChatMessage::assistant("a")};
    base.rev = 3;
    SessionStore mem;
    mem.sessions = {base};
    mem.active = "s1";
    session::prepare_write(mem);  // in step with the file
    SessionStore file;
    file.sessions = {base};
    file.active = "s1";
    c.here(mem.sessions[0]);
    c.there(file.sessions[0]);
    // Both within one second: `updated` cannot tell them apart.
    mem.sessions[0].updated = file.sessions[0].updated = "2024-01-01 00:00:01";
    session::merge_into(mem, std::move(file));
    ASSERT_EQ(mem.sessions.size(), 1u);
    EXPECT_EQ(contents(mem.sessions[0]), c.want);
  }
}
