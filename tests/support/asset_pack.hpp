#pragma once
// Packs a folder with the build's own packer (tools/pack_assets.mjs, run by node) and reads the
// result as an asset table, for suites that need a front end of their own.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "assets/table.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace testsupport {

// The pack's bytes, or none (with the reason in `why`) when node is missing or the packer fails.
inline std::optional<std::string> pack_folder(const std::filesystem::path& folder, const std::filesystem::path& out,
                                              std::string* why) {
  const std::string node = qav_test::find_program("node");
  if (node.empty()) {
    *why = "node is not installed";
    return std::nullopt;
  }
  auto r = run_process({node, std::string(QAV_SOURCE_DIR) + "/tools/pack_assets.mjs", folder.string(), out.string()});
  if (r.exit_code != 0) {
    *why = "the packer failed: " + r.err;
    return std::nullopt;
  }
  std::ifstream in(out, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testsupport
