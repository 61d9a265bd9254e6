// A temporary agent home for tests that start real servant processes: a
// directory with an agent configuration whose root_dir lies inside it,
// installed for the test process and handed to the servants it starts,
// which run cloudos-servant with the test plug-in. Removed at the end.
#ifndef TESTS_SERVANT_PROCESS_FIXTURE_H
#define TESTS_SERVANT_PROCESS_FIXTURE_H

#include <string>

#include "framework/json/json.h"

class Process_Fixture {
 public:
  // `module`: what the servants load (the test plug-in by default).
  explicit Process_Fixture(const std::string& module = TEST_PLUGIN_PATH);
  ~Process_Fixture();
  Process_Fixture(const Process_Fixture&) = delete;
  Process_Fixture& operator=(const Process_Fixture&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& config() const { return config_; }
  // A fresh empty directory below dir().
  std::string make_dir(const std::string& name) const;
  // Writes `text` to dir()/name and returns its path.
  std::string write(const std::string& name, const std::string& text) const;

  static bool exists(const std::string& path);
  static void touch(const std::string& path);
  static std::string read(const std::string& path);
  // Polls `ready` every 10 ms for up to a minute (a hang guard, not a
  // timing check).
  template <class F>
  static bool eventually(F ready);

 private:
  std::string dir_;
  std::string config_;
};

#include <chrono>
#include <thread>

template <class F>
bool Process_Fixture::eventually(F ready) {
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

#endif
