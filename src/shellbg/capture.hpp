#pragma once
// The pieces of a job's output capture that need no process: the bounded text of a stream kept
// for the completion report, and the splitting of a stream into log lines. One stream each; not
// shared between threads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace shellbg {

// Bytes of a stream kept for its report: the first kHeadBytes and the last kTailBytes. A report
// shows at most 16000 bytes of a stream, cut into a head and a tail, so this is all it can use
// however long a job runs.
inline constexpr size_t kHeadBytes = 16 * 1024;
inline constexpr size_t kTailBytes = 16 * 1024;

// Stands between the head and the tail where bytes were left out.
inline constexpr std::string_view kOmitted = "\n…\n";

// Log lines longer than this are cut (and end in "…"), so a job writing one endless line keeps a
// bounded log.
inline constexpr size_t kLogLineBytes = 4096;

class TextCapture {
 public:
  void append(std::string_view bytes);
  // `n` bytes of the stream went by unread (the runner dropped them past its cap).
  void skip(uint64_t n);
  // The stream as text (decoded lossily): whole when nothing was left out, else the head,
  // kOmitted and the tail, each cut at a character boundary.
  std::string text() const;
  uint64_t total() const { return total_; }

 private:
  std::string head_;
  std::string tail_;          // a ring of the newest bytes after the head, oldest at tail_pos_
  size_t tail_pos_ = 0;       // where the next byte goes once the ring is full
  uint64_t after_head_ = 0;   // bytes that came after the head, left-out ones included
  uint64_t total_ = 0;
};

// Splits a stream into lines at line feeds. A line is handed on without its line feed; a line
// longer than kLogLineBytes is handed on with its first kLogLineBytes bytes and `cut` set.
class LineSplitter {
 public:
  template <class F>  // F: void(std::string_view line, bool cut)
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      take(part);
      if (nl == std::string_view::npos) return;
      on_line(std::string_view(line_), cut_);
      line_.clear();
      cut_ = false;
      open_ = false;
      bytes.remove_prefix(nl + 1);
    }
  }
  // Ends the line in progress, if any (the end of the stream, or a gap in it).
  template <class F>
  void finish(F&& on_line) {
    if (!open_) return;
    on_line(std::string_view(line_), cut_);
    line_.clear();
    cut_ = false;
    open_ = false;
  }

 private:
  void take(std::string_view part) {
    open_ = true;
    const size_t room = kLogLineBytes - std::min(kLogLineBytes, line_.size());
    line_.append(part.substr(0, room));
    if (part.size() > room) cut_ = true;
  }
  std::string line_;
  bool cut_ = false;
  bool open_ = false;  // a line has begun and has not ended yet
};

// The text of a log line: decoded lossily, trailing white space removed, "…" after a cut.
std::string log_text(std::string_view line, bool cut);

}  // namespace shellbg
