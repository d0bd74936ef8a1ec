#pragma once
// A lean HTTP/1.1 client for a server of this program on the loopback interface (the worker):
// plain HTTP to an IPv4 literal, no proxy, redirect, TLS or compression. It keeps its
// connections open and hands them to the next call from any thread, writes a request with one
// send and reads the answer with Beast's parser, where a libcurl transfer (HttpClient) spends
// several times the whole round trip setting itself up: a desktop route that asks the worker at
// every request pays that on every request.
//
// Any thread may call send() on the same client (and its copies, which share the connections)
// at once; each call has a connection to itself until its answer is read. A kept connection
// that the server has closed meanwhile is dropped before use; one that fails before any byte of
// the answer came is tried again once on a new connection, as libcurl does.
//
// Errors read as HttpClient's (http_client.hpp), so that callers tell them apart alike:
//   "error sending request for url (URL): DETAIL"  nothing of the answer's head arrived: "tcp
//       connect error: connection refused", "connect timed out", "operation timed out",
//       "connection reset by peer", "incomplete message: connection closed before message
//       completed", "invalid http response: ..."
//   "error decoding response body: DETAIL"         the head arrived, the body did not
//   "builder error for url (URL): DETAIL"          a URL this client cannot send to
//   kCancelled                                     the caller's stop_token was triggered
//
// send_once() is for a request that must reach the server at most once and whose failure must
// say whether the server can have acted on it (a chat turn to the worker): see there.
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace net {

class LoopbackClient {
 public:
  // `keep`: idle connections kept at most (more are closed as their calls end).
  explicit LoopbackClient(size_t keep = 64);

  // Sends `request` (an "http://IPv4:port/..." URL) and reads the whole answer within
  // `timeout` (0: none). A status other than 2xx is no error. With `own_connection` the call
  // opens a connection of its own, closed after it, and never sends the request twice: a
  // refused connect then proves that the server never got it.
  Result<Response> send(const Request& request, std::chrono::milliseconds timeout, std::stop_token stop = {},
                        bool own_connection = false) const;

  // A failed send_once(): the error text, worded as send()'s, and whether any byte of the
  // request's body left this process.
  struct OnceError {
    std::string text;
    bool body_sent = false;
  };
  // Sends `request` once, on a connection of its own (closed after it), never twice. A request
  // with a body goes out with "expect: 100-continue": its head first, its body only once the
  // server has answered "100 Continue". A server that answers at once instead (a refusal) gets no
  // body, and its answer is returned. So when a call fails with `body_sent` false (the connect
  // failed or was refused, or the connection ended or the time ran out before the server's
  // "100 Continue"), the server never had the request whole and cannot have acted on it, whatever
  // the error's words; with `body_sent` true it may have. A request without a body counts as
  // sent once its connection is open.
  std::expected<Response, OnceError> send_once(const Request& request, std::chrono::milliseconds timeout,
                                               std::stop_token stop = {}) const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace net
