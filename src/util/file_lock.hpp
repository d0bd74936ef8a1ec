#pragma once
// An advisory lock shared by the processes of one data directory, held across a store's
// read-merge-write. It locks a companion file ("<store>.lock"), because stores are replaced by
// rename and a lock on the store's own inode would not outlive the first write.
#include <filesystem>

namespace util {

class FileLock {
 public:
  // Blocks until the lock on `store` is held. A lock that cannot be taken (no folder, no
  // permission) is not an error: the holder then proceeds unlocked, as a single process would.
  explicit FileLock(const std::filesystem::path& store);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace util
