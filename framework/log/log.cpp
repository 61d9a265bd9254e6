/*
 * Sends every ACE log record of the process to a list of registered sinks. The first add_sink or
 * remove_sink creates the one Router, installs it as ACE's message backend and turns on custom
 * output; after that each record goes through Router::log to every sink, under one mutex.
 * set_stderr only switches ACE's stderr echo and leaves the router alone.
 */
#include "framework/log/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

namespace log_hub {
namespace {

class Router : public ACE_Log_Msg_Backend {
 public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    // The mutex stays held while the sinks run, so a sink that adds, removes or logs from inside
    // its callback deadlocks.
    std::lock_guard<std::mutex> guard(mutex_);
    for (ACE_Log_Msg_Callback* sink : sinks_) sink->log(record);
    return 0;
  }

  void add(ACE_Log_Msg_Callback* sink) {
    std::lock_guard<std::mutex> guard(mutex_);
    sinks_.push_back(sink);
  }
  void remove(ACE_Log_Msg_Callback* sink) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Removes every copy: a sink added twice gets each record twice, and one remove drops both.
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }

 private:
  std::mutex mutex_;
  std::vector<ACE_Log_Msg_Callback*> sinks_;
};

Router& router() {
  static Router* instance = [] {
    Router* r = new Router;  // lives for the whole process: ACE may log at exit
    ACE_Log_Msg::msg_backend(r);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
    return r;
  }();
  return *instance;
}

}  // namespace

void add_sink(ACE_Log_Msg_Callback* sink) { router().add(sink); }
void remove_sink(ACE_Log_Msg_Callback* sink) { router().remove(sink); }

void set_stderr(bool on) {
  if (on) {
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
  } else {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  }
}

}  // namespace log_hub
