#include "net/router.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "net/url.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace net {

// Named, not file-local: Router::Impl holds them, and a class with external linkage may not hold
// members of a file-local type once sources are compiled in batches.
namespace router_parts {

struct Segment {
  bool param = false;
  std::string text;  // literal text, or the parameter's name
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  bool literal = true;  // no parameter segment
  Handler handler;
  RouteOptions options;
};

}  // namespace router_parts

namespace {

using router_parts::Route;
using router_parts::Segment;

// Most paths have a few segments: they are split without an allocation.
using PathSegments = boost::container::small_vector<std::string_view, 8>;

PathSegments split_path(std::string_view path) {
  PathSegments out;
  if (path.empty() || path.front() != '/') return out;
  std::string_view rest = path.substr(1);
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(rest.substr(start));
      break;
    }
    out.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  std::vector<Segment> out;
  for (std::string_view s : split_path(pattern)) {
    Segment seg;
    if (!s.empty() && s.front() == '{') {
      if (s.size() < 3 || s.back() != '}' ||
          s.substr(1, s.size() - 2).find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("bad parameter segment in route pattern: " +
                                    std::string(pattern));
      }
      seg.param = true;
      seg.text = std::string(s.substr(1, s.size() - 2));
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument(
            "a parameter must be a whole segment in route pattern: " + std::string(pattern));
      }
      seg.text = std::string(s);
    }
    out.push_back(std::move(seg));
  }
  return out;
}

bool matches(const Route& r, const PathSegments& segs) {
  if (r.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& p = r.segments[i];
    if (p.param) {
      if (segs[i].empty()) return false;
    } else if (p.text != segs[i]) {
      return false;
    }
  }
  return true;
}

// -1 when a is less specific than b, 0 when the same shape, 1 when more specific.
int compare_specificity(const Route& a, const Route& b) {
  for (size_t i = 0; i < a.segments.size(); ++i) {
    bool la = !a.segments[i].param;
    bool lb = !b.segments[i].param;
    if (la != lb) return la ? 1 : -1;
  }
  return 0;
}

bool same_shape(const Route& a, const Route& b) {
  if (a.segments.size() != b.segments.size()) return false;
  for (size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return false;
    if (!a.segments[i].param && a.segments[i].text != b.segments[i].text) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string_view mime = content_type.substr(0, content_type.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  std::string m = lower_ascii(mime);
  if (m == "application/json") return true;
  constexpr std::string_view kPrefix = "application/";
  constexpr std::string_view kSuffix = "+json";
  return m.size() > kPrefix.size() + kSuffix.size() && m.starts_with(kPrefix) &&
         m.ends_with(kSuffix) && m.find('/', kPrefix.size()) == std::string::npos;
}

namespace {

// The refusal of a request whose body json_body does not read, if any.
std::optional<ServerResponse> json_refusal(const ServerRequest& req, bool require_content_type) {
  if (require_content_type) {
    auto ct = req.headers.get("content-type");
    if (!ct || !is_json_content_type(*ct)) return ServerResponse::text(std::string(kExpectedJsonText), 415);
  }
  if (req.body_status == BodyStatus::too_large) return ServerResponse::text(std::string(kBodyTooLargeText), 413);
  return std::nullopt;
}

std::expected<nlohmann::json, ServerResponse> parsed_or_400(Result<nlohmann::json> v) {
  if (!v) return std::unexpected(ServerResponse::text("Failed to parse the request body as JSON: " + v.error(), 400));
  return std::move(*v);
}

}  // namespace

std::expected<nlohmann::json, ServerResponse> json_body(const ServerRequest& req, bool require_content_type) {
  if (auto refused = json_refusal(req, require_content_type)) return std::unexpected(std::move(*refused));
  return parsed_or_400(util::json::parse_limited(req.body, util::json::kOutsideDepth));
}

std::expected<nlohmann::json, ServerResponse> take_json_body(ServerRequest& req, bool require_content_type) {
  if (auto refused = json_refusal(req, require_content_type)) return std::unexpected(std::move(*refused));
  return parsed_or_400(util::json::parse_taking(std::move(req.body), util::json::kOutsideDepth));
}

namespace {

// Tells apart every table of routes there ever was, so that a lookup kept from one is never
// taken for another's.
uint64_t next_table_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

struct Router::Impl {
  std::vector<Route> routes;
  uint64_t id = next_table_id();  // a new one at every change of the table, and for a copy
  // Routes without parameters by pattern (their indices, registration order): a path equal to
  // such a pattern is matched by nothing more specific, so most requests need no walk of the
  // table.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, boost::container::small_vector<size_t, 2>, TextHash, std::equal_to<>> literal;
  std::vector<Gate> gates;
  std::vector<Middleware> middleware;
  Handler not_found;
  MethodNotAllowedHandler not_allowed;

  struct Found {
    // Routes of the best-matching shape, registration order.
    boost::container::small_vector<const Route*, 8> group;
  };

  // A request's path is looked up twice (for its body limit, then to dispatch it): the last
  // lookup on this thread is kept. What is returned holds until this thread's next lookup.
  const Found& find(std::string_view path) const {
    thread_local struct {
      uint64_t table = 0;
      std::string path;
      Found found;
    } last;
    if (last.table == id && last.path == path) return last.found;
    last.table = 0;
    last.found.group.clear();
    find_into(path, last.found);
    last.table = id;
    last.path.assign(path);
    return last.found;
  }

  void find_into(std::string_view path, Found& f) const {
    if (auto it = literal.find(path); it != literal.end()) {
      for (size_t i : it->second) f.group.push_back(&routes[i]);
      return;
    }
    auto segs = split_path(path);
    if (segs.empty()) return;
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (!matches(r, segs)) continue;
      if (!best || compare_specificity(r, *best) > 0) best = &r;
    }
    if (!best) return;
    for (const Route& r : routes) {
      if (same_shape(r, *best)) f.group.push_back(&r);
    }
  }

  static const Route* pick(const Found& f, std::string_view method) {
    for (const Route* r : f.group) {
      if (r->method == method) return r;
    }
    if (method == "HEAD") {
      for (const Route* r : f.group) {
        if (r->method == "GET") return r;
      }
    }
    return nullptr;
  }

  static std::string allow_of(const Found& f) {
    std::vector<std::string> methods;
    bool has_head = false;
    for (const Route* r : f.group) has_head |= r->method == "HEAD";
    for (const Route* r : f.group) {
      if (std::find(methods.begin(), methods.end(), r->method) != methods.end()) continue;
      methods.push_back(r->method);
      if (r->method == "GET" && !has_head) methods.emplace_back("HEAD");
    }
    std::string out;
    for (const auto& m : methods) {
      if (!out.empty()) out.push_back(',');
      out += m;
    }
    return out;
  }

  ServerResponse dispatch(ServerRequest& req) const {
    const Found& f = find(req.path);
    if (f.group.empty()) {
      if (not_found) return not_found(req);
      return ServerResponse::empty(404);
    }
    const Route* r = pick(f, req.method);
    if (!r) {
      std::string allow = allow_of(f);
      if (not_allowed) return not_allowed(req, allow);
      ServerResponse res = ServerResponse::empty(405);
      res.headers.set("allow", allow);
      return res;
    }
    // Path parameters.
    req.params.clear();
    if (r->literal) return run_handler(*r, req);
    auto segs = split_path(req.path);
    for (size_t i = 0; i < r->segments.size(); ++i) {
      if (!r->segments[i].param) continue;
      std::string value = percent_decode(segs[i]);
      if (!valid_utf8(value)) {
        return ServerResponse::text(
            "Invalid URL: Invalid UTF-8 in `" + r->segments[i].text + "`", 400);
      }
      req.params[r->segments[i].text] = std::move(value);
    }
    return run_handler(*r, req);
  }

  // The body checks of the route, then its handler.
  static ServerResponse run_handler(const Route& r, ServerRequest& req) {
    if (r.options.json) {
      auto body = r.options.take_body ? take_json_body(req, true) : json_body(req, true);
      if (!body) return std::move(body.error());
      req.json = std::move(*body);
    } else if (req.body_status == BodyStatus::too_large) {
      return ServerResponse::text(std::string(kBodyTooLargeText), 413);
    }
    try {
      return r.handler(req);
    } catch (const std::exception& e) {
      util::log("http: {} {} failed: {}", req.method, req.path, e.what());
    } catch (...) {
      util::log("http: {} {} failed: unknown exception", req.method, req.path);
    }
    return ServerResponse::text("Internal Server Error", 500);
  }

  ServerResponse run(size_t i, ServerRequest& req) const {
    if (i >= middleware.size()) return dispatch(req);
    Next next = [this, i](ServerRequest& r) { return run(i + 1, r); };
    return middleware[i](req, next);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(const Router& o) : impl_(std::make_unique<Impl>(*o.impl_)) { impl_->id = next_table_id(); }
Router& Router::operator=(const Router& o) {
  if (this != &o) {
    impl_ = std::make_unique<Impl>(*o.impl_);
    impl_->id = next_table_id();
  }
  return *this;
}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      RouteOptions options) {
  if (method.empty()) throw std::invalid_argument("route method is empty");
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  r.segments = parse_pattern(pattern);
  r.literal = std::none_of(r.segments.begin(), r.segments.end(), [](const Segment& s) { return s.param; });
  r.handler = std::move(handler);
  r.options = options;
  for (const Route& other : impl_->routes) {
    if (other.method == r.method && same_shape(other, r)) {
      throw std::invalid_argument("duplicate route: " + r.method + " " + r.pattern);
    }
  }
  if (r.literal) impl_->literal[r.pattern].push_back(impl_->routes.size());
  impl_->routes.push_back(std::move(r));
  impl_->id = next_table_id();
  return *this;
}

Router& Router::get(std::string_view p, Handler h, RouteOptions o) {
  return route("GET", p, std::move(h), o);
}
Router& Router::post(std::string_view p, Handler h, RouteOptions o) {
  return route("POST", p, std::move(h), o);
}
Router& Router::put(std::string_view p, Handler h, RouteOptions o) {
  return route("PUT", p, std::move(h), o);
}
Router& Router::patch(std::string_view p, Handler h, RouteOptions o) {
  return route("PATCH", p, std::move(h), o);
}
Router& Router::del(std::string_view p, Handler h, RouteOptions o) {
  return route("DELETE", p, std::move(h), o);
}

Router& Router::use(Middleware middleware) {
  impl_->middleware.push_back(std::move(middleware));
  return *this;
}

Router& Router::gate(Gate gate) {
  impl_->gates.push_back(std::move(gate));
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->not_found = std::move(handler);
  return *this;
}

Router& Router::method_not_allowed(MethodNotAllowedHandler handler) {
  impl_->not_allowed = std::move(handler);
  return *this;
}

std::optional<ServerResponse> Router::admit(ServerRequest& head) const {
  if (head.admitted) return std::nullopt;
  head.admitted = true;
  try {
    for (const Gate& g : impl_->gates) {
      if (auto refused = g(head)) return refused;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    util::log("http: {} {} failed in a gate: {}", head.method, head.path, e.what());
  } catch (...) {
    util::log("http: {} {} failed in a gate: unknown exception", head.method, head.path);
  }
  return ServerResponse::text("Internal Server Error", 500);
}

ServerResponse Router::handle(ServerRequest& req) const {
  try {
    if (auto refused = admit(req)) return std::move(*refused);
    return impl_->run(0, req);
  } catch (const std::exception& e) {
    util::log("http: {} {} failed in middleware: {}", req.method, req.path, e.what());
  } catch (...) {
    util::log("http: {} {} failed in middleware: unknown exception", req.method, req.path);
  }
  return ServerResponse::text("Internal Server Error", 500);
}

std::optional<size_t> Router::body_limit_for(std::string_view method,
                                             std::string_view path) const {
  const Route* r = Impl::pick(impl_->find(path), method);
  if (!r) return std::nullopt;
  return r->options.body_limit;
}

std::optional<size_t> Router::body_limit_for(const ServerRequest& head) const {
  const Route* r = Impl::pick(impl_->find(head.path), head.method);
  if (!r) return std::nullopt;
  if (r->options.trusted && r->options.trusted(head)) return r->options.trusted_body_limit;
  return r->options.body_limit;
}

std::string Router::allowed_methods(std::string_view path) const {
  return Impl::allow_of(impl_->find(path));
}

}  // namespace net
