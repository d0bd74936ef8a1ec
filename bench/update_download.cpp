// The update download beside `curl -o`: one loopback server holds a 200 MiB archive, and each
// round fetches it once with the curl command and once through update::download_update (release
// check, transfer to disk, SHA-256 and the Ed25519 check included). Prints the throughput of
// both and their ratio (median of the rounds); the target is at least 0.9.
//
//   bench_update_download [MiB] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fakes/raw_server.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/update_keys.hpp"
#include "test_support.hpp"
#include "update/update.hpp"
#include "util/ids.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const auto& keys = testsupport::UpdateKeys::get();
  if (!keys.ok() || qav_test::find_program("curl").empty()) {
    std::fprintf(stderr, "needs the openssl and curl commands\n");
    return 1;
  }

  std::string archive(mib << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= archive.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(archive.data() + i, &v, 8);
  }
  const std::string version = "999.0.0";
  const std::string signature =
      keys.sign(update::signed_line(version, util::to_hex(security::bytes_of(security::sha256(archive)))));

  // A plain socket writer, so that the server is not what limits either client.
  std::string base;
  auto answer = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  fakes::RawServer server([&](fakes::RawConnection& c) {
    auto req = c.read_request();
    if (!req) return;
    if (req->target == "/latest.json") {
      const std::string doc = nlohmann::json{{"version", version},
                                             {"assets", {{"linux-x64", base + "/QAV_bench_linux-x64.tar.gz"}}}}
                                  .dump();
      c.write(answer(doc) + doc);
    } else if (req->target == "/QAV_bench_linux-x64.tar.gz") {
      c.write(answer(archive));
      c.write(archive);
    } else if (req->target == "/QAV_bench_linux-x64.tar.gz.sig") {
      c.write(answer(signature) + signature);
    } else {
      c.write("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
  });
  base = server.url("");
  if (base.ends_with('/')) base.pop_back();

  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  qav_test::ScopedEnv env("QAV_FAKE_UPDATE_URL", base + "/latest.json");

  std::vector<double> curl_rates, ours_rates;
  const double bytes = static_cast<double>(archive.size());
  for (int round = 0; round < rounds; ++round) {
    const fs::path out = dir.path() / "curl.out";
    auto t0 = Clock::now();
    auto r = testsupport::run_process({"curl", "-s", "-o", out.string(), base + "/QAV_bench_linux-x64.tar.gz"});
    const double curl_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.exit_code != 0 || fs::file_size(out) != archive.size()) {
      std::fprintf(stderr, "curl failed: %s\n", r.err.c_str());
      return 1;
    }
    fs::remove(out);

    // A fresh start each round: nothing staged, nothing remembered of the release.
    fs::remove_all(dir.path() / "upgrade");
    update::ReleaseCache cache;
    auto settings = update::Settings::from_build();
    settings.public_key = keys.public_key();
    settings.cache = &cache;
    t0 = Clock::now();
    auto done = update::download_update(*ctx, settings);
    const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done || (*done)["state"] != "downloaded") {
      std::fprintf(stderr, "download failed: %s\n", done ? done->dump().c_str() : done.error().c_str());
      return 1;
    }
    curl_rates.push_back(bytes / curl_s / (1 << 20));
    ours_rates.push_back(bytes / ours_s / (1 << 20));
    std::printf("round %d: curl -o %.0f MiB/s, download_update %.0f MiB/s\n", round + 1, curl_rates.back(),
                ours_rates.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double c = median(curl_rates), o = median(ours_rates);
  std::printf("%zu MiB: curl -o %.0f MiB/s, download_update %.0f MiB/s, ratio %.2f (target >= 0.90)\n", mib, c, o,
              o / c);
  return 0;
}
