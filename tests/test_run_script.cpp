// scripts/run.sh, the command a user types every time: a copy of the scripts in a temporary
// checkout whose package tool, build tool and program are stubs that write down each call. A start
// with nothing changed must reach the program without a package check or a build; a changed
// source or package list brings back exactly the step it concerns.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void write_exec(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), 0755);
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path src = fs::path(QAV_SOURCE_DIR) / "scripts";
    fs::create_directories(root() / "scripts");
    for (const char* f : {"run.sh", "install-deps.sh", "build.sh"})
      fs::copy_file(src / f, root() / "scripts" / f, fs::copy_options::overwrite_existing);
    write_exec(root() / "src" / "main.cpp", "int main() {}\n");
    std::ofstream(dpkg_status()) << "Package: x\n";
    // Every stub writes its name and arguments to the call log. The package database answers
    // "installed" for every package but those named in STUB_MISSING.
    const std::string log = calls().string();
    write_exec(bin() / "dpkg-query",
               "#!/bin/bash\necho \"dpkg-query $*\" >>'" + log + "'\n"
               "for p in \"$@\"; do case $p in -*) continue;; esac\n"
               "  case \" $STUB_MISSING \" in *\" $p \"*) echo \"un $p\";; *) echo \"ii $p\";; esac; done\n");
    for (const char* tool : {"apt-get", "sudo", "ninja"})
      write_exec(bin() / tool, std::string("#!/bin/bash\necho \"") + tool + " $*\" >>'" + log + "'\n");
    // The build tool's stub configures (build.ninja) and "builds" the program, a stub of its own.
    write_exec(dir_.path() / "program", "#!/bin/bash\necho \"program $*\" >>'" + log + "'\n");
    write_exec(bin() / "cmake", "#!/bin/bash\necho \"cmake $*\" >>'" + log + "'\n"
               "mkdir -p build && touch build/build.ninja build/CTestTestfile.cmake\n"
               "cp '" + (dir_.path() / "program").string() + "' build/qav\n");
  }

  // Public: the steps below change the checkout through a reference to the fixture.
 public:
  fs::path root() const { return dir_.path() / "checkout"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path calls() const { return dir_.path() / "calls"; }
  fs::path dpkg_status() const { return dir_.path() / "status"; }

  // Runs scripts/run.sh with `args`; returns the calls it made, one per line.
  std::string start(const std::vector<std::string>& args, const std::string& missing = {}) {
    fs::remove(calls());
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv{"env", "PATH=" + bin().string() + ":" + (path ? path : "/usr/bin:/bin"),
                                  "QAV_DPKG_STATUS=" + dpkg_status().string(), "STUB_MISSING=" + missing,
                                  "bash", (root() / "scripts" / "run.sh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::run_process(argv, "", 60s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return util::read_file(calls()).value_or("");
  }

  static int count(const std::string& calls, const std::string& tool) {
    int n = 0;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(tool + " ", 0) == 0 || line == tool) ++n;
    return n;
  }

  // File times have a resolution the stamps must see past.
  static void later() { std::this_thread::sleep_for(20ms); }

  qav_test::TempDir dir_;
};

TEST_F(RunScript, SecondStartRunsOnlyTheProgram) {
  struct Step {
    std::string what;
    std::function<void(RunScript&)> change;
    int package_checks, builds;
  };
  const Step steps[] = {
      {"first start", nullptr, 1, 1},
      {"nothing changed", nullptr, 0, 0},
      {"nothing changed again", nullptr, 0, 0},
      {"a source edited", [](RunScript& t) { std::ofstream(t.root() / "src" / "main.cpp", std::ios::app) << "//\n"; },
       0, 1},
      {"a source removed", [](RunScript& t) { fs::remove(t.root() / "src" / "main.cpp"); }, 0, 1},
      {"packages installed or removed", [](RunScript& t) { std::ofstream(t.dpkg_status(), std::ios::app) << "\n"; },
       1, 0},
      {"the package list changed",
       [](RunScript& t) {
         auto p = t.root() / "scripts" / "install-deps.sh";
         auto text = util::read_file(p).value_or("");
         text.replace(text.find("  fonts-noto-cjk\n"), 0, "  hello\n");
         std::ofstream(p) << text;
       },
       1, 1},  // the script is a file of the checkout too
      {"settled", nullptr, 0, 0},
  };
  for (const auto& s : steps) {
    if (s.change) {
      later();
      s.change(*this);
      later();
    }
    const std::string c = start({"tui", "--plain"});
    EXPECT_EQ(count(c, "dpkg-query"), s.package_checks) << s.what << "\n" << c;
    EXPECT_EQ(count(c, "apt-get"), 0) << s.what << "\n" << c;
    EXPECT_EQ(count(c, "cmake") > 0, s.builds > 0) << s.what << "\n" << c;
    // The build is of the program alone; the suites are scripts/test.sh's.
    if (s.builds) {
      EXPECT_NE(c.find("cmake --build build --target qav"), std::string::npos) << c;
    }
    EXPECT_EQ(count(c, "program"), 1) << s.what << "\n" << c;
    EXPECT_NE(c.find("program tui --plain"), std::string::npos) << s.what << "\n" << c;
  }
}

TEST_F(RunScript, MissingPackagesAreInstalledOnce) {
  std::string c = start({}, "fonts-noto-cjk");
  EXPECT_NE(c.find("apt-get update"), std::string::npos) << c;
  EXPECT_NE(c.find("apt-get install -y -q --no-install-recommends fonts-noto-cjk\n"), std::string::npos) << c;
  // The run list has no test packages.
  EXPECT_EQ(c.find("libgtest-dev"), std::string::npos) << c;
  c = start({});
  EXPECT_EQ(count(c, "dpkg-query"), 0) << c;
  EXPECT_EQ(count(c, "apt-get"), 0) << c;
}

}  // namespace
