#pragma once
// Runs the curl command line against a test server and parses its "-i" output.
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

struct CurlResult {
  int exit_code = -1;
  int status = 0;                              // of the final (non-1xx) response
  std::map<std::string, std::string> headers;  // names lower-cased; of repeats the last wins
  std::string body;
  std::string raw;  // stdout as written
  std::string err;  // stderr
};

// curl -sS -i [args...] url
CurlResult curl(const std::string& url, const std::vector<std::string>& args = {},
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Splits "-i" output (status lines, headers, body) as above; 1xx blocks are skipped.
void parse_curl_output(const std::string& raw, CurlResult& r);

}  // namespace testsupport
