// The log lines a servant process writes on stderr, and how the job side
// reads them back. Each line carries its level: "[LM_ERROR] text". The
// scheduler hands every line to the job log at that level (LM_INFO for a
// line without a known tag), prefixed with the servant's task name.
#ifndef FRAMEWORK_SERVANT_SERVANT_LOG_H
#define FRAMEWORK_SERVANT_SERVANT_LOG_H

#include <string>

#include <ace/Log_Priority.h>

namespace servant_log {

// "[<level name>] <line>" for one line of text (no '\n').
std::string format_line(ACE_Log_Priority level, const std::string& line);

// The level of a line written by format_line, with its text in `text`;
// LM_INFO and the whole line for any other line.
ACE_Log_Priority parse_line(const std::string& line, std::string& text);

// Makes every log record of this process go to stderr as tagged lines
// (one per line of the message), instead of the plain echo.
void install_stderr_writer();

}  // namespace servant_log

#endif
