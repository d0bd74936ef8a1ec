#pragma once
// File helpers for stores. Stores are written whole through write_atomic: a reader or a crash
// sees either the old or the new file, never a torn one.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

namespace fs = std::filesystem;

// Permission bits of the stores: they hold conversations, credentials and keys.
inline constexpr mode_t kSecretFileMode = 0600;
// Permission bits for ordinary files: 0666 less the process's file-creation mask.
mode_t default_file_mode();

// Where a file's content was last seen: more than the modification time, which can tie. Stores
// are replaced by rename, never changed in place, so an equal stamp means the same bytes.
struct FileStamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);
// Modification time, size and inode of a file; none when it cannot be read.
std::optional<FileStamp> file_stamp(const fs::path& path);

// Writes `data` to a temporary file "<name>.tmp-<pid>-<n>" in the same folder, flushes it to disk,
// gives it exactly `mode` and renames it over `path`. The temporary file is removed on failure.
// With `written`, the stamp of the new file. Without `flush`, the data is not forced to disk
// first: a killed process still leaves the old or the new file whole, and sync_file() later
// makes the new one durable.
Result<void> write_atomic(const fs::path& path, std::string_view data, mode_t mode = kSecretFileMode,
                          FileStamp* written = nullptr, bool flush = true);

// As write_atomic, with the bytes written by `fill` into the temporary file (open for writing,
// at offset 0); `fill` returns 0 or the errno value of its failure.
Result<void> write_atomic_from(const fs::path& path, const std::function<int(int fd)>& fill,
                               mode_t mode = kSecretFileMode, FileStamp* written = nullptr, bool flush = true);

// As write_atomic, but leaves a file that already holds exactly `data` with `mode` alone.
// Returns whether it wrote.
Result<bool> write_atomic_if_changed(const fs::path& path, std::string_view data, mode_t mode = kSecretFileMode);

// Forces a file's data to disk.
Result<void> sync_file(const fs::path& path);

// Closes `fd` on a background thread. For a descriptor that may hold the last reference to a
// file just replaced by rename: freeing that file waits for its data still being written out,
// which the caller need not wait for.
void close_in_background(int fd);

// Removes temporary files that writers which no longer run left in `dir` (killed mid-write):
// "<name>.tmp-<pid>-<n>" and "<name>.tmp.<pid>.<n>" whose process is gone. Returns how many.
size_t remove_stale_temp_files(const fs::path& dir);

// Takes the group's and others' access away from the entries directly in `dir` that belong to
// this user (files and folders; links and other users' entries stay as they are), so that what
// an earlier version or another umask left open is closed. Returns how many were changed.
size_t make_entries_private(const fs::path& dir);

// Writes `data` straight into `path` (created or truncated). Not atomic: only for fallbacks.
Result<void> write_file(const fs::path& path, std::string_view data, mode_t mode = 0666);

// The failure of a read of something that is not a regular file (a FIFO, a device, a socket, or
// a link to one), beside the errno values; a directory is EISDIR, a file over the bound EFBIG.
inline constexpr int kNotRegularFile = -1;
inline constexpr uint64_t kNoSizeLimit = UINT64_MAX;
// What a failure of read_file (or json::Text::read_file) means, for messages.
std::string read_error_text(int err, uint64_t max_bytes = kNoSizeLimit);
// Whether a read failed on what the path is (not a regular file, over the bound) rather than on
// the system: such a file never reads, whatever is tried again.
inline bool never_readable(int err) { return err == kNotRegularFile || err == EFBIG; }

// Whole file as bytes; nullopt when missing or unreadable (with `err`, the errno value: ENOENT
// for a missing file). Only a regular file of at most `max_bytes` is read: it is opened without
// waiting (a FIFO would wait for a writer) and looked at before a byte is read, so a FIFO, a
// device or a socket fails at once (kNotRegularFile), and so does a larger file (EFBIG).
std::optional<std::string> read_file(const fs::path& path, int* err = nullptr, uint64_t max_bytes = kNoSizeLimit);

// Opens `path` for reading as read_file does: a descriptor of a regular file of at most
// `max_bytes` (`st` gets its status), or -1 with `err` set as read_file sets it.
int open_regular(const fs::path& path, struct stat& st, int& err, uint64_t max_bytes = kNoSizeLimit);

// Appends `data` with one write to a file opened for appending (created with `mode` when
// missing). Lines written this way by several processes do not mix.
Result<void> append_file(const fs::path& path, std::string_view data, mode_t mode = 0666);

// Writes all of `data` to the open descriptor, going on after interruptions and short writes.
bool write_all(int fd, std::string_view data);

// Creates `dir` and its parents with the given mode for the folders it creates.
Result<void> ensure_dir(const fs::path& dir, mode_t mode = 0700);

// Creates `path` with mode 0600 and writes `bytes` into it. The file must not exist yet and a
// link there is not followed, so nobody else can have prepared or swapped it.
Result<void> write_private(const fs::path& path, std::string_view bytes);

// A new folder of mode 0700 in the system's temporary directory, named `prefix` and six random
// characters (mkdtemp): a place for files that a child process is to read.
Result<fs::path> make_private_dir(std::string_view prefix);

// Moves a store file that could not be read aside as "<name>.corrupt-<local time>" so that
// nothing writes over it, and says so on standard error. Returns the new path.
std::optional<fs::path> set_aside_corrupt(const fs::path& path, std::string_view reason);

// Collects what set_aside_corrupt() does on this thread while it lives (the load of a context),
// so that its owner can record it where the user looks as well. Scopes nest; the innermost
// collects.
class SetAsideNotes {
 public:
  struct Note {
    fs::path from;
    std::optional<fs::path> to;  // none when it could not be moved
    std::string reason;
  };
  SetAsideNotes();
  ~SetAsideNotes();
  SetAsideNotes(const SetAsideNotes&) = delete;
  SetAsideNotes& operator=(const SetAsideNotes&) = delete;

  std::vector<Note> take() { return std::move(notes_); }

 private:
  friend std::optional<fs::path> set_aside_corrupt(const fs::path&, std::string_view);
  SetAsideNotes* outer_;
  std::vector<Note> notes_;
};
}  // namespace util
