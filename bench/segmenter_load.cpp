// First-use cost of the word segmenter: load time and resident memory of the process, then the
// cutting speed on mixed text. Targets: load under 150 ms, resident memory under 40 MB.
// Exits with 1 when a target is missed.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "segmenter/segmenter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Resident set size of this process in MB, from /proc/self/status.
double rss_mb(const char* field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  return -1;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  constexpr double kMaxLoadMs = 150, kMaxRssMb = 40;
  const double rss_before = rss_mb();

  auto t = Clock::now();
  const segmenter::Segmenter& seg = segmenter::shared();
  const double load_ms = ms_since(t);
  const double rss_after = rss_mb();

  std::string text;
  while (text.size() < (4u << 20))
    text += "小明硕士毕业于中国科学院计算所，后在日本京都大学深造。他来到了网易杭研大厦，"
            "用C++和python3.11写了e-mail程序 (v1.2.3)。工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作。\n";
  std::size_t pieces = 0;
  t = Clock::now();
  pieces += seg.cut(text, false).size();
  const double cut_ms = ms_since(t);
  t = Clock::now();
  pieces += seg.cut_for_search(text, true).size();
  const double search_ms = ms_since(t);
  const double mb = static_cast<double>(text.size()) / (1 << 20);

  std::printf("dictionary words      %zu\n", seg.word_count());
  std::printf("first-use load        %.1f ms (target < %.0f)\n", load_ms, kMaxLoadMs);
  std::printf("resident memory       %.1f MB after load, %.1f MB before (target < %.0f)\n", rss_after, rss_before,
              kMaxRssMb);
  std::printf("cut, model off        %.1f MB/s\n", mb / (cut_ms / 1000));
  std::printf("search mode, model on %.1f MB/s (%zu pieces in all)\n", mb / (search_ms / 1000), pieces);
  const bool ok = load_ms < kMaxLoadMs && rss_after < kMaxRssMb;
  std::printf("%s\n", ok ? "targets met" : "TARGET MISSED");
  return ok ? 0 : 1;
}
