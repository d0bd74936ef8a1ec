#pragma once
// One desktop instance per data directory: the first launch holds a lock file and listens on a
// Unix socket, both in $XDG_RUNTIME_DIR (else a private folder under /tmp); a later launch
// finds the lock taken, tells the first one through the socket and ends. Only a peer of the
// same user is listened to. Plain POSIX: no toolkit needed.
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace platform {

class SingleInstance {
 public:
  enum class Outcome { First, HandedOver, Unreachable };

  // Takes the instance for `key` (the data directory). First: this process is the instance and
  // `on_other_launch` runs on a thread of its own at each later launch. HandedOver: another
  // instance holds the key and has been told; the caller ends. Unreachable: another instance
  // holds the key but could not be told (`why` says how); the caller must not run beside it.
  // Fails when the lock itself cannot be had or tried.
  static Result<Outcome> acquire(const std::string& key, std::function<void()> on_other_launch,
                                 std::string* why = nullptr);

  // Lets go of the instance this process holds (a restart hands it to its successor).
  static void release();

  // The folder of the lock and the socket.
  static Result<std::string> runtime_dir();
  // The file name stem for `key`: "qav-" and 16 hex digits.
  static std::string stem(const std::string& key);
};

}  // namespace platform
