#pragma once
// Unpacking an update archive (a gzip-compressed tar) into an empty folder, with libarchive
// opened on first use. Only plain files, folders and links that stay inside the folder are
// written; an archive that holds anything else fails whole. Any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace update {

struct UnpackLimits {
  uint64_t max_bytes = uint64_t{1} << 30;  // the sum of the entries' sizes
  uint64_t max_entries = 20000;
  std::chrono::milliseconds max_time{120000};
};

// Unpacks `archive` into `into` (an existing folder, ideally empty). Fails, with a text for
// "解包失败: {}", on an archive that cannot be read or that breaks a limit, and on an entry
// with an absolute path, a ".." part, a device or other special file, or a link (symbolic or
// hard) that leads out of `into`. Set-id and sticky bits are dropped. What was written before
// a failure stays.
Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into,
                            const UnpackLimits& limits = {});

}  // namespace update
