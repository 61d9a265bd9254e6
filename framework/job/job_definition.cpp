/*
 * Loads a job definition from its JSON form and checks it as it goes: every member must be a known
 * one, the id a plain file name, the uid a UUID (made fresh when absent), type and subtype known
 * names, counts not negative, and rate-limit times valid. Each check failure throws
 * std::domain_error through fail(). load() catches any exception, puts its text in `error`, and
 * assigns the finished definition to *this only after every check has passed. load_file() reads a
 * file, parses it as JSON and hands the value to load().
 */
#include "framework/job/job_definition.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "framework/json/known_members.h"
#include "framework/util/strings.h"

// Also serves as the name table for type_from_name(), which tries BACKUP through STORAGE by value;
// any other int, JOB_TYPE_NONE included, maps to "NONE".
const char* job_type_name(int type) {
  switch (type) {
    case JOB_TYPE_BACKUP: return "BACKUP";
    case JOB_TYPE_RESTORE: return "RESTORE";
    case JOB_TYPE_STANDBY: return "STANDBY";
    case JOB_TYPE_STORAGE: return "STORAGE";
    default: return "NONE";
  }
}

namespace {

// The top-level members load() accepts; a member outside this list fails the whole definition
// instead of being ignored.
const char* const KNOWN_MEMBERS[] = {
    "id",     "uid",        "name",           "type",           "subtype",
    "host",   "agents",     "target",         "schedule_type",  "retry",
    "max_seconds_retry",    "resumption_buffer_size",           "max_rate_limits",
    "precondition",         "pre_action",     "post_action",    "source",
    "options",
};

// Every check failure goes through here; load() catches the exception and turns its message into
// the one error line.
[[noreturn]] void fail(const std::string& what) { throw std::domain_error(what); }

// Refuses a member of `object` (found at `where`) that is not in `known`.
void refuse_unknown(const json::Object& object, const std::string& where,
                    const std::vector<const char*>& known) {
  // Only the first unknown member is reported; an empty name is taken to mean there is none.
  std::string unknown = json::first_unknown_member(object, known);
  if (!unknown.empty()) fail("unknown member '" + unknown + "' in '" + where + "'");
}

// The definition id names the directory of the job's shared records, so it
// must be one plain file name.
void check_id(const std::string& id) {
  // ".." and "." are refused here because the character loop below would accept both; an id such
  // as "a/b" or "x y" fails in that loop.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") {
    fail("JSON member 'id' must be 1 to 128 characters and not '.' or '..'");
  }
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) fail("JSON member 'id' may hold only letters, digits, '-', '_' and '.'");
  }
}

// Checks the 8-4-4-4-12 layout: 36 characters, hyphens at offsets 8, 13, 18 and 23, and hex digits
// of either case everywhere else.
bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Job_Type type_from_name(const std::string& name) {
  // Relies on BACKUP to STORAGE being consecutive values (1 to 4). Names compare case-sensitively,
  // so "backup" fails.
  for (int t = JOB_TYPE_BACKUP; t <= JOB_TYPE_STORAGE; ++t) {
    if (name == job_type_name(t)) return static_cast<Job_Type>(t);
  }
  fail("JSON member 'type' holds unknown job type '" + name +
       "', expected BACKUP, RESTORE, STANDBY or STORAGE");
}

// An absent member keeps its default (0 in Job_Definition). A present one is extracted and must be
// zero or more, so a retry count of -5 fails.
template <class T>
void optional_non_negative(const json::Object& obj, const std::string& name, T& out) {
  if (!obj.count(name)) return;
  json::extract(obj, name, out);
  if (out < 0) fail("JSON member '" + name + "' must not be negative");
}

// "HH:MM" (00:00 to 24:00) to minutes of the day.
int parse_minute(const std::string& member, const std::string& text) {
  // The %c after the minutes catches trailing text: "08:30x" scans three items and fails, while
  // "08:30" scans two and gives 510. "24:00" is allowed only with zero minutes, giving 1440.
  int h = -1, m = -1;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d:%d%c", &h, &m, &tail) != 2 || h < 0 || m < 0 || m > 59 ||
      h > 24 || (h == 24 && m != 0)) {
    fail("JSON member '" + member + "' holds invalid time of day '" + text + "', expected HH:MM");
  }
  return h * 60 + m;
}

std::vector<Client_IO_Base::Rate_Control> load_rate_limits(const json::Array& entries) {
  std::vector<Client_IO_Base::Rate_Control> out;
  // Each entry is one time window. When "from" and "to" are missing they default to 00:00 and
  // 24:00, so an entry with only max_bytes_per_second covers the whole day.
  for (const json::Value& v : entries) {
    if (!v.is_object()) fail("JSON member 'max_rate_limits' must hold objects");
    const json::Object& entry = v.get_ref<const json::Object&>();
    // The entry's index (out.size() before the push) names it in the error, for example
    // "max_rate_limits/2".
    refuse_unknown(entry, "max_rate_limits/" + std::to_string(out.size()), {"max_bytes_per_second", "from", "to"});
    Client_IO_Base::Rate_Control rc;
    json::extract(entry, "max_bytes_per_second", rc.max_bytes_per_second);
    std::string from = "00:00", to = "24:00";
    if (entry.count("from")) json::extract(entry, "from", from);
    if (entry.count("to")) json::extract(entry, "to", to);
    rc.from_minute = parse_minute("from", from);
    rc.to_minute = parse_minute("to", to);
    out.push_back(rc);
  }
  return out;
}

}  // namespace

bool Job_Definition::load(const json::Value& value, std::string& error) {
  try {
    if (!value.is_object()) fail("a job definition must be a JSON object");
    const json::Object& obj = value.get_ref<const json::Object&>();
    // Checked before any member is read, so a misspelt optional member fails the load instead of
    // being skipped.
    for (const auto& member : obj) {
      bool known = false;
      for (const char* name : KNOWN_MEMBERS) known = known || member.first == name;
      if (!known) fail("unknown member '" + member.first + "'");
    }
    // Everything is built into `d` and moved into *this only after the last check, so a failure
    // part way leaves the definition as it was.
    Job_Definition d;
    json::extract(obj, "id", d.id_);
    check_id(d.id_);
    // A missing uid gets a new UUID on each load, so loading the same file twice gives two
    // different uids.
    if (obj.count("uid")) {
      json::extract(obj, "uid", d.uid_);
      if (!is_uuid(d.uid_)) fail("JSON member 'uid' must be a UUID");
    } else {
      d.uid_ = uuid_string();
    }
    json::extract(obj, "name", d.name_);
    std::string text;
    json::extract(obj, "type", text);
    d.type_ = type_from_name(text);
    if (obj.count("subtype")) {
      json::extract(obj, "subtype", text);
      // The helper's std::invalid_argument is replaced by a message that names the member and
      // lists the valid subtypes.
      try {
        d.subtype_ = job_def_subtype_from_string(text);
      } catch (const std::exception&) {
        fail("JSON member 'subtype' holds unknown subtype '" + text +
             "', expected NONE, FULL, INCREMENTAL or DIFFERENTIAL");
      }
    }
    json::extract(obj, "host", d.host_);
    json::Array agents;
    json::extract(obj, "agents", agents);
    // agents_ is a set, so duplicate names collapse into one; agent() returns a name only when
    // exactly one distinct name remains.
    for (const json::Value& a : agents) {
      if (!a.is_string() || a.get_ref<const std::string&>().empty()) {
        fail("JSON member 'agents' must hold non-empty strings");
      }
      d.agents_.insert(a.get<std::string>());
    }
    if (obj.count("target")) {
      json::Object target;
      json::extract(obj, "target", target);
      refuse_unknown(target, "target", {"id", "device_id", "name"});
      // When "target" is present its "id" is read without a presence check, unlike "device_id" and
      // "name".
      json::extract(target, "id", d.target_.id_);
      if (target.count("device_id")) json::extract(target, "device_id", d.target_.device_id_);
      if (target.count("name")) json::extract(target, "name", d.target_.name_);
    }
    optional_non_negative(obj, "schedule_type", d.schedule_type_);
    if (obj.count("retry")) {
      json::Object retry;
      json::extract(obj, "retry", retry);
      refuse_unknown(retry, "retry", {"count", "interval"});
      optional_non_negative(retry, "count", d.retry_count_);
      optional_non_negative(retry, "interval", d.retry_interval_);
    }
    optional_non_negative(obj, "max_seconds_retry", d.max_seconds_retry_);
    if (obj.count("resumption_buffer_size")) {
      json::extract(obj, "resumption_buffer_size", d.resumption_buffer_size_);
    }
    if (obj.count("max_rate_limits")) {
      json::Array limits;
      json::extract(obj, "max_rate_limits", limits);
      d.max_rate_limits_ = load_rate_limits(limits);
    }
    if (obj.count("precondition")) json::extract(obj, "precondition", d.precondition_);
    if (obj.count("pre_action")) {
      json::Object action;
      json::extract(obj, "pre_action", action);
      refuse_unknown(action, "pre_action", {"script", "ignore_failure"});
      json::extract(action, "script", d.pre_action_);
      if (action.count("ignore_failure")) {
        json::extract(action, "ignore_failure", d.ignore_pre_action_failure_);
      }
    }
    if (obj.count("post_action")) {
      json::Object action;
      json::extract(obj, "post_action", action);
      refuse_unknown(action, "post_action", {"script", "ignore_failure", "run_always"});
      json::extract(action, "script", d.post_action_);
      if (action.count("ignore_failure")) {
        json::extract(action, "ignore_failure", d.ignore_post_action_failure_);
      }
      if (action.count("run_always")) json::extract(action, "run_always", d.run_post_action_always_);
    }
    // One temporary object takes both documents in turn. Like id, name, type, host and agents,
    // they are read without a count() guard.
    json::Object doc;
    json::extract(obj, "source", doc);
    d.source_document_ = doc;
    json::extract(obj, "options", doc);
    d.options_document_ = doc;
    *this = std::move(d);
    return true;
  } catch (const std::exception& e) {
    // Catches the domain_error thrown by fail() as well as any exception from json::extract, and
    // keeps only its message.
    error = e.what();
    return false;
  }
}

bool Job_Definition::load_file(const std::string& path, std::string& error) {
  // A definition is outside input: whatever it holds ends in `error`,
  // never in an exception that leaves the loader.
  try {
    // The whole file is read in binary mode into one string before parsing, so the parser sees its
    // bytes unchanged.
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
      error = std::string("cannot open it: ") + std::strerror(errno);
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    json::Value value;
    std::string why;
    // A parse failure is reported with the parser's reason under a "not JSON: " prefix, which sets
    // it apart from the definition errors load() reports.
    if (!json::load(text.str(), value, why)) {
      error = "not JSON: " + why;
      return false;
    }
    return load(value, error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  } catch (...) {
    error = "unexpected failure";
    return false;
  }
}
