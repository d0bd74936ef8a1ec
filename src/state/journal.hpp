#pragma once
// The append-only journal beside a store file ("<store>.journal"): stores that change often (the
// audit log, the tool statistics) write each change as one line here, with one write and no
// flush, and rewrite the store file itself only now and then. A killed process thus loses none
// of its records: the next load, and every merge of any process, folds the journal in.
//
// Appends of several processes go in side by side (shared lock); a merge reads the journal
// and later drops what it folded in under the exclusive lock, keeping lines appended meanwhile.
// The file is changed in place only, never replaced, so an open handle stays valid.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace state {

class Journal {
 public:
  explicit Journal(std::filesystem::path store_path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Appends `line` and a line feed with one write; false when the journal cannot be written.
  bool append(std::string_view line);
  // The journal's whole text ("" when there is none).
  std::string read();
  // Drops the first `n` bytes (what a merge has folded into the store); lines appended since stay.
  void drop_front(size_t n);
  // Bytes in the journal (0 when there is none).
  size_t size();

 private:
  int open_fd();

  std::filesystem::path path_;
  std::mutex mu_;  // this process's threads; flock() does not tell them apart
  int fd_ = -1;
};

// The non-empty lines of a journal's text (a last line without its line feed included).
std::vector<std::string_view> journal_lines(std::string_view text);

// Logs that `bad` lines of `j` could not be read.
void log_unreadable(const Journal& j, size_t bad);

// The records of `j` as `parse(text, &bad)` reads them, unreadable lines logged; `length` gets
// the bytes read, which a merge drops once it has folded them in.
template <class Parse>
auto read_journal_records(Journal& j, size_t* length, Parse parse) {
  std::string text = j.read();
  if (length) *length = text.size();
  size_t bad = 0;
  auto out = parse(std::string_view(text), &bad);
  if (bad) log_unreadable(j, bad);
  return out;
}

}  // namespace state
