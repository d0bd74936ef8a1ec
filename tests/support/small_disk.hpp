#pragma once
// A data directory on a small file system of a test's own, for what the program does when the
// disk is full. The parent test runs its child test in a mount namespace of its own (as root,
// else inside a user namespace where this user is root); the child mounts a tmpfs there, at the
// folder that kSmallDiskEnv names. Where neither namespace can be had, both skip.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr const char* kSmallDiskEnv = "QAV_FULL_DISK_DIR";

// In the child: mounts a tmpfs of `size` ("1m", "96m") at the folder kSmallDiskEnv names and
// answers it. None when not run as a child (`why` says so) or when the mount is refused (`why`
// says why, and the parent learns it from standard output); the child then skips with `why`.
std::optional<std::filesystem::path> mount_small_disk(std::string_view size, std::string& why);

// Fills the file system of `file` with that one file until a write fails for want of room.
bool fill_up(const std::filesystem::path& file);

// In the parent: runs the child test `child` ("Suite.Name") of this program on a small disk,
// waiting up to `limit`; fails as the child fails, skips when no namespace or mount can be had.
void run_on_a_small_disk(const std::string& child, std::chrono::seconds limit);

}  // namespace testsupport
