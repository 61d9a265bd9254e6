/*
 * Records calls in the audit log. Each record is kept in a bounded in-memory deque for the console
 * and appended as one JSON line to the file. open() preloads the newest lines of an existing file,
 * record() adds to both stores under mutex_, and list() pages the deque newest first. Parameters
 * pass through redacted() before they are stored.
 */
#include "agent/cloudos-websvc/websvc_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>

#include <ace/Log_Msg.h>

namespace {

const std::size_t MAX_STRING = 200;
const std::size_t MAX_MEMBERS = 32;

// A lowercased substring match, so "apiKey" and "Token_Id" both count as secret, and so does any
// name that merely contains "key", such as "keyboard".
bool secret_name(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"password", "passwd", "secret", "token", "key"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Strings over 200 characters keep their first 200 plus "...". Objects and arrays at depth 4 or
// deeper become "...". Containers keep their first 32 members, keys are cut to 64 characters, and
// secret-named members become "(not recorded)" whatever they hold. Other values pass through
// unchanged.
json::Value Websvc_Audit::redacted(const json::Value& params, int depth) {
  if (params.is_string()) {
    const std::string& s = params.get_ref<const std::string&>();
    return s.size() > MAX_STRING ? json::Value(s.substr(0, MAX_STRING) + "...") : params;
  }
  if (depth >= 4 && (params.is_object() || params.is_array())) return "...";
  if (params.is_object()) {
    json::Value out = json::Object();
    std::size_t n = 0;
    for (auto it = params.begin(); it != params.end() && n < MAX_MEMBERS; ++it, ++n) {
      out[it.key().substr(0, 64)] = secret_name(it.key()) ? json::Value("(not recorded)") : redacted(*it, depth + 1);
    }
    return out;
  }
  if (params.is_array()) {
    json::Value out = json::Array();
    for (std::size_t i = 0; i < params.size() && i < MAX_MEMBERS; ++i) out.push_back(redacted(params[i], depth + 1));
    return out;
  }
  return params;
}

// Lines that do not parse to an object are skipped. The deque drops its oldest record once past
// MAX_KEPT, so a long file leaves only its newest 5000.
void Websvc_Audit::open() {
  if (file_.empty()) return;
  std::ifstream in(file_);
  std::string line;
  std::lock_guard<std::mutex> guard(mutex_);
  while (std::getline(in, line)) {
    json::Value record = json::Value::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    kept_.push_back(std::move(record));
    if (kept_.size() > MAX_KEPT) kept_.pop_front();
  }
}

void Websvc_Audit::record(const std::string& user, const std::string& method, const json::Value& params,
                          const std::string& outcome, const std::string& message) {
  json::Value record = json::Object{{"time", static_cast<std::int64_t>(std::time(nullptr))},
                                    {"user", user},
                                    {"method", method.substr(0, 128)},
                                    {"params", redacted(params)},
                                    {"outcome", outcome},
                                    {"message", message.substr(0, 500)}};
  // The line is built before the lock, which keeps the JSON work out of the locked section.
  std::string line = json::dump(record) + "\n";
  std::lock_guard<std::mutex> guard(mutex_);
  kept_.push_back(std::move(record));
  if (kept_.size() > MAX_KEPT) kept_.pop_front();
  if (file_.empty()) return;
  struct stat st;
  // When this line would take the file past MAX_FILE_BYTES, the file is renamed to ".1", replacing
  // any earlier one, and the open below starts a new file.
  if (::stat(file_.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) + line.size() > MAX_FILE_BYTES) {
    ::rename(file_.c_str(), (file_ + ".1").c_str());
  }
  // The file is opened for each record, so a rotated or removed file is recreated with mode 0600.
  // A failed write is only logged; the in-memory record stays.
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ACE_ERROR((LM_ERROR, "Failed to write the audit log %s: %m\n", file_.c_str()));
  }
  if (fd >= 0) ::close(fd);
}

// `offset` counts back from the newest record. With 5 records kept, offset 1 and limit 2 return
// kept_[3] then kept_[2]. "total" is the size of the deque, not of the file.
json::Value Websvc_Audit::list(std::size_t offset, std::size_t limit) const {
  std::lock_guard<std::mutex> guard(mutex_);
  json::Array rows;
  for (std::size_t i = offset; i < kept_.size() && rows.size() < limit; ++i) {
    rows.push_back(kept_[kept_.size() - 1 - i]);
  }
  return json::Object{{"records", std::move(rows)}, {"total", kept_.size()}, {"offset", offset}};
}
