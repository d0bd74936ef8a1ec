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
#include <chrono>
#include <memory>
#include <stop_token>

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

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace net
