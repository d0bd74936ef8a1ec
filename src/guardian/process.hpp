#pragma once
// What the guardian asks of the system about processes: whether one lives (procfs), when it
// started, which executable it runs, and starting a detached copy of a program. Linux only;
// any thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace guardian {

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat); none
// when it has no entry.
std::optional<uint64_t> process_start_time(uint32_t pid);

// Alive: the process has an entry in /proc and is not a zombie. A process whose main thread has
// ended while another of its threads is still on its way out (a killed process whose thread
// finishes a disk write) is alive: its files, locks and sockets are still open. With a known
// `start` (not 0), a process that started at another time is a reuse of the id and counts as
// dead.
bool pid_alive(uint32_t pid);
bool pid_alive(uint32_t pid, uint64_t start);

// The device and inode of a file (following links); none when it cannot be read.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::filesystem::path& path);
// The executable a process runs (/proc/<pid>/exe), even one deleted since it started.
std::optional<FileId> process_exe_id(uint32_t pid);

// The path of the running executable.
std::optional<std::filesystem::path> own_executable();

// Where a detached program's standard stream goes: the null device, or this process's own.
enum class Stream { Null, Own };
struct Streams {
  Stream in = Stream::Null;
  Stream out = Stream::Null;
  Stream err = Stream::Null;
};

// Starts `program` with `args` (after its own path), standard streams as `streams` says, in a
// session of its own, with default signal handling, no descriptor of ours but 0-2, and this
// process's environment (with `extra_env`, "NAME=value", added) and working directory. Not waited
// for. The new process id, or the system's error text.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                             Streams streams = {}, const std::vector<std::string>& extra_env = {});

}  // namespace guardian
