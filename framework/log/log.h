// Logging goes through ACE_Log_Msg everywhere. ACE keeps its message
// callback per thread and does not hand it to new threads, so the framework
// installs one process-wide backend that forwards every record, from every
// thread, to the sinks registered here (used by tests and by the job log).
#ifndef FRAMEWORK_LOG_LOG_H
#define FRAMEWORK_LOG_LOG_H

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>

namespace log_hub {

// Registers `sink` for every log record of the process; the sink must stay
// alive until removed. Thread-safe.
void add_sink(ACE_Log_Msg_Callback* sink);
void remove_sink(ACE_Log_Msg_Callback* sink);

// Turns the echo of log records to stderr on or off (on by default).
void set_stderr(bool on);

}  // namespace log_hub

#endif
