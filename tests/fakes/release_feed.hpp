#pragma once
// Release sources and archives on one loopback server: each path answers as its handler writes;
// any other path gets 404. Every request is logged by the server.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/raw_server.hpp"

namespace fakes {

inline std::string release_http(int status, std::string_view reason, std::string_view body, bool with_length = true) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", status, reason);
  if (with_length) out += fmt::format("Content-Length: {}\r\n", body.size());
  return out + "\r\n" + std::string(body);
}

class ReleaseFeed {
 public:
  using Route = std::function<void(RawConnection&)>;

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  void set_text(const std::string& path, int status, std::string body) {
    set(path, [status, body](RawConnection& c) {
      c.write(release_http(status, status == 200 ? "OK" : "Error", body));
    });
  }
  std::string url(std::string_view path) const { return raw_.url(path); }
  size_t hits(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : raw_.requests()) n += r.target == path;
    return n;
  }
  std::vector<RawRequest> requests() const { return raw_.requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  RawServer raw_{[this](RawConnection& c) {
    auto req = c.read_request();
    if (!req) return;
    Route route;
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(req->target); it != routes_.end()) route = it->second;
    }
    if (route) {
      route(c);
    } else {
      c.write(release_http(404, "Not Found", "missing"));
    }
  }};
};

}  // namespace fakes
