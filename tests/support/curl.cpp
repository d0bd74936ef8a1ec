#include "support/curl.hpp"

#include <cctype>
#include <cstdlib>

namespace testsupport {

void parse_curl_output(const std::string& raw, CurlResult& r) {
  size_t pos = 0;
  for (;;) {
    size_t head_end = raw.find("\r\n\r\n", pos);
    if (raw.compare(pos, 5, "HTTP/") != 0 || head_end == std::string::npos) {
      r.body = raw.substr(pos);
      return;
    }
    std::string head = raw.substr(pos, head_end - pos);
    pos = head_end + 4;
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    size_t sp = status_line.find(' ');
    int status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
    if (status >= 100 && status < 200) continue;
    r.status = status;
    r.headers.clear();
    size_t p = line_end == std::string::npos ? head.size() : line_end + 2;
    while (p < head.size()) {
      size_t e = head.find("\r\n", p);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(p, e - p);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t vs = colon + 1;
        while (vs < line.size() && line[vs] == ' ') ++vs;
        r.headers[name] = line.substr(vs);
      }
      p = e + 2;
    }
    r.body = raw.substr(pos);
    return;
  }
}

CurlResult curl(const std::string& url, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time",
                                   std::to_string(std::max<long long>(1, timeout.count() / 1000))};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  ProcessResult p = run_process(argv, {}, timeout + std::chrono::seconds(5));
  CurlResult r;
  r.exit_code = p.exit_code;
  r.raw = p.out;
  r.err = p.err;
  parse_curl_output(p.out, r);
  return r;
}

}  // namespace testsupport
