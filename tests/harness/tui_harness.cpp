// The full-screen interface over a scripted driver, for the tests that drive it in tmux.
// QAV_DATA_DIR names the data directory. Lines: "/quit" quits, "/help" prints the help, "slow"
// streams a little and then waits until it is stopped, "fail" fails, "long" prints 40 lines,
// "panic" ends the process from a thread, anything else streams a Chinese answer in pieces, runs one tool call and finishes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "state/ctx.hpp"
#include "terminal/commands.hpp"
#include "tui/full.hpp"

namespace {

using nlohmann::json;

constexpr std::string_view kAnswer =
    "这是一个用来检查换行的中文回答，每个汉字占两列，所以一行放不下的时候要在正确的列上换行，不能把字切成两半。"
    "宽屏上也一样：一百二十列的终端里，这段回答同样要折成两行以上，每一行都不能超过右边的边框。";

class ScriptedDriver : public tui::full::Driver {
 public:
  Result<tui::Flow> handle(const std::string& line, tui::Out& out,
                           const std::function<void(const json&)>& emit) override {
    if (line == "/quit") return tui::Flow::Quit;
    if (line == "/help") {
      out.line(tui::kHelpText);
      return tui::Flow::Continue;
    }
    if (line == "fail") return fail("provider unreachable");
    if (line == "panic") {
      // An exception that leaves a thread ends the process through std::terminate.
      std::thread([] { throw std::runtime_error("boom"); }).join();
    }
    if (line == "long") {
      for (int i = 1; i <= 40; ++i) out.line(fmt::format("line {}", i));
      return tui::Flow::Continue;
    }
    if (line.starts_with("/")) return fail("Unknown {} — try /help", line);
    stop_ = false;
    running_ = true;
    struct Done {
      std::atomic<bool>& r;
      ~Done() { r = false; }
    } done{running_};
    emit(json{{"type", "round_start"}});
    if (line == "slow") {
      emit(json{{"type", "delta"}, {"text", "思考"}});
      for (int i = 0; i < 3000 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      emit(json{{"type", "error"}, {"error", "已中断"}, {"interrupted", true}});
      return fail("已中断");
    }
    // The answer arrives in pieces of a few characters.
    std::string_view rest = kAnswer;
    while (!rest.empty()) {
      size_t n = std::min<size_t>(rest.size(), 12);  // four Chinese characters
      emit(json{{"type", "delta"}, {"text", std::string(rest.substr(0, n))}});
      rest.remove_prefix(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    json call = {{"tool", "shell"}, {"params", {{"command", "echo hi"}}}, {"ok", true}};
    emit(json{{"type", "round_tools_starting"}, {"count", 1}, {"pending", json::array()}});
    emit(json{{"type", "tools"}, {"visible", ""}, {"calls", json::array({call})}});
    emit(json{{"type", "round_start"}});
    emit(json{{"type", "delta"}, {"text", "完成。"}});
    emit(json{{"type", "final"}, {"messages", json::array()}});
    return tui::Flow::Continue;
  }

  bool request_stop() override {
    if (!running_) return false;
    stop_ = true;
    return true;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
};

}  // namespace

int main() {
  auto ctx = state::Ctx::load();
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    return 1;
  }
  tui::full::run(*ctx, std::make_shared<ScriptedDriver>(), [] {
    std::puts("line mode");
  });
}
