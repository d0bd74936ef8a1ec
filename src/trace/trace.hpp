#pragma once
// The trace log: one text line per event in "trace.log" of the data directory, once a process
// has called trace::init. Lines look like
//   [12.034] ThreadId(7) |      init | trace | tracing enabled
// (seconds since init truncated to milliseconds, thread number, kind, name, detail). Each line is
// one write to a file opened for appending, so the lines of threads and processes do not mix.
// Writing is best effort: every file error is ignored. All functions are safe from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "util/once_cell.hpp"

namespace trace {

// The kinds of trace lines. An enum rather than a text so that a swapped name and kind cannot
// compile.
enum class Kind { Init, Enter, Exit, Event };
std::string_view kind_text(Kind kind);  // "init", "ENTER", "EXIT", "EVENT"

// One tracing state. The process has one (behind the free functions below); tests make their own.
// enabled is set once, after path and start, so a reader that sees it on finds both set.
class Tracer {
 public:
  // Starts tracing: moves "trace.log" to "trace.log.prev" (replacing it), then writes the "init"
  // line. Does nothing when this tracer is already on.
  void init(const std::filesystem::path& data_dir);
  // Appends one line when tracing is on; otherwise does nothing and creates no file.
  void log(std::string_view name, Kind kind, std::string_view detail) const;

  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  const std::filesystem::path* path() const { return path_.get(); }
  const std::chrono::steady_clock::time_point* start() const { return start_.get(); }

 private:
  std::mutex init_mu_;  // two racing inits rotate the log once
  std::atomic<bool> enabled_{false};
  util::OnceCell<std::filesystem::path> path_;
  util::OnceCell<std::chrono::steady_clock::time_point> start_;
};

// The process-wide tracer (never destroyed).
Tracer& process();

// Process-wide tracing: trace::init(data_dir) once at start-up, then trace::log from anywhere.
inline void init(const std::filesystem::path& data_dir) { process().init(data_dir); }
inline void log(std::string_view name, Kind kind, std::string_view detail) {
  process().log(name, kind, detail);
}
inline void event(std::string_view name, std::string_view detail) { log(name, Kind::Event, detail); }
// The process-wide state: on/off, the log's path and the start instant (nullptr until set).
inline bool enabled() { return process().enabled(); }
inline const std::filesystem::path* path() { return process().path(); }
inline const std::chrono::steady_clock::time_point* start() { return process().start(); }

// Writes an "ENTER" line now and the matching "EXIT" line when it goes out of scope.
class Span {
 public:
  [[nodiscard]] Span(std::string name, std::string detail);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string name_;
  std::string detail_;
};

// One trace line, line feed included: "[s.mmm] ThreadId(n) | kind | name | detail\n", the
// elapsed time truncated (not rounded) to milliseconds, the thread label right-aligned in 5
// columns and the kind in 9; longer values are written whole.
std::string format_line(std::chrono::nanoseconds elapsed, uint64_t thread, std::string_view name,
                        std::string_view kind, std::string_view detail);

}  // namespace trace
