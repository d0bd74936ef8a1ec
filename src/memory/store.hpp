#pragma once
// The memories ("memories.json") and skills ("skills.json") of a process, both compact.
//
// Several processes share the two files: every write holds the file's advisory lock across read,
// merge and write, so a record that another process added or removed since this process last
// wrote is kept or removed here too. Additions are written late (a burst within 0.8 s costs one
// write) by one writer thread per store; a write still pending when the store goes away is made
// before it goes.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "memory/records.hpp"
#include "state/store.hpp"

namespace memory {

struct Store {
  // Reads both files, numbers their entries "1".."N" in file order and writes them back; a file
  // that could not be read nor moved aside is left alone.
  explicit Store(const std::filesystem::path& data_dir);
  // Makes a pending deferred write, then stops the writer.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  state::JsonFile<std::vector<Memory>> memories;
  state::JsonFile<std::vector<Skill>> skills;

  // Merges what other processes wrote since the last write and writes both files, memories
  // first; holds one list's lock at a time and never while writing.
  void persist();
  // Folds into both lists what other processes wrote since this process last read or wrote the
  // files, without writing; a file unchanged since then costs one stat.
  void refresh();
  // Asks for a write of both files about 0.8 s from the first request of a burst.
  void persist_deferred();
  // Makes a pending deferred write now; returns once no deferred write is under way.
  void flush();
  // Whether a deferred write is pending.
  bool write_pending() const { return queued_.load(); }

 private:
  template <class T>
  struct Synced {
    std::optional<state::FileStamp> stamp;  // the file as this process last wrote or read it
    std::vector<T> records;                  // what the file held then
  };
  template <class T>
  void sync_one(state::JsonFile<std::vector<T>>& file, Synced<T>& seen);
  template <class T>
  void refresh_one(state::JsonFile<std::vector<T>>& file, Synced<T>& seen);
  void writer_loop(std::stop_token stop);

  std::mutex sync_mu_;  // one merge-and-write at a time in this process
  Synced<Memory> mem_seen_;
  Synced<Skill> skill_seen_;
  std::atomic<bool> queued_{false};
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::once_flag writer_started_;
  std::jthread writer_;  // last: stopped and joined first
};

}  // namespace memory
