// Reading JSON on each vector kernel the CPU runs, side by side in one run: a chat store of long
// mixed texts read whole (Reader::skip, as a load checks every value) and cut at its sessions
// (split_member_array, as a threaded load does), and small event batches cut into their items
// (ItemCutter, as the worker's event sink does). Rounds alternate the kernels;
// each figure is the median. "westmere+" is the reading as it was before the kernels: simdjson's
// best index pass with the 16-byte string scan.
//
//   bench_json_read [--sessions N] [--messages M] [--rounds R] [--file PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "util/json_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string bench_read_words(std::mt19937& rng, int words) {
  static const char* kWords[] = {"hello", "world", "文件", "读取", "the", "quick", "brown", "fox", "函数", "代码",
                                 "error:", "\\\"quoted\\\"", "path/to/file.py", "line\\nbreak", "tab\\there", "数据",
                                 "会话", "std::vector<int>", "请帮我看看这个问题", "OK.", "\\\\n"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

std::string bench_read_store(int sessions, int messages) {
  std::mt19937 rng(7);
  std::string s = "{\"sessions\":[";
  for (int i = 0; i < sessions; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"s" + std::to_string(i) + "\",\"title\":\"" + bench_read_words(rng, 4) + "\",\"messages\":[";
    for (int j = 0; j < messages; ++j) {
      if (j) s += ',';
      s += "{\"role\":\"" + std::string(j % 2 ? "assistant" : "user") + "\",\"content\":\"" +
           bench_read_words(rng, 10 + static_cast<int>(rng() % 80)) + "\",\"ts\":" + std::to_string(1700000000 + j) + "}";
    }
    s += "]}";
  }
  return s + "]}";
}

std::vector<std::string> bench_read_batches(int count) {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string b = "[";
    for (int j = 0; j < 8; ++j) {
      if (j) b += ',';
      b += "{\"type\":\"delta\",\"session\":\"s1\",\"seq\":" + std::to_string(i * 8 + j) + ",\"text\":\"" +
           bench_read_words(rng, 5 + static_cast<int>(rng() % 20)) + "\"}";
    }
    out.push_back(b + "]");
  }
  return out;
}

struct Row {
  std::string name;
  std::vector<double> store_ms, batch_ms, split_ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 2000, messages = 50, rounds = 7;
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
    else if (a == "--messages") messages = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--file") file = argv[i + 1];
  }
  std::string store_text;
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    store_text = ss.str();
  } else {
    store_text = bench_read_store(sessions, messages);
  }
  const auto store = util::json::Text::copy(store_text);
  const auto batches = bench_read_batches(20000);
  size_t batch_bytes = 0;
  for (const auto& b : batches) batch_bytes += b.size();
  const std::string best(util::json::kernel());
  std::printf("kernel picked: %s; store %.1f MB, %zu batches of 8 events (%.1f MB)\n", best.c_str(),
              static_cast<double>(store_text.size()) / 1e6, batches.size(), static_cast<double>(batch_bytes) / 1e6);

  std::vector<Row> rows;
  for (const char* k : {"fallback", "westmere+", "westmere", "haswell", "icelake"}) {
    std::string name = k;
    bool plus = name == "westmere+";
    if (!util::json::force_kernel(plus ? "westmere" : name)) continue;
    rows.push_back({name, {}, {}});
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& row : rows) {
      const bool plus = row.name == "westmere+";
      util::json::force_kernel(plus ? "westmere" : row.name);
      if (plus) simdjson::get_active_implementation() = simdjson::get_available_implementations()[best];
      // A fresh thread: its kept parsers are made on the kernel just set.
      std::thread([&] {
        auto t0 = Clock::now();
        util::json::Reader reader(store, 64);
        if (!reader.skip() || !reader.finish()) std::fprintf(stderr, "store did not read on %s\n", row.name.c_str());
        row.store_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        t0 = Clock::now();
        auto split = util::json::split_member_array(store.view(), "sessions");
        row.split_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!split) std::fprintf(stderr, "store did not split on %s\n", row.name.c_str());
        util::json::ItemCutter cutter;
        size_t items = 0;
        t0 = Clock::now();
        for (const auto& b : batches) {
          if (!cutter.cut(b, 64)) std::fprintf(stderr, "batch did not cut on %s\n", row.name.c_str());
          items += cutter.items().size();
        }
        row.batch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (items != batches.size() * 8) std::fprintf(stderr, "lost items on %s\n", row.name.c_str());
      }).join();
    }
  }
  util::json::force_kernel(best);
  double base_store = 0, base_batch = 0, base_split = 0;
  for (auto& row : rows)
    if (row.name == "westmere+")
      base_store = median(row.store_ms), base_batch = median(row.batch_ms), base_split = median(row.split_ms);
  std::printf("%-10s %12s %10s %12s %10s %14s %10s\n", "kernel", "store (ms)", "vs before", "split (ms)", "vs before",
              "batches (ms)", "vs before");
  for (auto& row : rows) {
    double s = median(row.store_ms), sp = median(row.split_ms), b = median(row.batch_ms);
    std::printf("%-10s %12.1f %9.2fx %12.1f %9.2fx %14.1f %9.2fx\n", row.name.c_str(), s, base_store / s, sp,
                base_split / sp, b, base_batch / b);
  }
  return 0;
}
