#pragma once
// An HTTP/2 client with prior knowledge (h2c) on libnghttp2's client session, for tests that
// send request bodies as a client would under the server's flow control: each stream's body goes
// out as far as the windows the server opens let it, and ends only when asked to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class H2Client {
 public:
  struct Stream {
    int status = 0;                     // of the answer's head; 0 before it
    std::string body;                   // of the answer
    size_t sent = 0;                    // bytes of the request's body sent
    size_t to_send = 0;                 // of the request's body in all
    bool end = false;                   // the body is ended once sent
    bool answered = false;              // the answer has ended (the server's END_STREAM)
    bool closed = false;                // closed on both sides, or reset
    std::optional<uint32_t> reset;      // the error code of a RST_STREAM from the server
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;

  H2Client();
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connect(uint16_t port);
  // Opens a stream: its head (`headers` after the pseudo-header fields), then a body of
  // `body_bytes` bytes, sent as the windows allow and ended only with `end`. The stream's id, or
  // -1.
  int32_t request(const std::string& method, const std::string& path, const Fields& headers, size_t body_bytes,
                  bool end);
  // Writes and reads until `done` holds (true), or the connection ends or `limit` passes (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  const Stream& stream(int32_t id) const { return streams_.at(id); }
  const std::map<int32_t, Stream>& streams() const { return streams_; }
  // Body bytes sent on all streams together.
  size_t sent() const;
  // Nothing is left to write and no open stream whose body is unsent has room to send any.
  bool blocked() const;
  void close();

 private:
  struct Callbacks;
  bool pump(std::chrono::milliseconds wait);

  int fd_ = -1;
  void* session_ = nullptr;  // nghttp2_session
  std::map<int32_t, Stream> streams_;
  std::string out_;  // written by nghttp2, not yet taken by the socket
  bool ended_ = false;
};

}  // namespace testsupport
