/*
 * Records every log line delivered through log_hub while a Log_Capture lives, together with its
 * priority. The list is guarded by one mutex, so other threads can keep logging while a test
 * reads, counts or matches lines.
 */
#include "support/log_capture.h"

#include <regex>

#include <ace/Log_Record.h>

#include "framework/log/log.h"

Log_Capture::Log_Capture() { log_hub::add_sink(this); }

Log_Capture::~Log_Capture() { log_hub::remove_sink(this); }

void Log_Capture::log(ACE_Log_Record& record) {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.push_back(Line{static_cast<ACE_Log_Priority>(record.type()), record.msg_data()});
}

std::vector<Log_Capture::Line> Log_Capture::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

size_t Log_Capture::count(ACE_Log_Priority level, const std::string& text) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const Line& l : lines_) n += (l.level == level && l.text == text) ? 1 : 0;
  return n;
}

// Counts "Unexpected error in a.cpp:12, x > 0:\nstack\n" for condition "x > 0". The line must be
// LM_EMERGENCY, start with the head, contain the mid part after it and end in a newline, and the
// text between head and mid must match file:line.
size_t Log_Capture::check_failures(const std::string& condition) const {
  const std::string head = "Unexpected error in ";
  const std::string mid = ", " + condition + ":\n";
  static const std::regex file_line("^[^:]+:[0-9]+$");
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const Line& l : lines_) {
    if (l.level != LM_EMERGENCY || l.text.compare(0, head.size(), head) != 0) continue;
    size_t at = l.text.find(mid, head.size());
    if (at == std::string::npos || l.text.back() != '\n') continue;
    if (std::regex_match(l.text.substr(head.size(), at - head.size()), file_line)) ++n;
  }
  return n;
}

std::string Log_Capture::dump() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::string out;
  // Each captured line's text is followed by "|".
  for (const Line& l : lines_) out += l.text + "|";
  return out;
}

void Log_Capture::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}
