#pragma once
// File helpers for stores. Stores are written whole through write_atomic: a reader or a crash
// sees either the old or the new file, never a torn one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

namespace fs = std::filesystem;

// Permission bits for files that hold secrets (configuration, provider settings).
inline constexpr mode_t kSecretFileMode = 0600;
// Permission bits for ordinary files: 0666 less the process's file-creation mask.
mode_t default_file_mode();

// Writes `data` to a temporary file in the same folder, flushes it to disk, gives it `mode`
// and renames it over `path`. The temporary file is removed on failure.
Result<void> write_atomic(const fs::path& path, std::string_view data, std::optional<mode_t> mode = {});

// Writes `data` straight into `path` (created or truncated). Not atomic: only for fallbacks.
Result<void> write_file(const fs::path& path, std::string_view data, mode_t mode = 0666);

// Whole file as bytes; nullopt when missing or unreadable.
std::optional<std::string> read_file(const fs::path& path);

// Appends `data` with one write to a file opened for appending (created with `mode` when
// missing). Lines written this way by several processes do not mix.
Result<void> append_file(const fs::path& path, std::string_view data, mode_t mode = 0666);

// Creates `dir` and its parents with the given mode for the folders it creates.
Result<void> ensure_dir(const fs::path& dir, mode_t mode = 0700);

// Creates `path` with mode 0600 and writes `bytes` into it. The file must not exist yet and a
// link there is not followed, so nobody else can have prepared or swapped it.
Result<void> write_private(const fs::path& path, std::string_view bytes);

// A new folder of mode 0700 in the system's temporary directory, named `prefix` and six random
// characters (mkdtemp): a place for files that a child process is to read.
Result<fs::path> make_private_dir(std::string_view prefix);

// Moves a store file that could not be read aside as "<name>.corrupt-<local time>" so that
// nothing writes over it, and says so on standard error. Returns the new path.
std::optional<fs::path> set_aside_corrupt(const fs::path& path, std::string_view reason);
}  // namespace util
