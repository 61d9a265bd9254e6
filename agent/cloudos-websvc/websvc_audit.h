// The audit log: one record per call that changes something (or was
// refused for lack of a role): who, what, when and the outcome. Kept as
// JSON lines in "audit.log" of the service's state directory (mode 0600;
// past MAX_FILE_BYTES it moves to "audit.log.1" and a new one starts) and
// the newest MAX_KEPT records in memory for the console.
//
// What a call asked is recorded without its secrets: any member named
// like a password, token or key is left out, and strings are cut to 200
// characters. Any thread may call.
#ifndef AGENT_CLOUDOS_WEBSVC_WEBSVC_AUDIT_H
#define AGENT_CLOUDOS_WEBSVC_WEBSVC_AUDIT_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "framework/json/json.h"

class Websvc_Audit {
 public:
  static const std::size_t MAX_KEPT = 5000;
  static const std::size_t MAX_FILE_BYTES = 8u << 20;

  // `file` empty: records are kept in memory only.
  explicit Websvc_Audit(const std::string& file) : file_(file) {}

  // Reads the newest records of the file (when there is one).
  void open();

  // Records one call: `outcome` is "ok", "error" or "denied"; `message`
  // the error's text.
  void record(const std::string& user, const std::string& method, const json::Value& params,
              const std::string& outcome, const std::string& message);

  // Newest first: {"records": [{"time", "user", "method", "params",
  // "outcome", "message"}], "total", "offset"}.
  json::Value list(std::size_t offset, std::size_t limit) const;

  // `params` without its secrets, bounded.
  static json::Value redacted(const json::Value& params, int depth = 0);

 private:
  std::string file_;
  mutable std::mutex mutex_;
  std::deque<json::Value> kept_;  // oldest first
};

#endif
