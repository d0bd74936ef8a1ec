#pragma once
// The tool list of a process: the built-in table followed by the user's tools from "tools.json"
// (pretty-printed). Changes go through registry::register_opts, set_enabled and remove, and are
// saved with state::Ctx::save_tools, which tells the front ends and the worker.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registry/tooldef.hpp"
#include "state/store.hpp"
#include "util/result.hpp"

namespace registry {

// The built-in table followed by the stored tools that are neither built-in nor named like a
// built-in tool (names compared exactly). A paused stored copy of a built-in tool keeps the
// table's tool of that id paused.
std::vector<ToolDef> merge_with_builtins(std::vector<ToolDef> builtins, std::vector<ToolDef> stored);

// The list behind its own lock, as every store's. It is built at its first use: a process that
// quits without looking at its tools spends nothing on the table, the merge and the write-back.
class ToolStore : private state::JsonFile<std::vector<ToolDef>> {
  using File = state::JsonFile<std::vector<ToolDef>>;

 public:
  using Locked = File::Locked;

  // Reads "tools.json" now, so that a file that does not read is moved aside and reported at the
  // start, as every store's is. The first use builds the list from what was read (read again
  // if another process wrote the file since) by the same merge as every later reload, and writes
  // it back, unless "tools.json" could not be read nor moved aside.
  explicit ToolStore(const std::filesystem::path& data_dir);

  // What a worker read of "tools.json" before its context was built, moving nothing aside: the
  // stored tools (none: no file) and the file's stamp taken before the read.
  struct AsRead {
    std::optional<std::vector<ToolDef>> tools;
    std::optional<state::FileStamp> stamp;
  };
  // "tools.json" of `data_dir` as it stands, touching nothing; or why it does not read.
  static Result<AsRead> read_as_it_stands(const std::filesystem::path& data_dir);
  // A worker's store: the file is its host's. Nothing is moved aside or written back at the first
  // build, and a reload that cannot read the file keeps the list (reread()).
  ToolStore(const std::filesystem::path& data_dir, AsRead as_read);

  Locked lock();
  std::vector<ToolDef> get();
  void set(std::vector<ToolDef> list);
  // Runs fn(list) under the lock and returns its result.
  template <class F>
  auto with(F&& fn) {
    build();
    return File::with(std::forward<F>(fn));
  }
  // Writes the list to "tools.json".
  void save();

  // Rebuilds the list from the built-in table and "tools.json" (read without the lock, then
  // swapped in). Saves nothing. Returns how the file was found. A worker's store rereads.
  state::StoreFile reload();
  // As reload(), touching nothing: a file that does not read leaves the list as it is (the
  // pauses of built-in tools among it) and gives why.
  Result<void> reread();

  // Tool id → name, the first tool of each id; a copy.
  std::map<std::string, std::string> names();

 private:
  // The first build and its write-back, once; true for the call that made them.
  bool build();
  state::StoreFile rebuild(std::optional<std::vector<ToolDef>> stored, state::StoreFile how);

  std::once_flag built_;
  // What the start read, for the first build: the file's tools, how it was found and its stamp.
  std::optional<std::vector<ToolDef>> read_;
  state::StoreFile read_how_ = state::StoreFile::Missing;
  std::optional<state::FileStamp> read_stamp_;
  bool read_kept_ = false;  // read_ still holds what the start read
  bool settles_ = true;     // false for a worker: the file is never moved aside nor written back here
};

}  // namespace registry
