#pragma once
// One Xlib connection that never ends the process: protocol errors and a lost server are
// trapped per connection and handed back by sync() as error texts. A connection belongs to one
// thread at a time. Connections of other code in the process keep the error handlers they had.
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

typedef struct _XDisplay Display;

namespace platform::x11 {

class Connection {
 public:
  // Opens the display named by DISPLAY; the error names what is missing (DISPLAY unset, a
  // Wayland session, a display that does not answer).
  static Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* dpy() const { return dpy_; }
  const std::string& name() const { return name_; }

  // Waits until the server has handled every request sent so far and returns the first error
  // trapped since the last call (the connection stays usable after a protocol error, not after
  // a lost server).
  Result<void> sync();
  // Like sync() without the round trip: errors already trapped, or a lost connection.
  Result<void> check();
  // Whether the server went away; the connection is useless then.
  bool lost() const;

 private:
  Connection(Display* dpy, std::string name) : dpy_(dpy), name_(std::move(name)) {}
  Display* dpy_;
  std::string name_;
};

}  // namespace platform::x11
