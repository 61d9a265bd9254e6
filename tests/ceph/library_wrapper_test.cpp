// Librados_Wrapper and Librbd_Wrapper: loading the Ceph C libraries.
// These tests must be the first in the process to open the wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "framework/ceph/librados_wrapper.h"
#include "framework/ceph/librbd_wrapper.h"
#include "support/log_capture.h"

namespace {

// Lambdas bind each wrapper's open, is_open and pointer checks, so one loop runs identical checks
// on librados and librbd. first_symbol is the function named in the error when a library without
// it is loaded.
struct Wrapper_Case {
  const char* library;
  const char* first_symbol;
  std::function<bool(const char*, const char*)> open;
  std::function<bool()> is_open;
  std::function<bool()> resolved;  // every pointer set
};

// Finds an error line with a fixed start and end. The text in between is not fixed, so it is not
// compared.
bool starts_with_line(const Log_Capture& log, const std::string& prefix, const std::string& suffix) {
  for (const auto& line : log.lines()) {
    if (line.level == LM_ERROR && line.text.compare(0, prefix.size(), prefix) == 0 &&
        line.text.size() >= suffix.size() &&
        line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

TEST(Library_Wrapper_Test, missing_libraries_and_symbols_fail_clearly_then_the_default_loads_once) {
  auto& rados = ceph::Librados_Wrapper::instance();
  auto& rbd = ceph::Librbd_Wrapper::instance();
  const Wrapper_Case cases[] = {
      {"librados.so.2", "rados_version", [&](const char* d, const char* n) { return rados.open(d, n); },
       [&] { return rados.is_open(); },
       [&] {
         bool all = true;
// CHECK_SET is expanded once for each function in the library's list, ANDing a non-null check for
// each. It is undefined right away so the librbd lambda can define it again.
#define CHECK_SET(f) all = all && rados.f != nullptr;
         CEPH_LIBRADOS_FUNCTIONS(CHECK_SET)
#undef CHECK_SET
         return all;
       }},
      {"librbd.so.1", "rbd_version", [&](const char* d, const char* n) { return rbd.open(d, n); },
       [&] { return rbd.is_open(); },
       [&] {
         bool all = true;
#define CHECK_SET(f) all = all && rbd.f != nullptr;
         CEPH_LIBRBD_FUNCTIONS(CHECK_SET)
#undef CHECK_SET
         return all;
       }},
  };
  for (const Wrapper_Case& c : cases) {
    SCOPED_TRACE(c.library);
    // If an earlier test had already loaded the library, the failure checks below would not reach
    // the loader, so the loop stops here.
    ASSERT_FALSE(c.is_open()) << "opened earlier in this process";
    Log_Capture log;

    // A directory with no file name makes the wrapper join the directory and the default library
    // name, which is why the message names "/nonexistent/lib64/" plus the library file.
    EXPECT_FALSE(c.open("/nonexistent/lib64", nullptr));
    EXPECT_TRUE(starts_with_line(log, std::string("Failed to load /nonexistent/lib64/") + c.library + ": ",
                                 "No such file or directory.\n"))
        << log.dump();

    // A library that exists but is not the Ceph one.
    EXPECT_FALSE(c.open(nullptr, "libc.so.6"));
    // libc.so.6 loads but lacks the Ceph functions, so two errors must be logged, the missing
    // symbol and the overall refusal, and the wrapper must stay closed so a later open can still
    // succeed.
    EXPECT_TRUE(starts_with_line(log, std::string("Symbol ") + c.first_symbol + " not found in libc.so.6: ",
                                 std::string("undefined symbol: ") + c.first_symbol + ".\n"))
        << log.dump();
    EXPECT_TRUE(log.has(LM_ERROR, "Failed to load libc.so.6: the library lacks functions it must provide.\n"))
        << log.dump();
    EXPECT_FALSE(c.is_open());

    // Many threads at once: one load, every caller sees it complete.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Eight threads open the default library at once. A caller that returned true before every
    // pointer was set would fail resolved(), and ok would stay below 8.
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (c.open(nullptr, nullptr) && c.resolved()) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(8, ok.load());
    EXPECT_TRUE(c.is_open());
    // Once loaded, later calls do not load anything else.
    EXPECT_TRUE(c.open("/nonexistent/lib64", nullptr));
  }
  // file() reports the name that actually loaded, the default one, and not the paths that failed.
  EXPECT_EQ("librados.so.2", rados.file());
  EXPECT_EQ("librbd.so.1", rbd.file());
}

}  // namespace
