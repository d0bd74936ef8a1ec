#pragma once
// A raw TCP client for tests that need to control the bytes on the wire (partial bodies,
// pipelining, closing mid-stream).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to ip:port; with `from`, from that local address (any 127.x.y.z reaches a
  // loopback server, so tests can stand for several peers).
  bool connect(uint16_t port, const char* ip = "127.0.0.1", const char* from = nullptr);
  // Sends everything; false when the connection failed.
  bool send(std::string_view data);
  // Reads what arrives until `until` is found in the accumulated input, EOF, or the time-out;
  // returns everything read so far (also kept in buffer()).
  std::string read_until(std::string_view until,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the peer closes (or the time-out). Returns all input.
  std::string read_to_eof(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads one HTTP/1.1 response with a content-length (or none) body; returns the raw text
  // and removes it from buffer().
  std::string read_response(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool eof() const { return eof_; }
  const std::string& buffer() const { return buf_; }
  void clear() { buf_.clear(); }
  void close();
  // Sends a reset (SO_LINGER 0) instead of a FIN when closing.
  void close_with_reset();
  int fd() const { return fd_; }
  uint16_t local_port() const;

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// `count` connections from `addresses` (127.0.0.1 alone, or aliases from 127.0.0.2 up) that
// send the start of a head, then one byte per second, and reconnect whenever the server closes
// them, until destroyed.
class Tricklers {
 public:
  Tricklers(uint16_t port, int count, int addresses);
  ~Tricklers();
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;
  size_t reconnects() const { return reconnects_.load(); }

 private:
  void reconnect(size_t i);

  uint16_t port_;
  std::vector<std::string> froms_;
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::atomic<bool> done_{false};
  std::atomic<size_t> reconnects_{0};
  std::thread thread_;
};

}  // namespace testsupport
