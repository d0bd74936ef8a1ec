// Installing an update beside what a user would do by hand: one signed archive of a 150 MiB
// install folder (made by scripts/package.sh), and each round installs it once with
// `tar -xzf` into a folder beside the install and two `mv` (old folder aside, new one in), and
// once through update::apply_update (signature check, libarchive, the swap). Prints both times
// and their ratio (median of the rounds); the target is at most 1.3.
//
//   bench_update_apply [MiB] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/update_keys.hpp"
#include "test_support.hpp"
#include "update/update.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool run(const std::vector<std::string>& argv) {
  auto r = testsupport::run_process(argv, {}, std::chrono::minutes(5));
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// A fresh running install folder at `dir`/QAV from the template, with no backup beside it.
void reset(const fs::path& dir, const fs::path& tmpl) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(tmpl, dir / "QAV", fs::copy_options::recursive);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 150;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto& keys = testsupport::UpdateKeys::get();
  if (!keys.ok()) {
    std::fprintf(stderr, "needs the openssl command\n");
    return 1;
  }
  qav_test::TempDir work;
  const std::string script = std::string(QAV_SOURCE_DIR) + "/scripts/package.sh";

  // The program of the new release: half random (as compiled code compresses poorly), half text.
  std::string program(mib << 20, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= program.size() / 2; i += 8) {
    const uint64_t v = rng();
    std::memcpy(program.data() + i, &v, 8);
  }
  for (size_t i = program.size() / 2; i < program.size(); ++i) program[i] = "abcdefgh \n"[rng() % 10];
  std::ofstream(work.path() / "new-qav", std::ios::binary) << program;
  std::ofstream(work.path() / "old-qav", std::ios::binary) << "#!/bin/sh\n";
  fs::permissions(work.path() / "new-qav", fs::perms::owner_all);
  fs::permissions(work.path() / "old-qav", fs::perms::owner_all);
  if (!run({"bash", script, "--out", (work.path() / "pkg").string(), "--version", "99.0.0", "--binary",
            (work.path() / "new-qav").string(), "--key", keys.key_path().string()}) ||
      !run({"bash", script, "--out", (work.path() / "tmpl").string(), "--version", "0.6.22", "--binary",
            (work.path() / "old-qav").string()}))
    return 1;
  const fs::path archive = work.path() / "pkg" / "QAV_99.0.0_linux-x64.tar.gz";
  const fs::path tmpl = work.path() / "tmpl" / "QAV";
  std::printf("archive: %.1f MiB, unpacked %zu MiB\n", static_cast<double>(fs::file_size(archive)) / (1 << 20), mib);

  const fs::path inst = work.path() / "inst";
  const fs::path data = work.path() / "data";
  std::vector<double> by_hand, ours, ratios;
  for (int round = 0; round < rounds; ++round) {
    // By hand: unpack beside the install, old folder aside, new one in.
    reset(inst, tmpl);
    fs::create_directories(inst / ".new");
    auto t0 = Clock::now();
    if (!run({"tar", "-xzf", archive.string(), "-C", (inst / ".new").string()}) ||
        !run({"mv", (inst / "QAV").string(), (inst / "QAV.old").string()}) ||
        !run({"mv", (inst / ".new" / "QAV").string(), (inst / "QAV").string()}))
      return 1;
    by_hand.push_back(seconds_since(t0));

    // The program's install, the archive staged as the download leaves it.
    reset(inst, tmpl);
    fs::remove_all(data);
    fs::create_directories(data / "upgrade");
    fs::create_hard_link(archive, data / "upgrade" / archive.filename());
    fs::create_hard_link(update::signature_path(archive), update::signature_path(data / "upgrade" / archive.filename()));
    std::ofstream(data / "upgrade" / "state.json")
        << nlohmann::json{{"file", archive.filename().string()}, {"state", "downloaded"}, {"version", "99.0.0"}}.dump();
    auto ctx = state::Ctx::load_from(data);
    update::ApplyOptions options;
    options.current_version = "0.6.22";
    options.executable = inst / "QAV" / "bin" / "qav";
    options.public_key = keys.public_key();
    t0 = Clock::now();
    auto done = update::apply_update(*ctx, false, options);
    ours.push_back(seconds_since(t0));
    if (!done) {
      std::fprintf(stderr, "apply failed: %s\n", done.error().c_str());
      return 1;
    }
    ratios.push_back(ours.back() / by_hand.back());
    std::printf("round %d: tar + mv %.3f s, apply_update %.3f s, ratio %.2f\n", round + 1, by_hand.back(),
                ours.back(), ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("median ratio (apply_update / tar + mv): %.2f (target <= 1.3)\n", median);
  return median <= 1.3 ? 0 : 2;
}
