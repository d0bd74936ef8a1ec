#pragma once
// Fatal internal errors ("panics") and their record in "crash.log" of the data directory.
//
// A panic is any of these, and each one gives exactly one record plus the standard-error line
// [QAV] PANIC "<msg>" @ "<loc>"   (both JSON strings):
//  - crash::panic() or QAV_CHECK(): recorded where it happens (real file:line:column and stack),
//    then crash::Panic is thrown to end the current task. Panic is deliberately not a
//    std::exception, so `catch (const std::exception&)` lets it pass;
//  - any other exception escaping a util::spawn task or a util::Pool::post job: recorded when it
//    reaches the task's edge, where the task ends and the process lives on. By then the throw
//    site is unwound, so "loc" is "<unknown>:0:0" and the backtrace is the task edge's;
//  - std::terminate (an exception leaving main, a noexcept function or a bare std::thread):
//    recorded with the exception's message, then the process aborts;
//  - a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): recorded best effort by
//    async-signal-safe code (raw addresses as backtrace, "<unknown>:0:0" as loc), then the
//    signal takes its default action.
// Before install() panics print only the runtime's short report on standard error, and
// terminate and signals keep their defaults.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace crash {

// Installs the process-wide failure hook writing to `data_dir`/"crash.log", and the terminate
// and fatal-signal handlers. A later call replaces the hook (the new directory wins).
void install(const std::filesystem::path& data_dir);

// The newest `n` records of `data_dir`/"crash.log", newest first. Empty and broken lines are
// skipped; a missing or unreadable log gives an empty list.
std::vector<nlohmann::json> tail(const std::filesystem::path& data_dir, size_t n);

// Thrown by panic() once the failure is recorded; it unwinds and ends the current task. Task
// edges (util::spawn, util::Pool) swallow it without a second record. Do not catch it elsewhere.
class Panic {
 public:
  explicit Panic(std::string msg) : msg_(std::move(msg)) {}
  const std::string& message() const noexcept { return msg_; }

 private:
  std::string msg_;
};

// Records a fatal internal error at `loc` and ends the current task by throwing Panic.
[[noreturn]] void panic(std::string msg, std::source_location loc = std::source_location::current());

// Hook entry points; any thread. report() records one failure of the calling thread now.
void report(std::string_view msg, std::string_view loc) noexcept;
// A fatal error that ends the process (its caller writes its own line to standard error): one
// record in "crash.log" once install() has run, with the caller's location; nothing before.
void record_fatal(std::string_view msg, std::source_location loc = std::source_location::current()) noexcept;
// For task edges: records `e` with "<unknown>:0:0", unless it is a Panic (already recorded).
void report_exception(std::exception_ptr e) noexcept;

// Gives the calling thread an alternate signal stack so that a stack overflow still leaves a
// record. install() does it for its caller; util's threads do it when they start.
void prepare_thread() noexcept;

// ---- Building blocks (exposed for tests) -----------------------------------------------------

inline constexpr std::string_view kUnknownLoc = "<unknown>:0:0";
inline constexpr size_t kMsgChars = 500;
inline constexpr size_t kBacktraceChars = 8000;

// The text of an exception: what(), a thrown std::string / string_view / const char*, the
// message of a Panic; anything else is "non-string panic payload".
std::string payload_message(std::exception_ptr e);

// "file:line:column".
std::string format_loc(const std::source_location& loc);

// The calling thread's stack, one demangled frame per line, without this function's frame.
std::string capture_backtrace();

// The record object: "msg" cut to kMsgChars characters (code points, not bytes; invalid UTF-8
// replaced), "backtrace" to kBacktraceChars; its keys come out sorted: backtrace, loc, msg,
// thread, time.
nlohmann::json make_record(std::string_view time, std::string_view thread, std::string_view msg,
                           std::string_view loc, std::string_view backtrace);

// The standard-error line for a record, without its line feed.
std::string stderr_line(const nlohmann::json& record);

// Appends `record` as one compact JSON line to `data_dir`/"crash.log" (created 0666 before the
// umask). Failures are ignored.
void append_record(const std::filesystem::path& data_dir, const nlohmann::json& record);

}  // namespace crash

// An internal check: when `cond` is false, panics with `msg` at this line.
#define QAV_CHECK(cond, msg)         \
  do {                               \
    if (!(cond)) [[unlikely]]        \
      ::crash::panic((msg));         \
  } while (0)
