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

namespace app {

Result<void> start_successor(const std::filesystem::path& program) {
  platform::SingleInstance::release();
  auto started = guardian::spawn_detached_with_streams(program, {}, {fmt::format("{}={}", kRestartOfVar, ::getpid())});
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
