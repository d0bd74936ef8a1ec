#include "crash/crash.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/log.hpp"
#include "util/task.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace crash {

namespace {

using nlohmann::json;

constexpr std::string_view kNonString = "non-string panic payload";

// The hook's directory. Leaked on purpose: detached threads may still panic while the process
// exits and static destructors run.
struct Hook {
  std::mutex mu;
  std::optional<std::filesystem::path> dir;
  // Every "crash.log" path handed to the signal handler; kept, as a handler may still read one.
  std::deque<std::string> signal_paths;
};
Hook& hook() {
  static auto* h = new Hook;
  return *h;
}

// What the fatal-signal handler reads, prepared by install().
std::atomic<const char*> g_log_path{nullptr};  // "crash.log" path, owned by Hook
std::atomic<long> g_utc_offset{0};             // seconds east of UTC at install time
std::atomic<uintptr_t> g_exe_base{0}, g_exe_lo{0}, g_exe_hi{0};

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// "module(mangled+0x1c) [0xaddr]" -> "demangled+0x1c at module [0xaddr]"; other shapes unchanged.
std::string pretty_frame(std::string_view raw) {
  size_t open = raw.find('(');
  size_t close = raw.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(raw);
  size_t plus = raw.find('+', open);
  size_t sym_end = (plus != std::string_view::npos && plus < close) ? plus : close;
  std::string mangled(raw.substr(open + 1, sym_end - open - 1));
  if (mangled.empty()) return std::string(raw);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  std::string_view offset = raw.substr(sym_end, close - sym_end);
  std::string_view rest = raw.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return fmt::format("{}{} at {} {}", name, offset, raw.substr(0, open), rest);
}

// ---- Fatal signals ---------------------------------------------------------------------------
// Only async-signal-safe calls below this line (open, write, close, time, raise; backtrace()
// once libgcc is loaded, which install() makes sure of).

// A fixed buffer that silently drops what does not fit.
struct SigBuf {
  char* p;
  size_t cap;
  size_t n = 0;
  void put(char c) {
    if (n < cap) p[n++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void put_dec(unsigned long v, int width = 0) {
    char t[24];
    int i = 0;
    do {
      t[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (i < width) t[i++] = '0';
    while (i > 0) put(t[--i]);
  }
  void put_hex(uintptr_t v) {
    char t[20];
    int i = 0;
    do {
      t[i++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    put("0x");
    while (i > 0) put(t[--i]);
  }
  // The inside of a JSON string.
  void put_json(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c == '\n') {
        put("\\n");
      } else if (c < 0x20) {
        put("\\u00");
        put("0123456789abcdef"[c >> 4]);
        put("0123456789abcdef"[c & 15]);
      } else {
        put(static_cast<char>(c));
      }
    }
  }
  void put_json(const char* s) { put_json(s, std::strlen(s)); }
};

void write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    len -= static_cast<size_t>(w);
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Local time from the offset captured at install (no tz lock in here): "%Y-%m-%d %H:%M:%S".
void put_time(SigBuf& b) {
  long t = static_cast<long>(::time(nullptr)) + g_utc_offset.load(std::memory_order_relaxed);
  long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long secs = t - days * 86400;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  long z = days + 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned long>(z - era * 146097);
  unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = static_cast<long>(yoe) + era * 400;
  unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned long mp = (5 * doy + 2) / 153;
  unsigned long d = doy - (153 * mp + 2) / 5 + 1;
  unsigned long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  b.put_dec(static_cast<unsigned long>(y), 4);
  b.put('-');
  b.put_dec(m, 2);
  b.put('-');
  b.put_dec(d, 2);
  b.put(' ');
  b.put_dec(static_cast<unsigned long>(secs / 3600), 2);
  b.put(':');
  b.put_dec(static_cast<unsigned long>(secs / 60 % 60), 2);
  b.put(':');
  b.put_dec(static_cast<unsigned long>(secs % 60), 2);
}

// The record's buffers live here, not on the handler's stack: the alternate stack it runs on may
// be a sanitizer's 32 KiB, of which the signal frame alone takes up to 11 KiB on some CPUs.
// One handler at a time uses them; another signal meanwhile prints its line only.
char g_sig_bt[kBacktraceChars];
char g_sig_rec[2 * kBacktraceChars + 512];
std::atomic_flag g_sig_busy = ATOMIC_FLAG_INIT;

void on_fatal_signal(int sig, siginfo_t*, void*) {
  int saved_errno = errno;
  const char* name = signal_name(sig);

  char line[128];
  SigBuf e{line, sizeof line};
  e.put("[QAV] PANIC \"fatal signal ");
  e.put(name);
  e.put("\" @ \"<unknown>:0:0\"\n");
  write_all(STDERR_FILENO, line, e.n);

  const char* path = g_log_path.load(std::memory_order_acquire);
  if (path != nullptr && !g_sig_busy.test_and_set(std::memory_order_acquire)) {
    // The backtrace as plain text, cut to its character limit (it is ASCII), then the record.
    void* frames[64];
    int count = ::backtrace(frames, 64);
    char* bt = g_sig_bt;
    SigBuf b{bt, sizeof g_sig_bt};
    uintptr_t base = g_exe_base.load(), lo = g_exe_lo.load(), hi = g_exe_hi.load();
    for (int i = 0; i < count; ++i) {
      auto addr = reinterpret_cast<uintptr_t>(frames[i]);
      if (i > 0) b.put('\n');
      b.put_dec(static_cast<unsigned long>(i));
      b.put(": ");
      b.put_hex(addr);
      if (addr >= lo && addr < hi) {
        b.put(" (");
        b.put(program_invocation_short_name);
        b.put('+');
        b.put_hex(addr - base);
        b.put(')');
      }
    }

    char* rec = g_sig_rec;
    SigBuf r{rec, sizeof g_sig_rec - 1};
    r.put("{\"backtrace\":\"");
    r.put_json(bt, b.n);
    r.put("\",\"loc\":\"<unknown>:0:0\",\"msg\":\"fatal signal ");
    r.put(name);
    r.put("\",\"thread\":\"");
    const char* thread = util::thread_name_raw();
    r.put_json(thread != nullptr ? thread : "<unnamed>");
    r.put("\",\"time\":\"");
    put_time(r);
    r.put("\"}");
    rec[r.n++] = '\n';

    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, rec, r.n);
      ::close(fd);
    }
  }

  errno = saved_errno;
  // SA_RESETHAND restored the default action; the signal is delivered again once we return.
  ::raise(sig);
}

// ---- terminate -------------------------------------------------------------------------------

thread_local bool t_terminating = false;

[[noreturn]] void on_terminate() noexcept {
  if (!t_terminating) {
    t_terminating = true;
    if (std::exception_ptr e = std::current_exception()) {
      report_exception(e);
    } else {
      report("terminate called without an active exception", kUnknownLoc);
    }
  }
  ::signal(SIGABRT, SIG_DFL);  // recorded already; the abort must not give a second record
  std::abort();
}

int note_exe_range(dl_phdr_info* info, size_t, void*) {
  // The first object is the program itself.
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (lo < hi) {
    g_exe_base.store(info->dlpi_addr);
    g_exe_lo.store(lo);
    g_exe_hi.store(hi);
  }
  return 1;
}

void install_handlers() {
  // Loads libgcc now, so that the signal handler need not. No room asked: glibc opens the
  // unwinder before it looks at the size, and an unwinding here would read the program's unwind
  // tables, a dozen page faults of every start.
  void* warm[1];
  ::backtrace(warm, 0);
  dl_iterate_phdr(note_exe_range, nullptr);
  std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

// A per-thread alternate signal stack, removed when the thread ends.
struct AltStack {
  void* mem = nullptr;
  size_t size = 0;
  AltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
    mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      mem = nullptr;
      return;
    }
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mem, size);
      mem = nullptr;
    }
  }
  ~AltStack() {
    if (mem == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
    ::munmap(mem, size);
  }
};

}  // namespace

// ---- Building blocks -------------------------------------------------------------------------

std::string payload_message(std::exception_ptr e) {
  if (!e) return std::string(kNonString);
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& s) {
    return s;
  } catch (std::string_view s) {
    return std::string(s);
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string(kNonString);
  } catch (...) {
    return std::string(kNonString);
  }
}

std::string format_loc(const std::source_location& loc) {
  return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

__attribute__((noinline)) std::string capture_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    std::string frame = symbols != nullptr ? pretty_frame(symbols[i]) : fmt::format("{}", frames[i]);
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("{:>4}: {}", i - 1, frame);
  }
  std::free(symbols);
  return out;
}

json make_record(std::string_view time, std::string_view thread, std::string_view msg,
                 std::string_view loc, std::string_view backtrace) {
  json r = json::object();  // a sorted map: the keys are written in order
  r["backtrace"] = std::string(util::cut_chars(util::lossy_utf8(backtrace), kBacktraceChars));
  r["loc"] = util::lossy_utf8(loc);
  r["msg"] = std::string(util::cut_chars(util::lossy_utf8(msg), kMsgChars));
  r["thread"] = util::lossy_utf8(thread);
  r["time"] = std::string(time);
  return r;
}

std::string stderr_line(const json& record) {
  return fmt::format("[QAV] PANIC {} @ {}", dump(record.value("msg", json(""))),
                     dump(record.value("loc", json(""))));
}

void append_record(const std::filesystem::path& data_dir, const json& record) {
  std::string line = dump(record);
  line.push_back('\n');
  int fd = ::open((data_dir / "crash.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line.data(), line.size());
  ::close(fd);
}

// ---- Hook ------------------------------------------------------------------------------------

void report(std::string_view msg, std::string_view loc) noexcept {
  try {
    std::optional<std::filesystem::path> dir;
    {
      std::lock_guard lock(hook().mu);
      dir = hook().dir;
    }
    std::string thread = util::thread_name().value_or("<unnamed>");
    if (!dir) {
      // No hook yet: the runtime's short report, and nothing else.
      util::write_stderr_line("", fmt::format("thread '{}' panicked at {}:\n{}", thread, loc, msg));
      return;
    }
    json rec = make_record(util::now_ts(), thread, msg, loc, capture_backtrace());
    util::write_stderr_line("", stderr_line(rec));
    append_record(*dir, rec);
  } catch (...) {
    // Best effort: a failure while recording a failure is dropped.
  }
}

void record_fatal(std::string_view msg, std::source_location loc) noexcept {
  try {
    std::optional<std::filesystem::path> dir;
    {
      std::lock_guard lock(hook().mu);
      dir = hook().dir;
    }
    if (!dir) return;
    append_record(*dir, make_record(util::now_ts(), util::thread_name().value_or("<unnamed>"), msg, format_loc(loc),
                                    capture_backtrace()));
  } catch (...) {
  }
}

void report_exception(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const Panic&) {
    return;  // recorded where it was raised
  } catch (...) {
  }
  std::string msg;
  try {
    msg = payload_message(e);
  } catch (...) {
    msg = kNonString;
  }
  report(msg, kUnknownLoc);
}

void panic(std::string msg, std::source_location loc) {
  report(msg, format_loc(loc));
  throw Panic(std::move(msg));
}

void prepare_thread() noexcept {
  try {
    thread_local AltStack alt;
    (void)alt;
  } catch (...) {
  }
}

namespace {
// util's threads report here from the moment this file is part of the program, not only after
// install(): until then a report is the runtime's short one, as for any other panic.
[[maybe_unused]] const bool g_thread_hooks = (util::set_thread_hooks({&prepare_thread, &report_exception}), true);
}  // namespace

void install(const std::filesystem::path& data_dir) {
  {
    std::lock_guard lock(hook().mu);
    hook().dir = data_dir;
    hook().signal_paths.push_back((data_dir / "crash.log").string());
    g_log_path.store(hook().signal_paths.back().c_str(), std::memory_order_release);
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&t, &tm) != nullptr) g_utc_offset.store(tm.tm_gmtoff);
  static std::once_flag once;
  std::call_once(once, install_handlers);
  prepare_thread();
}

std::vector<json> tail(const std::filesystem::path& data_dir, size_t n) {
  std::vector<json> out;
  std::ifstream in(data_dir / "crash.log", std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  std::reverse(out.begin(), out.end());
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace crash
