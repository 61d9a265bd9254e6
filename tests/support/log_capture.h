// Captures the log lines of every thread of the test process while alive,
// with their levels, so tests can assert exact message texts.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H
#define TESTS_SUPPORT_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>

class Log_Capture : public ACE_Log_Msg_Callback {
 public:
  struct Line {
    ACE_Log_Priority level;
    std::string text;
  };

  Log_Capture();
  ~Log_Capture() override;

  void log(ACE_Log_Record& record) override;

  std::vector<Line> lines() const;
  // How many captured lines are exactly `text` at `level`.
  size_t count(ACE_Log_Priority level, const std::string& text) const;
  bool has(ACE_Log_Priority level, const std::string& text) const { return count(level, text) > 0; }
  // How many check-failure reports name `condition`: LM_EMERGENCY lines
  // "Unexpected error in <file>:<line>, <condition>:\n<stack trace>\n".
  size_t check_failures(const std::string& condition) const;
  // Every captured line at `level`, joined with "|" (for failure messages).
  std::string dump() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

#endif
