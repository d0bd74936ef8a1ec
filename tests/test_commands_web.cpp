// Port checks against real sockets, page fetches against real local web servers (Python's
// http.server, and a small one that redirects, speaks GBK and sends a 20 MiB page), and the
// document extraction command.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "commands/web.hpp"
#include "security/hash.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A TCP socket bound on 127.0.0.1 (port 0: any), listening when asked; closed when dropped.
struct WebTestSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit WebTestSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (listening) ::listen(fd, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~WebTestSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// A Python web server started in the background; its port is read from what it prints.
struct WebTestServer {
  std::unique_ptr<testsupport::BackgroundProcess> proc;
  uint16_t port = 0;
  WebTestServer(const std::vector<std::string>& argv, const std::regex& port_line) {
    proc = std::make_unique<testsupport::BackgroundProcess>(argv);
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::smatch m;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = proc->output_so_far();
      if (std::regex_search(out, m, port_line)) {
        port = static_cast<uint16_t>(std::stoi(m[1]));
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

// Redirects /r/N to /r/N-1 and /r/0 to /gbk; /gbk is a GBK page; /big is a 20 MiB page.
constexpr const char* kWebTestServerScript = R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        p = self.path
        if p.startswith('/r/'):
            n = int(p[3:])
            self.send_response(302)
            self.send_header('Location', '/r/%d' % (n - 1) if n > 0 else '/gbk')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if p == '/gbk':
            body = '<html><head><title>中文标题</title></head><body><p>你好，世界</p></body></html>'.encode('gbk')
            ctype = 'text/html; charset=GBK'
        elif p == '/big':
            body = b'<html><body><p>' + b'a' * (20 << 20) + b'</p></body></html>'
            ctype = 'text/html'
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print('port', s.server_address[1], flush=True)
s.serve_forever()
)PY";

}  // namespace

TEST(WebCommands, CheckPortOnTakenFreeAndUnusableAddresses) {
  WebTestSocket taken(true);
  ASSERT_NE(taken.port, 0);
  auto r = commands::check_port(" 127.0.0.1 ", taken.port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"addr", "127.0.0.1:" + std::to_string(taken.port)}, {"available", false}, {"reason", "端口已被占用"}}));

  uint16_t free_port = 0;
  {
    WebTestSocket probe(false);
    free_port = probe.port;
  }
  r = commands::check_port("127.0.0.1", free_port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"addr", "127.0.0.1:" + std::to_string(free_port)}, {"available", true}}));
  // The check left the port free: it can be listened on again.
  WebTestSocket again(true);
  (void)again;
  r = commands::check_port("127.0.0.1", free_port);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["available"], true);

  // An IPv6 literal is written in brackets, whether or not this machine has IPv6.
  auto v6 = commands::check_port("::1", free_port);
  const std::string addr6 = "[::1]:" + std::to_string(free_port);
  if (v6) {
    EXPECT_EQ((*v6)["addr"], addr6);
  } else {
    EXPECT_TRUE(v6.error().starts_with("检测 " + addr6 + " 失败: ")) << v6.error();
  }
  // An address of no local interface cannot be bound: a failure, not "taken".
  auto foreign = commands::check_port("192.0.2.1", free_port);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "检测 192.0.2.1:" + std::to_string(free_port) + " 失败: Cannot assign requested address");
}

TEST(WebCommands, FetchWebpageDecodesFollowsAndRefuses) {
  if (qav_test::find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  qav_test::TempDir site;
  ASSERT_TRUE(util::write_file(site.path() / "page.html",
                               "<html><head><title> 标题 </title></head><body><main><p>正文 一</p>\n<p>two</p></main>"
                               "</body></html>"));
  ASSERT_TRUE(util::write_file(site.path() / "bare.html", "<html><body>no title</body></html>"));
  WebTestServer files({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                       site.path().string()},
                      std::regex("port (\\d+)"));
  ASSERT_NE(files.port, 0) << "http.server did not start";
  WebTestServer custom({"python3", "-u", "-c", kWebTestServerScript}, std::regex("port (\\d+)"));
  ASSERT_NE(custom.port, 0) << "the test server did not start";

  auto page = commands::fetch_webpage("  " + files.url("/page.html") + "\t");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, (Json{{"title", "标题"}, {"text", "正文 一\ntwo"}}));
  page = commands::fetch_webpage(files.url("/bare.html"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["title"], "");
  EXPECT_EQ((*page)["text"], "no title");

  auto missing = commands::fetch_webpage(files.url("/nothing-here.html"));
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");

  page = commands::fetch_webpage(custom.url("/gbk"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, (Json{{"title", "中文标题"}, {"text", "你好，世界"}}));

  // Ten redirects are followed, the eleventh is refused.
  page = commands::fetch_webpage(custom.url("/r/9"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["title"], "中文标题");
  auto looped = commands::fetch_webpage(custom.url("/r/10"));
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().starts_with("请求失败: ")) << looped.error();
  EXPECT_NE(looped.error().find("too many redirects"), std::string::npos) << looped.error();

  auto big = commands::fetch_webpage(custom.url("/big"));
  EXPECT_EQ(big.error(), "读取网页失败: 网页超过上限 8 MB");

  for (std::string bad : {"HTTP://127.0.0.1/", "127.0.0.1/page.html", "ftp://x/", ""})
    EXPECT_EQ(commands::fetch_webpage(bad).error(), "请输入以 http:// 或 https:// 开头的网址") << bad;
  // Nothing listens on a port just freed: the request itself fails.
  uint16_t closed = 0;
  {
    WebTestSocket probe(false);
    closed = probe.port;
  }
  auto refused = commands::fetch_webpage("http://127.0.0.1:" + std::to_string(closed) + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("请求失败: ")) << refused.error();
}

TEST(WebCommands, CharsetsOfContentType) {
  EXPECT_EQ(commands::content_type_charset("text/html; charset=\"GBK\""), "GBK");
  EXPECT_EQ(commands::content_type_charset("text/html;Charset=utf-8;x=y"), "utf-8");
  EXPECT_EQ(commands::content_type_charset("text/html"), "");
  EXPECT_EQ(commands::decode_charset("\xC4\xE3\xBA\xC3", "gb2312"), "你好");
  EXPECT_EQ(commands::decode_charset("caf\xE9", "iso-8859-1"), "café");
  EXPECT_EQ(commands::decode_charset("a\xFF" "b", "no-such-charset"), "a\uFFFDb");
  EXPECT_EQ(commands::decode_charset("\xEF\xBB\xBFok", ""), "ok");
}

TEST(WebCommands, ExtractFileAnswersTextOrTheExtractionsOwnMessage) {
  auto csv = commands::extract_file("t.CSV", "data:text/csv;base64," + security::base64_encode("a,b\n1,2\n"));
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_NE((*csv)["text"].get<std::string>().find("1,2"), std::string::npos) << csv->dump();
  auto odd = commands::extract_file("slides.pptx", security::base64_encode("x"));
  EXPECT_EQ(odd.error(), "暂不支持的文件类型：slides.pptx（支持 .xlsx/.xls/.docx/.csv）");
  auto bad = commands::extract_file("t.csv", "!!!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("base64 解码失败: ")) << bad.error();
}
