#include "app/restart.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "guardian/process.hpp"
#include "platform/single_instance.hpp"
#include "util/fs.hpp"

namespace app {

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  const std::string all = util::read_file("/proc/self/cmdline").value_or("");
  size_t at = all.find('\0');
  if (at == std::string::npos) return args;
  for (++at; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

Result<void> start_successor(const std::filesystem::path& program) {
  platform::SingleInstance::release();
  guardian::Streams streams;
  streams.out = ::isatty(STDOUT_FILENO) ? guardian::Stream::Null : guardian::Stream::Own;
  streams.err = ::isatty(STDERR_FILENO) ? guardian::Stream::Null : guardian::Stream::Own;
  auto started =
      guardian::spawn_detached(program, own_arguments(), streams, {fmt::format("{}={}", kRestartOfVar, ::getpid())});
  if (!started) return fail(started.error());
  return {};
}

void wait_for_predecessor(std::chrono::milliseconds limit) {
  const char* v = std::getenv(kRestartOfVar);
  if (!v) return;
  const std::string_view text(v);
  uint32_t pid = 0;
  auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), pid);
  const bool valid = e == std::errc() && p == text.data() + text.size() && pid > 1;
  ::unsetenv(kRestartOfVar);
  if (!valid) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (guardian::pid_alive(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace app
