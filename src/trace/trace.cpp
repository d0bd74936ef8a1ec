#include "trace/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "util/task.hpp"
#include "util/utf8.hpp"

namespace trace {

namespace {

// Right-aligns `s` in `width` characters (code points), like the formatter's "{:>N}".
void put_right(std::string& out, std::string_view s, size_t width) {
  size_t chars = util::char_count(s);
  if (chars < width) out.append(width - chars, ' ');
  out.append(s);
}

}  // namespace

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::Init: return "init";
    case Kind::Enter: return "ENTER";
    case Kind::Exit: return "EXIT";
    case Kind::Event: return "EVENT";
  }
  return "EVENT";
}

std::string format_line(std::chrono::nanoseconds elapsed, uint64_t thread, std::string_view name,
                        std::string_view kind, std::string_view detail) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 0) ms = 0;
  std::string out = fmt::format("[{}.{:03}] ", ms / 1000, ms % 1000);
  put_right(out, fmt::format("ThreadId({})", thread), 5);
  out.append(" | ");
  put_right(out, kind, 9);
  out.append(" | ").append(name).append(" | ").append(detail).push_back('\n');
  return out;
}

void Tracer::init(const std::filesystem::path& data_dir) {
  std::lock_guard lock(init_mu_);
  if (enabled()) return;
  std::error_code ec;
  std::filesystem::rename(data_dir / "trace.log", data_dir / "trace.log.prev", ec);
  path_.set(data_dir / "trace.log");
  start_.set(std::chrono::steady_clock::now());
  enabled_.store(true, std::memory_order_release);
  log("trace", Kind::Init, "tracing enabled");
}

void Tracer::log(std::string_view name, Kind kind, std::string_view detail) const {
  if (!enabled()) return;
  const std::filesystem::path* file = path();
  if (file == nullptr) return;
  const auto* t0 = start();
  auto elapsed = t0 != nullptr ? std::chrono::steady_clock::now() - *t0 : std::chrono::nanoseconds::zero();
  std::string line = format_line(elapsed, util::thread_number(), name, kind_text(kind), detail);
  int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write of the whole line, so that concurrent writers interleave whole lines.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

Tracer& process() {
  static auto* tracer = new Tracer;
  return *tracer;
}

Span::Span(std::string name, std::string detail) : name_(std::move(name)), detail_(std::move(detail)) {
  log(name_, Kind::Enter, detail_);
}

Span::~Span() { log(name_, Kind::Exit, detail_); }

}  // namespace trace
