// One full model step of the autopilot whose reply asks for four read-only built-in calls
// (read_file, text tool protocol), against the fake provider on loopback, side by side with the
// same request and the same four calls made directly in the same run. Each figure is the median
// of the runs; the step must stay within 1.1 times the direct path. Exits with 1 when it does not.
//
//   bench_autopilot_step [--runs R]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/execute.hpp"
#include "ai/oneshot.hpp"
#include "ai/settings_store.hpp"
#include "ai/system_prompt.hpp"
#include "autopilot/autopilot.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "state/ctx.hpp"
#include "tools/builtins.hpp"
#include "util/json_array.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 41;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  std::string tmpl = (std::filesystem::temp_directory_path() / "qav-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const std::filesystem::path dir(tmpl);
  {
    std::ofstream f(dir / "notes.txt");
    for (int i = 0; i < 200; ++i) f << "line " << i << " of the notes that the step reads\n";
  }
  fakes::FakeProvider fake;
  fake.start();
  json calls = json::array();
  for (int i = 0; i < 4; ++i) calls.push_back({{"tool", "read_file"}, {"params", {{"path", (dir / "notes.txt").string()}}}});
  fake.set_default(fakes::FakeReply::with_text("```json\n" + calls.dump() + "\n```"));

  auto ctx = state::Ctx::load_from(dir);
  tools::install_builtin_handlers(*ctx);
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-bench", "m1", true}};
  ctx->config.lock()->compat_mode = true;
  (void)goal::create_goal(ctx->goal_store, "bench", "", "user", std::nullopt);

  auto direct = [&] {
    std::vector<ai::ChatMessage> msgs{ai::ChatMessage::system(ai::system_prompt_mode(*ctx, std::nullopt, false)),
                                      ai::ChatMessage::user(std::string(autopilot::kStepPromptText))};
    auto reply = ai::chat(*ctx, msgs);
    auto arr = util::parse_json_array(reply ? *reply : std::string());
    int ok = 0;
    for (const auto& el : arr ? *arr : std::vector<json>{})
      ok += agent::execute_tool_call(ctx, std::nullopt, el["tool"].get<std::string>(), el["params"]).has_value();
    return ok;
  };
  // Warm both paths (prompt caches, connections, the segmenter).
  (void)direct();
  (void)autopilot::autonomous_step(ctx);

  std::vector<double> step, plain;
  int ok_calls = 0;
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    ok_calls = direct();
    plain.push_back(ms_since(t));
    t = Clock::now();
    (void)autopilot::autonomous_step(ctx);
    step.push_back(ms_since(t));
  }
  ctx->flush_deferred();
  const double s = median(step), d = median(plain);
  std::printf("calls=%d step_ms=%.2f direct_ms=%.2f ratio=%.3f\n", ok_calls, s, d, s / d);
  ctx.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (s > 1.1 * d) {
    std::printf("target missed: the step within 1.1x the direct path\n");
    return 1;
  }
  return 0;
}
