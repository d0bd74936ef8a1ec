#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

nghttp2_session* sess(void* p) { return static_cast<nghttp2_session*>(p); }

// The bytes of every request body: what they are does not matter.
constexpr size_t kFill = 16 * 1024;
const char kFiller[kFill] = {};

}  // namespace

struct H2Client::Callbacks {
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user).streams_.find(frame->hd.stream_id);
    if (it == self(user).streams_.end()) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      it->second.status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto it = self(user).streams_.find(id);
    if (it != self(user).streams_.end()) it->second.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto it = self(user).streams_.find(frame->hd.stream_id);
    if (it == self(user).streams_.end()) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) it->second.reset = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      it->second.answered = true;
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self(user).streams_.find(frame->hd.stream_id);
    if (it != self(user).streams_.end()) it->second.sent += frame->hd.length;
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto it = self(user).streams_.find(id);
    if (it != self(user).streams_.end()) it->second.closed = true;
    return 0;
  }

  // Hands nghttp2 as much of the body as the windows allow; waits (deferred) at the end of a
  // body that is not to be ended.
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto it = self(user).streams_.find(id);
    if (it == self(user).streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    // nghttp2 counts a frame as sent (on_frame_send) before it asks for the next one.
    const size_t handed = s.sent;
    const size_t n = std::min({length, s.to_send - std::min(handed, s.to_send), kFill});
    if (n == 0) {
      if (s.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, kFiller, n);
    if (s.end && handed + n == s.to_send) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_close);
  nghttp2_session* s = nullptr;
  nghttp2_session_client_new(&s, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  session_ = s;
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  close();
  nghttp2_session_del(sess(session_));
}

bool H2Client::connect(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

int32_t H2Client::request(const std::string& method, const std::string& path, const Fields& headers,
                          size_t body_bytes, bool end) {
  Fields all = {{":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : all) {
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read_body;
  const bool has_body = body_bytes > 0 || !end;
  const int32_t id =
      nghttp2_submit_request(sess(session_), nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id < 0) return -1;
  Stream& s = streams_[id];
  s.to_send = body_bytes;
  s.end = end;
  return id;
}

size_t H2Client::sent() const {
  size_t n = 0;
  for (const auto& [id, s] : streams_) n += s.sent;
  return n;
}

bool H2Client::blocked() const {
  nghttp2_session* s = sess(session_);
  if (!out_.empty()) return false;
  const bool connection_shut = nghttp2_session_get_remote_window_size(s) <= 0;
  for (const auto& [id, st] : streams_) {
    if (st.closed || st.sent >= st.to_send) continue;
    if (!connection_shut && nghttp2_session_get_stream_remote_window_size(s, id) > 0) return false;
  }
  return true;
}

bool H2Client::pump(std::chrono::milliseconds wait) {
  nghttp2_session* s = sess(session_);
  while (out_.size() < 256 * 1024) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(s, &data);
    if (n <= 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) < 0) return errno == EINTR;
  if (p.revents & POLLOUT) {
    const ssize_t w = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (w > 0) out_.erase(0, static_cast<size_t>(w));
  }
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[64 * 1024];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(got)) < 0) return false;
  }
  return true;
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (ended_ || fd_ < 0 || std::chrono::steady_clock::now() >= until) return false;
    if (!pump(std::chrono::milliseconds(10))) ended_ = true;
  }
  return true;
}

void H2Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace testsupport
