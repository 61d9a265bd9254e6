/*
 * Writes this process's log records to stderr as level-tagged lines, and reads such lines back
 * into a level and text. Stderr_Writer splits each record's message at '\n', tags every piece with
 * format_line and writes the whole batch under its mutex. parse_line only knows the tags named in
 * LEVELS.
 */
#include "framework/servant/servant_log.h"

#include <unistd.h>

#include <mutex>

#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include "framework/log/log.h"

namespace servant_log {

namespace {

// The priorities whose names parse_line takes as tags; a bracketed name outside this list leaves
// the line untagged, at LM_INFO.
const ACE_Log_Priority LEVELS[] = {LM_SHUTDOWN, LM_TRACE,    LM_DEBUG,    LM_INFO,
                                   LM_NOTICE,   LM_WARNING,  LM_STARTUP,  LM_ERROR,
                                   LM_CRITICAL, LM_ALERT,    LM_EMERGENCY};

class Stderr_Writer : public ACE_Log_Msg_Callback {
 public:
  void log(ACE_Log_Record& record) override {
    ACE_Log_Priority level = static_cast<ACE_Log_Priority>(record.type());
    std::string text = record.msg_data();
    std::string out;
    std::string::size_type start = 0;
    // A trailing '\n' adds no empty line: "a\nb\n" yields "[LM_INFO] a\n[LM_INFO] b\n". An empty
    // message writes nothing.
    while (start < text.size()) {
      std::string::size_type nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      out += format_line(level, line) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Held for the whole write loop, so the lines of one record are not interleaved with those of
    // another record written by this writer.
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(2, out.data() + done, out.size() - done);
      // A failed or zero-byte write drops the rest of the record.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::string format_line(ACE_Log_Priority level, const std::string& line) {
  return std::string("[") + ACE_Log_Record::priority_name(level) + "] " + line;
}

ACE_Log_Priority parse_line(const std::string& line, std::string& text) {
  if (!line.empty() && line[0] == '[') {
    // The first "] " ends the tag: in "[LM_ERROR] x", close is 9, the name is "LM_ERROR" and the
    // text is "x".
    std::string::size_type close = line.find("] ");
    if (close != std::string::npos) {
      std::string name = line.substr(1, close - 1);
      for (ACE_Log_Priority level : LEVELS) {
        if (name == ACE_Log_Record::priority_name(level)) {
          text = line.substr(close + 2);
          return level;
        }
      }
    }
  }
  text = line;
  return LM_INFO;
}

void install_stderr_writer() {
  // Never deleted, so the sink stays valid for log calls made while the process exits.
  static Stderr_Writer* writer = new Stderr_Writer;  // lives for the whole process
  log_hub::set_stderr(false);
  log_hub::add_sink(writer);
}

}  // namespace servant_log
