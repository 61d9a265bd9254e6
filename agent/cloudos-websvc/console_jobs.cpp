/*
 * Runs the console's backup and restore jobs as cloudos-job child processes and keeps their
 * history. start() checks the request and writes a definition built from the template into a new
 * job directory. It then has cloudos-job --check it and gives the job a thread that runs run_i().
 * run_i follows the child's JSON events and log lines, acts on cancel and stop, and finish_i()
 * writes result.json. status, list, log and ended_since read the in-memory records under mutex_
 * together with the activity and progress files the job writes. open() reloads earlier jobs from
 * job.json and result.json, and prune_i() drops ended jobs past the kept count or age.
 */
#include "agent/cloudos-websvc/console_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <ace/Log_Msg.h>

#include "framework/agent/agent_config.h"
#include "framework/agent/path_conf.h"
#include "framework/alert/alert_text.h"
#include "framework/job/vm_job_progress.h"
#include "framework/catalog/restful_catalog_operator.h"
#include "framework/job/job_state.h"
#include "framework/jsonrpc/json_rpc.h"
#include "framework/servant/child_process.h"
#include "framework/util/plain_name.h"

namespace {

// The code for a start refused because too many jobs run or the service is stopping, kept apart
// from the invalid-params and internal errors.
const int JOB_BUSY = -32000;  // server error: too many jobs running
const std::size_t MAX_TEMPLATE_BYTES = 1u << 20;
const std::size_t MAX_ID_LENGTH = 128;
const std::size_t MAX_LOG_LINE = 2000;
// 8 << 20 is 8 MiB, the write_buffer_size that every console restore gets.
const std::int64_t DEFAULT_WRITE_BUFFER = 8 << 20;

const char* const ACTIVITY_DIR = "/var/opt/lumetra/quorvel3/$COMPONENT/act/job";
const char* const PROGRESS_DIR = "/var/opt/lumetra/quorvel3/$COMPONENT/act/cloudos";

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Every failed request check ends here: the message becomes the Console_Error's text, prefixed
// "Invalid params: ", with the invalid-params code.
[[noreturn]] void refuse(const std::string& message) {
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: " + message);
}

// Reads a JSON file of at most `limit` bytes; null when it is missing,
// larger or not JSON.
json::Value read_json_file(const std::string& path, std::size_t limit = MAX_TEMPLATE_BYTES) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::Value();
  std::string text;
  // One byte more than the limit is read, so a file larger than the limit can be told apart from
  // one exactly at it. With a 1 MiB limit, a file of 1 MiB + 1 byte reads limit + 1 bytes and is
  // refused.
  text.resize(limit + 1);
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Nesting deeper than 64 levels is refused before parsing. parse is called without exceptions,
  // so bad JSON comes back discarded and is returned as null.
  if (text.size() > limit || json::nested_deeper_than(text, 64)) return json::Value();
  json::Value value = json::Value::parse(text, nullptr, false);
  return value.is_discarded() ? json::Value() : value;
}

// Writes `value` to `path` through a temporary file and a rename, so a
// reader never sees half a file.
bool write_json_file(const std::string& path, const json::Value& value) {
  // The temporary file sits beside the target, so the rename stays within one directory. A failed
  // write leaves the previous file in place.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value.dump(2) << "\n";
    out.flush();
    if (!out) {
      ACE_ERROR((LM_ERROR, "Failed to write %s.\n", tmp.c_str()));
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to rename %s: %m\n", tmp.c_str()));
    return false;
  }
  return true;
}

// A string member `name` of `obj`: present, a string, 1..MAX_ID_LENGTH
// characters with no control character.
std::string id_member(const json::Value& obj, const char* name, const std::string& where, bool required = true) {
  auto it = obj.find(name);
  // A missing or null member is refused only when required; optional ones come back as "", which
  // callers take as not given.
  if (it == obj.end() || it->is_null()) {
    if (required) refuse("'" + where + name + "' is expected as string.");
    return std::string();
  }
  if (!it->is_string()) refuse("'" + where + name + "' is expected as string.");
  const std::string& value = it->get_ref<const std::string&>();
  // The size counts bytes, so a UTF-8 name of fewer than 128 characters can still exceed the
  // limit.
  if (value.empty() || value.size() > MAX_ID_LENGTH) {
    refuse("'" + where + name + "' must hold 1 to " + std::to_string(MAX_ID_LENGTH) + " characters.");
  }
  for (unsigned char c : value) {
    // Bytes 0x00..0x1f and 0x7f are refused, while bytes from 0x80 up pass.
    if (c < 0x20 || c == 0x7f) refuse("'" + where + name + "' holds a control character.");
  }
  return value;
}

// An id of the platform or the catalog (VM, user, host, backup set): one
// of id_member's, and a plain name made only of letters, digits and "-._:",
// as the platform's and the catalog's ids are. Nothing else can then
// change what a path, a command line or a script that meets it does.
std::string plain_id_member(const json::Value& obj, const char* name, const std::string& where) {
  static const char ID_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._:";
  std::string value = id_member(obj, name, where);
  // Both checks must pass: is_plain_name, whose refusal names "." and "..", and the character set.
  // "vm-1.a:b" passes, while "vm 1" and "a/b" fail on the character set.
  if (!is_plain_name(value) || value.find_first_not_of(ID_CHARS) != std::string::npos) {
    refuse("'" + where + name + "' must be a plain name of letters, digits and \"-._:\" (not \".\" or \"..\").");
  }
  return value;
}

// Refuses a member of `obj` not in `known`.
void known_members(const json::Value& obj, std::initializer_list<const char*> known, const std::string& where) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool found = false;
    // Keys are matched by name only; values are not looked at here. A key is cut to 64 characters
    // in the message so the text stays short.
    for (const char* k : known) found = found || it.key() == k;
    if (!found) refuse("unknown member '" + where + it.key().substr(0, 64) + "'.");
  }
}

int bounded_option(const json::Value& options, const char* name, int low, int high) {
  // at() is used because callers only pass a name that options contains. The range is inclusive
  // and integers only: with 1..16, 16 passes, while 0, 17 and 2.0 are refused.
  const json::Value& v = options.at(name);
  if (!v.is_number_integer() || v.get<long long>() < low || v.get<long long>() > high) {
    refuse("option '" + std::string(name) + "' must be a whole number within " + std::to_string(low) + ".." +
           std::to_string(high) + ".");
  }
  return static_cast<int>(v.get<long long>());
}

// A short list of names for a job's name: "a, b and 3 more".
std::string names_of(const std::vector<std::string>& names) {
  // With names a, b, c, d and e the result is "a, b, c and 2 more". One name gives just that name,
  // and none gives "".
  std::string out;
  std::size_t shown = std::min<std::size_t>(names.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The activity record's state and times, read from its file; false when
// the job has not made it yet.
bool read_activity(const std::string& job_id, std::int32_t& state, std::int64_t& start, std::int64_t& end) {
  // The job's activity record is a file under the mapped activity directory, in one directory per
  // job id.
  std::string path = Path_Conf::map(ACTIVITY_DIR) + "/" + job_id + "/activity";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buf[48];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A record shorter than 48 bytes, or a missing one, counts as not made yet. The three fields are
  // copied from fixed offsets in the host's byte order.
  if (n != static_cast<ssize_t>(sizeof buf)) return false;
  std::memcpy(&state, buf, 4);
  std::memcpy(&start, buf + 32, 8);
  std::memcpy(&end, buf + 40, 8);
  return true;
}

// Every VM progress record of the job: {"vm_id", "state", "processed_bytes",
// "total_bytes", "processed_disks", "disks", "bytes_per_second"}.
json::Array read_progress(const std::string& job_id, const std::map<std::string, std::string>& names) {
  json::Array vms;
  std::string dir = Path_Conf::map(PROGRESS_DIR) + "/" + job_id;
  DIR* d = ::opendir(dir.c_str());
  // A job that has written no progress yet has no directory and gets an empty list.
  if (d == nullptr) return vms;
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d)) {
    // Each file not starting with "." is one VM's record, named by its VM id. Sorting the names
    // keeps the order the same from call to call.
    if (e->d_name[0] != '.') files.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  for (const std::string& vm_id : files) {
    int fd = ::open((dir + "/" + vm_id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned char buf[48];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    // A short or unreadable record is skipped rather than reported with made-up numbers.
    if (n != static_cast<ssize_t>(sizeof buf)) continue;
    std::int32_t state, disks, disks_done;
    std::int64_t start, end;
    std::uint64_t total, done;
    std::memcpy(&state, buf, 4);
    std::memcpy(&disks, buf + 4, 4);
    std::memcpy(&disks_done, buf + 8, 4);
    std::memcpy(&start, buf + 16, 8);
    std::memcpy(&end, buf + 24, 8);
    std::memcpy(&total, buf + 32, 8);
    std::memcpy(&done, buf + 40, 8);
    std::uint64_t rate = 0;
    // The rate is bytes done over whole seconds since the start: until the end time once there is
    // one, else until now. 600000000 bytes done 60 seconds after the start gives 10000000 bytes
    // per second. The divisor is at least 1, and a VM not started or with no bytes done gets 0.
    if (start > 0 && done > 0) {
      std::int64_t until = end > start ? end : now_seconds();
      rate = done / static_cast<std::uint64_t>(std::max<std::int64_t>(1, until - start));
    }
    // A VM with no known name shows its id.
    auto name = names.find(vm_id);
    vms.push_back(json::Object{{"vm_id", vm_id},
                               {"vm_name", name == names.end() ? vm_id : name->second},
                               {"state", vm_state_name(state)},
                               {"processed_bytes", done},
                               {"total_bytes", total},
                               {"processed_disks", disks_done},
                               {"disks", disks},
                               {"bytes_per_second", rate}});
  }
  return vms;
}

// How an ended job ended: its exit status says it (cloudos-job's own end
// event may only tell a job that did not run IDLE from SKIPPED), so the
// state is always an end state and agrees with the exit code, even when a
// cancel raced the job's end and the event caught a passing CANCELING.
void describe_end(const json::Value& exit_code, const json::Value& end_event, std::string& state,
                  std::string& outcome) {
  // A missing or non-integer code is taken as -1. Any code other than 0, 3 and 4, such as -1 or
  // 137 after SIGKILL, gives FAILED.
  int code = exit_code.is_number_integer() ? exit_code.get<int>() : -1;
  switch (code) {
    case 0: state = "COMPLETED"; outcome = "succeeded"; return;
    case 3: state = "CANCELED"; outcome = "canceled"; return;
    case 4:
      outcome = "not run";
      // Exit 4 gives SKIPPED only when the end event says so; every other exit 4 is IDLE.
      state = end_event.is_object() && end_event.value("state", json::Value()) == "SKIPPED" ? "SKIPPED" : "IDLE";
      return;
    default: state = "FAILED"; outcome = "failed"; return;
  }
}

bool remove_tree(const std::string& path) {
  std::error_code error;
  // This remove_all overload reports errors through error instead of throwing, and a missing path
  // just removes nothing.
  std::filesystem::remove_all(path, error);
  if (error) {
    ACE_ERROR((LM_ERROR, "Failed to remove %s: %s\n", path.c_str(), error.message().c_str()));
    return false;
  }
  return true;
}

}  // namespace

Console_Jobs::Console_Jobs(const Settings& settings) : settings_(settings) {}

Console_Jobs::~Console_Jobs() { stop(); }

bool Console_Jobs::open() {
  // When jobs are not enabled, open() succeeds without doing anything else.
  if (!enabled()) return true;
  template_ = read_json_file(settings_.template_file);
  // The template is checked here so that a bad one fails open(), while definition_i reads the file
  // again for each job.
  if (!template_.is_object() || !template_.contains("source") || !template_["source"].is_object() ||
      !template_["source"].contains("id") || !template_["source"]["id"].is_string()) {
    ACE_ERROR((LM_ERROR, "The console's job template %s is not a job definition with a source id.\n",
               settings_.template_file.c_str()));
    return false;
  }
  if (settings_.dir.empty()) settings_.dir = Path_Conf::map("/var/opt/lumetra/quorvel3/$COMPONENT/websvc/jobs");
  std::string path;
  std::stringstream parts(settings_.dir);
  std::string part;
  // Each component of the path is made in turn with mode 0700, as mkdir -p does, and one that
  // exists already is accepted. For "/a/b/c" it tries /a, then /a/b, then /a/b/c.
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    path += "/" + part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      ACE_ERROR((LM_ERROR, "Failed to make the console's job directory %s: %m\n", path.c_str()));
      return false;
    }
  }
  // Earlier jobs are loaded before pruning, so the kept history counts them; room 0 reserves no
  // extra slot.
  load_earlier_i();
  prune_i(0);
  return true;
}

json::Value Console_Jobs::resource() const {
  if (!enabled()) return json::Value();
  const json::Value& source = template_["source"];
  // The resource's name falls back to its id when the template gives none.
  return json::Object{{"id", source["id"]}, {"name", source.value("name", source["id"].get<std::string>())}};
}

std::string Console_Jobs::pool_uuid() const {
  if (!enabled() || !template_.contains("target") || !template_["target"].is_object()) return std::string();
  const json::Value& target = template_["target"];
  return target.contains("id") && target["id"].is_string() ? target["id"].get<std::string>() : std::string();
}

json::Value Console_Jobs::definition_i(const json::Value& params, const std::string& job_id, std::string& name,
                                       std::string& type) const {
  // The members of params, of "restore", of each VM and of "options" are checked against fixed
  // lists, so a misspelled member is refused rather than ignored.
  if (!params.is_object()) refuse("params type must be object.");
  known_members(params, {"type", "vms", "restore", "options"}, "");
  type = id_member(params, "type", "");
  if (type != "backup_full" && type != "backup_incremental" && type != "restore") {
    refuse("'type' must be backup_full, backup_incremental or restore.");
  }
  json::Value options = json::Object();
  if (params.contains("options")) {
    options = params["options"];
    if (!options.is_object()) refuse("'options' is expected as object.");
    for (auto it = options.begin(); it != options.end(); ++it) {
      if (it.key() != "compression" && it.key() != "parallel_vms" && it.key() != "parallel_workers_per_disk") {
        refuse("unknown option '" + it.key().substr(0, 64) + "'.");
      }
    }
  }
  // Read afresh, so that an edited template applies to the next job.
  json::Value def = read_json_file(settings_.template_file);
  if (!def.is_object() || !def.contains("source") || !def["source"].is_object()) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR,
                        "The job template " + settings_.template_file + " cannot be read.");
  }
  const json::Value& source = def["source"];
  // Only the id and name of the template's source are kept; the entries come from the request
  // below.
  json::Value new_source = json::Object{{"id", source.value("id", std::string())},
                                        {"name", source.value("name", std::string())}};
  // The template's "uid" is dropped and the console's job id is set as "id". Schedule type 7 marks
  // the job as on demand.
  def.erase("uid");
  def["id"] = job_id;
  def["schedule_type"] = 7;  // on demand
  json::Value opts;
  if (type == "restore") {
    // A restore names exactly one VM and one set. Set, VM, host and user ids must be plain ids,
    // while the display names may be any short text and default to the ids.
    const json::Value& r = params.contains("restore") ? params["restore"] : json::Value();
    if (!r.is_object()) refuse("'restore' is expected as object.");
    known_members(r, {"set_uuid", "vm_id", "host_id", "user_id", "vm_name", "host_name"}, "restore/");
    std::string set_uuid = plain_id_member(r, "set_uuid", "restore/");
    std::string vm_id = plain_id_member(r, "vm_id", "restore/");
    std::string host_id = plain_id_member(r, "host_id", "restore/");
    std::string user_id = plain_id_member(r, "user_id", "restore/");
    std::string vm_name = id_member(r, "vm_name", "restore/", false);
    std::string host_name = id_member(r, "host_name", "restore/", false);
    if (vm_name.empty()) vm_name = vm_id;
    if (host_name.empty()) host_name = host_id;
    if (!def.contains("target") || !def["target"].is_object() || !def["target"].contains("id")) {
      throw Console_Error(JSON_RPC_INTERNAL_ERROR, "The job template names no target pool.");
    }
    // The set must be one of this VM's in the catalog.
    std::shared_ptr<const Agent_Config> config = Agent_Config::current();
    // The lookup is by the template's source id, host and VM. A set that belongs to another VM is
    // refused as invalid params, while a failure to read the catalog is an internal error.
    RESTful_Catalog_Operator catalog(config->backupd.host, config->backupd.port, config->backupd.ssl,
                                     config->access_key.str(), 30, 0);
    json::Value rows;
    if (!catalog || !catalog.get_view("cloudos", "catalogs",
                                      json::Object{{"resource_uuid", new_source["id"]},
                                                   {"host_id", host_id},
                                                   {"vm_id", vm_id}},
                                      rows)) {
      throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to read the catalog from backupd.");
    }
    bool found = false;
    for (const json::Value& row : rows) found = found || (row.is_object() && row.value("set_uuid", "") == set_uuid);
    if (!found) refuse("backup set " + set_uuid + " of VM " + vm_id + " is not in the catalog.");
    new_source["pool_uuid"] = def["target"]["id"];
    new_source["entries"] = json::Array{json::Object{{"source_host_id", host_id},
                                                     {"source_host_name", host_name},
                                                     {"source_vm_id", vm_id},
                                                     {"source_vm_name", vm_name},
                                                     {"source_user_id", user_id},
                                                     {"catalog_uuid", set_uuid}}};
    def["type"] = "RESTORE";
    def.erase("subtype");
    def.erase("target");
    // A restore's options replace the template's: it restores over the original VM with an 8 MiB
    // write buffer. The target is dropped because the source now names the pool.
    opts = json::Object{{"original_restore", true}, {"overwrite_vm", true}, {"write_buffer_size", DEFAULT_WRITE_BUFFER}};
    name = "Console restore of " + vm_name;
  } else {
    const json::Value& vms = params.contains("vms") ? params["vms"] : json::Value();
    // The request needs 1 to MAX_VMS VMs, each an object with plain vm_id and user_id; a VM id
    // given twice is refused.
    if (!vms.is_array() || vms.empty() || vms.size() > MAX_VMS) {
      refuse("'vms' must be an array of 1 to " + std::to_string(MAX_VMS) + " VMs.");
    }
    json::Array entries;
    std::vector<std::string> names, seen;
    for (const json::Value& vm : vms) {
      if (!vm.is_object()) refuse("each of 'vms' is expected as object.");
      known_members(vm, {"vm_id", "user_id", "vm_name"}, "vms/");
      std::string vm_id = plain_id_member(vm, "vm_id", "vms/");
      std::string user_id = plain_id_member(vm, "user_id", "vms/");
      std::string vm_name = id_member(vm, "vm_name", "vms/", false);
      if (std::find(seen.begin(), seen.end(), vm_id) != seen.end()) refuse("VM " + vm_id + " is named twice.");
      seen.push_back(vm_id);
      // names holds each VM's name, or its id when it has none, for the job's name through
      // names_of().
      names.push_back(vm_name.empty() ? vm_id : vm_name);
      entries.push_back(json::Object{{"type", "VirtualMachine"}, {"instance_id", vm_id}, {"user_id", user_id}});
    }
    new_source["entries"] = std::move(entries);
    def["type"] = "BACKUP";
    def["subtype"] = type == "backup_full" ? "FULL" : "INCREMENTAL";
    // The template's options are the base only when the template is itself a backup; otherwise the
    // options start empty.
    opts = def.contains("options") && def["options"].is_object() && def.value("type", "") == "BACKUP"
               ? def["options"]
               : json::Value(json::Object());
    if (options.contains("compression")) {
      const json::Value& c = options["compression"];
      // "" keeps the pool's own compression. A non-string, or any value other than "", "ZSTD" or
      // "LZOP", is refused.
      if (!c.is_string() || (c != "" && c != "ZSTD" && c != "LZOP")) {
        refuse("option 'compression' must be \"\" (the pool's), \"ZSTD\" or \"LZOP\".");
      }
      opts["compression"] = c;  // "": the pool's own
    }
    name = std::string("Console ") + (type == "backup_full" ? "full" : "incremental") + " backup of " +
           names_of(names);
  }
  // These two options apply to both kinds of job and override the template's values.
  if (options.contains("parallel_vms")) opts["parallel_vms"] = bounded_option(options, "parallel_vms", 1, 16);
  if (options.contains("parallel_workers_per_disk")) {
    opts["parallel_workers_per_disk"] = bounded_option(options, "parallel_workers_per_disk", 1, 16);
  }
  def["name"] = name;
  def["source"] = std::move(new_source);
  def["options"] = std::move(opts);
  return def;
}

void Console_Jobs::check_i(const std::string& definition_path) const {
  // Runs cloudos-job --check on the written definition. A failed check becomes an invalid-params
  // error whose reason is the checker's last "cloudos-job: " line.
  Child_Process child;
  Child_Process::Options o;
  o.program = settings_.program;
  o.args = {"--config", settings_.config_path};
  if (!settings_.module_path.empty()) o.args.insert(o.args.end(), {"--module", settings_.module_path});
  o.args.insert(o.args.end(), {"--check", definition_path});
  if (!child.spawn(o)) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to run " + settings_.program + ".");
  }
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CHECK_TIMEOUT_SECONDS);
  bool in_time = child.communicate(
      "", nullptr,
      [&last](const std::string& line) {
        // Only lines starting "cloudos-job: " count. The 13-character prefix is stripped and the
        // rest is kept up to MAX_LOG_LINE, so last ends as the final such line.
        if (line.rfind("cloudos-job: ", 0) == 0) last = line.substr(13, MAX_LOG_LINE);
      },
      [&deadline] { return std::chrono::steady_clock::now() < deadline; });
  // Only a false return together with a passed deadline counts as a time-out; any other case is
  // judged by the exit status below.
  if (!in_time && std::chrono::steady_clock::now() >= deadline) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "The check of the job definition did not end in time.");
  }
  if (Child_Process::succeeded(child.status())) return;
  // "<path>: why": the path is ours, the reason is what the console shows.
  if (last.rfind(definition_path + ": ", 0) == 0) last = last.substr(definition_path.size() + 2);
  // "/dir/definition.json: no source" is shown as "no source". With no reason line at all, the
  // exit status as Child_Process describes it becomes the reason.
  if (last.empty()) last = "the check failed (" + Child_Process::describe(child.status()) + ")";
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid job definition: " + last);
}

std::string Console_Jobs::new_id_i() {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (;;) {
    // The id is "console-", the local time to the second and the counter, as in
    // "console-<stamp>-7". The loop moves on while that id is in memory or a directory of that
    // name exists, which also covers jobs pruned from memory but still on disk.
    std::string id = std::string("console-") + stamp + "-" + std::to_string(++counter_);
    if (jobs_.count(id) == 0 && !file_exists(settings_.dir + "/" + id)) return id;
  }
}

// The VMs a (checked) start request names, id -> name.
std::map<std::string, std::string> requested_vms(const json::Value& params) {
  // Called on params that definition_i has already accepted; an id without a name maps to itself.
  std::map<std::string, std::string> out;
  auto add = [&out](const json::Value& vm, const char* id_key) {
    if (!vm.is_object() || !vm.contains(id_key) || !vm[id_key].is_string()) return;
    std::string id = vm[id_key].get<std::string>();
    out[id] = vm.contains("vm_name") && vm["vm_name"].is_string() ? vm["vm_name"].get<std::string>() : id;
  };
  if (params.contains("vms") && params["vms"].is_array()) {
    for (const json::Value& vm : params["vms"]) add(vm, "vm_id");
  }
  // A restore's single VM joins the map the same way.
  if (params.contains("restore")) add(params["restore"], "vm_id");
  return out;
}

json::Value Console_Jobs::start(const json::Value& params, const std::string& by) {
  if (!enabled()) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR,
                        "Jobs are not set up for the console: set websvc.jobs.template in the agent configuration.");
  }
  // A stopping service refuses at once; stopping_ is checked again under the lock below.
  if (stopping_) throw Console_Error(JOB_BUSY, "The service is stopping.");
  // Pruning with room 1 frees a slot in the kept history for the job about to be added.
  prune_i(1);  // room for this one
  std::string job_id;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A first count refuses a busy start before any file is made. The id is taken under the lock,
    // so two starts cannot pick the same one.
    unsigned running = 0;
    for (const auto& kv : jobs_) running += kv.second->running ? 1 : 0;
    if (running >= settings_.max_running) {
      throw Console_Error(JOB_BUSY, "Too many jobs running (" + std::to_string(running) +
                                        "); wait for one to end or cancel one.");
    }
    job_id = new_id_i();
  }
  std::string name, type;
  json::Value def = definition_i(params, job_id, name, type);

  auto job = std::make_shared<Job>();
  job->id = job_id;
  job->name = name;
  job->type = type;
  job->dir = settings_.dir + "/" + job_id;
  job->started = now_seconds();
  job->requested_vms = requested_vms(params);
  job->by = by;
  // mkdir fails if the directory exists, so the directory belongs to this start alone.
  if (::mkdir(job->dir.c_str(), 0700) != 0) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to make the job's directory " + job->dir + ".");
  }
  // A start refused from here on leaves no directory behind.
  std::string definition_path = job->dir + "/definition.json";
  try {
    if (!write_json_file(definition_path, def)) {
      throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the job's definition.");
    }
    // The check runs outside the lock, since it waits up to CHECK_TIMEOUT_SECONDS for a child
    // process.
    check_i(definition_path);
    // job.json is what load_earlier_i reads to rebuild the job after a restart.
    write_json_file(job->dir + "/job.json", json::Object{{"job_id", job->id},
                                                         {"name", job->name},
                                                         {"type", job->type},
                                                         {"started", job->started},
                                                         {"vms", job->requested_vms},
                                                         {"by", job->by}});
    std::lock_guard<std::mutex> guard(mutex_);
    // The count is taken again because other starts may have added running jobs during the check.
    // With max_running 2 and two starts that both passed the first count, the second one to reach
    // this point is refused.
    unsigned running = 0;
    for (const auto& kv : jobs_) running += kv.second->running ? 1 : 0;
    if (running >= settings_.max_running || stopping_) {
      throw Console_Error(JOB_BUSY, "Too many jobs running; wait for one to end or cancel one.");
    }
    // running is set and the job entered in jobs_ before the thread starts, so the thread's
    // finish_i, which clears running, comes after both.
    job->running = true;
    jobs_[job_id] = job;
    job->thread = std::thread([this, job, definition_path] { run_i(job, definition_path); });
  } catch (...) {
    // Any refusal after the directory exists, including a failed check, removes the job's
    // directory and its activity and progress directories before the error goes on.
    remove_job_files_i(job_id);
    throw;
  }
  ACE_DEBUG((LM_INFO, "Started console job %s: %s.\n", job_id.c_str(), name.c_str()));
  return json::Object{{"job_id", job_id}, {"name", name}};
}

// Runs on the job's own thread: spawns cloudos-job with --json on the definition, follows its
// output until communicate returns, then records the end.
void Console_Jobs::run_i(const Job_Ptr& job, const std::string& definition_path) {
  // A log that cannot be opened is not fatal; the lines then reach only log_tail.
  int log_fd = ::open((job->dir + "/job.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::size_t logged = 0;
  Child_Process child;
  Child_Process::Options o;
  o.program = settings_.program;
  o.args = {"--config", settings_.config_path, "--json"};
  if (!settings_.module_path.empty()) o.args.insert(o.args.end(), {"--module", settings_.module_path});
  o.args.push_back(definition_path);
  o.new_process_group = true;  // the service's terminal signals do not reach it
  // A failed spawn still ends through finish_i with status -1, so the job gets a result.json with
  // its start error and exit code -1.
  if (!child.spawn(o)) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      job->start_error = "Failed to run " + settings_.program + ".";
    }
    if (log_fd >= 0) ::close(log_fd);
    finish_i(job, -1);
    return;
  }
  job->pid = child.pid();
  bool asked = false, held = false;
  // kill_at stays 0 until the first poll that sees stopping_, and held lets the rolling-back
  // warning be logged once.
  std::int64_t kill_at = 0;
  child.communicate(
      "",
      [&](const std::string& line) {
        // stdout carries JSON events. A progress event records its VM's name, with the id when no
        // name is given, and the end event is kept whole for describe_end and status_i. Lines that
        // are not JSON objects are ignored.
        json::Value event = json::Value::parse(line, nullptr, false);
        if (!event.is_object()) return;
        std::string kind = event.value("event", "");
        std::lock_guard<std::mutex> guard(mutex_);
        if (kind == "progress" && event.contains("vm_id") && event["vm_id"].is_string()) {
          job->vm_names[event["vm_id"].get<std::string>()] = event.value("vm_name", event["vm_id"].get<std::string>());
        } else if (kind == "end") {
          job->end_event = event;
        }
      },
      [&](const std::string& text) {
        // Each stderr line is cut to MAX_LOG_LINE before it is written or kept. A line that would
        // bring the file to MAX_LOG_BYTES is replaced by a notice, while log_tail keeps the last
        // LOG_TAIL_LINES lines.
        std::string line = text.substr(0, MAX_LOG_LINE);
        if (log_fd >= 0 && logged < MAX_LOG_BYTES) {
          std::string out = line + "\n";
          if (logged + out.size() >= MAX_LOG_BYTES) out = "(the rest of the log is not kept)\n";
          logged += out.size();
          ssize_t ignored = ::write(log_fd, out.data(), out.size());
          (void)ignored;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        job->log_tail.push_back(line);
        if (job->log_tail.size() > LOG_TAIL_LINES) job->log_tail.pop_front();
      },
      [&]() {
        // This poll runs during communicate. A cancel sends SIGINT only once, however many polls
        // see the flag.
        if (job->cancel && !asked) {
          asked = true;
          child.signal(SIGINT);
        }
        if (stopping_) {
          // The grace period starts at the first poll that sees stopping_. With stop_grace_seconds
          // 30, the job has 30 seconds after that poll before the poll returns false, unless a VM
          // is rolling back.
          if (kill_at == 0) kill_at = now_seconds() + settings_.stop_grace_seconds;
          if (now_seconds() >= kill_at) {
            // A VM rolling its disks back is not cut off (it would be left
            // half rolled back): the kill waits for it, at most four hours.
            if (now_seconds() < kill_at + ROLLBACK_HOLD_SECONDS && rolling_back_i(*job)) {
              if (!held) {
                held = true;
                ACE_DEBUG((LM_WARNING, "Console job %s is rolling back a VM's disks: waiting for it before the stop.\n",
                           job->id.c_str()));
              }
              return true;
            }
            return false;
          }
        }
        return true;
      });
  // finish_i records whatever child.status() reports once communicate returns.
  if (log_fd >= 0) ::close(log_fd);
  finish_i(job, child.status());
}

void Console_Jobs::finish_i(const Job_Ptr& job, int status) {
  json::Value result;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    job->ended = now_seconds();
    // A normal exit gives its status, and a death by signal gives 128 + the signal (SIGKILL, 9,
    // gives 137). A job never started gets -1.
    if (status != -1 && WIFEXITED(status)) {
      job->exit_code = WEXITSTATUS(status);
    } else if (status != -1 && WIFSIGNALED(status)) {
      job->exit_code = 128 + WTERMSIG(status);
    } else {
      job->exit_code = -1;
    }
    std::string state, outcome;
    describe_end(job->exit_code, job->end_event, state, outcome);
    // result.json holds everything load_earlier_i needs to rebuild the ended job after a restart.
    result = json::Object{{"exit_code", job->exit_code},
                          {"state", state},
                          {"outcome", outcome},
                          {"ended", job->ended},
                          {"end_event", job->end_event},
                          {"start_error", job->start_error},
                          {"vm_names", job->vm_names},
                          {"log_tail", json::Array(job->log_tail.begin(), job->log_tail.end())}};
  }
  // The file is written before running is cleared, so a job seen as ended has its result on disk.
  // After clearing running the thread takes no lock, which prune_i relies on when it joins under
  // the lock.
  write_json_file(job->dir + "/result.json", result);
  job->running = false;
  ACE_DEBUG((LM_INFO, "Console job %s ended (%s).\n", job->id.c_str(),
             status == -1 ? "not started" : Child_Process::describe(status).c_str()));
}

bool Console_Jobs::rolling_back_i(const Job& job) const {
  // This takes mutex_ itself, so it must be called without holding it. The progress files are read
  // after the lock is released.
  std::map<std::string, std::string> names;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    names = job.vm_names;
  }
  for (const json::Value& vm : read_progress(job.id, names)) {
    if (vm["state"] == "ROLLING_BACK") return true;
  }
  return false;
}

// Builds a job's status from its in-memory record plus the activity and progress files; every
// caller holds mutex_.
json::Value Console_Jobs::status_i(const Job& job) const {
  std::string state, outcome;
  std::int32_t activity_state = 0;
  std::int64_t start = 0, end = 0;
  bool has_activity = read_activity(job.id, activity_state, start, end);
  bool running = job.running;
  // While the job runs, its state comes from its activity record, or is PENDING before that record
  // exists. A set cancel shows a RUNNING job as CANCELING. After the end, describe_end decides
  // from the exit code.
  if (running) {
    state = has_activity ? job_state_name(activity_state) : "PENDING";
    if (job.cancel && state == "RUNNING") state = "CANCELING";
  } else {
    describe_end(job.exit_code, job.end_event, state, outcome);
  }
  json::Value alerts = json::Array();
  if (job.end_event.is_object() && job.end_event.contains("alerts") && job.end_event["alerts"].is_array()) {
    alerts = job.end_event["alerts"];
    for (json::Value& a : alerts) {
      // Each alert gets a "message" in words from alert_text, beside its own fields.
      if (a.is_object()) a["message"] = alert_text::message(a);
    }
  }
  // Names the job reported replace the names given in the request. VMs without a progress file do
  // not appear in vms.
  std::map<std::string, std::string> names = job.requested_vms;
  for (const auto& kv : job.vm_names) names[kv.first] = kv.second;
  json::Array vms = read_progress(job.id, names);
  if (!running) {
    // A VM the job left unfinished (its servant stopped or ended) is not
    // running any more, whatever its record last said.
    for (json::Value& vm : vms) {
      // A RUNNING VM of a canceled job shows CANCELED; in any other ended job it shows FAILED.
      if (vm["state"] == "RUNNING" || vm["state"] == "PENDING") vm["state"] = outcome == "canceled" ? "CANCELED" : "FAILED";
    }
  }
  // Why each failed VM failed, as the job's end reported it (the first
  // error its servant met): the console shows it above the log.
  json::Array causes;
  if (job.end_event.is_object() && job.end_event.contains("cloudos") && job.end_event["cloudos"].is_array()) {
    for (const json::Value& vm : job.end_event["cloudos"]) {
      // Only records with a non-empty string error count. A record without vm_name is shown by its
      // id, and one without either by "".
      if (!vm.is_object() || !vm.contains("error") || !vm["error"].is_string()) continue;
      std::string error = vm["error"].get<std::string>();
      if (error.empty()) continue;
      std::string id = vm.contains("vm_id") && vm["vm_id"].is_string() ? vm["vm_id"].get<std::string>() : "";
      std::string name = vm.contains("vm_name") && vm["vm_name"].is_string() ? vm["vm_name"].get<std::string>() : id;
      causes.push_back(json::Object{{"vm_id", id}, {"vm_name", name}, {"error", error}});
    }
  }
  json::Array log(job.log_tail.begin(), job.log_tail.end());
  // A spawn failure appears as the log's last line.
  if (!job.start_error.empty()) log.push_back(job.start_error);
  // duration runs to now while the job runs and to its end afterwards, and is never below 0.
  // outcome and exit_code are null while it runs.
  return json::Object{{"job_id", job.id},
                      {"name", job.name},
                      {"type", job.type},
                      {"state", state},
                      {"running", running},
                      {"outcome", running ? json::Value() : json::Value(outcome)},
                      {"started", job.started},
                      {"ended", running ? 0 : job.ended},
                      {"duration", std::max<std::int64_t>(0, (running ? now_seconds() : job.ended) - job.started)},
                      {"by", job.by},
                      {"exit_code", running ? json::Value() : job.exit_code},
                      {"vms", std::move(vms)},
                      {"alerts", alerts},
                      {"causes", std::move(causes)},
                      {"log", log}};
}

// Newest first: by start time, then by the counter that ends the id
// ("...-10" after "...-9" within one second).
bool Console_Jobs::newer_first(const Job_Ptr& a, const Job_Ptr& b) {
  if (a->started != b->started) return a->started > b->started;
  if (a->id.size() != b->id.size()) return a->id.size() > b->id.size();
  return a->id > b->id;
}

Console_Jobs::Job_Ptr Console_Jobs::find_i(const std::string& job_id) const {
  auto it = jobs_.find(job_id);
  // An unknown id is refused as invalid params, with the id cut to MAX_ID_LENGTH in the message;
  // callers hold mutex_.
  if (it == jobs_.end()) refuse("unknown job '" + job_id.substr(0, MAX_ID_LENGTH) + "'.");
  return it->second;
}

std::string Console_Jobs::outcome_i(const Job& job) {
  // This outcome is the one list filters and sorts by: "running", or describe_end's word once the
  // job has ended.
  if (job.running) return "running";
  std::string state, outcome;
  describe_end(job.exit_code, job.end_event, state, outcome);
  return outcome;
}

bool Console_Jobs::names_vm_i(const Job& job, const std::string& vm_id) const {
  // A VM counts as the job's when the request named it or a progress event reported it.
  return job.requested_vms.count(vm_id) != 0 || job.vm_names.count(vm_id) != 0;
}

namespace {

std::int64_t whole_param(const json::Value& query, const char* name, std::int64_t low, std::int64_t high,
                         std::int64_t fallback) {
  auto it = query.find(name);
  // A missing or null member gives the fallback. A float such as 5.0 is refused, since only
  // integers count.
  if (it == query.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() < low || it->get<std::int64_t>() > high) {
    refuse("'" + std::string(name) + "' must be a whole number within " + std::to_string(low) + ".." +
           std::to_string(high) + ".");
  }
  return it->get<std::int64_t>();
}

std::string choice_param(const json::Value& query, const char* name, std::initializer_list<const char*> allowed) {
  auto it = query.find(name);
  // A missing, null or "" choice means no choice; any other value must equal one of allowed, and
  // the refusal lists them. refuse never returns, so nothing is returned after the loop.
  if (it == query.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
    return std::string();
  }
  std::string list;
  for (const char* a : allowed) {
    if (it->is_string() && *it == a) return a;
    list += std::string(list.empty() ? "" : ", ") + a;
  }
  refuse("'" + std::string(name) + "' must be one of " + list + ".");
}

}  // namespace

// Filters, sorts and pages the job history under the lock, and each row is a full status_i().
json::Value Console_Jobs::list(const json::Value& query_value) const {
  static const json::Value NONE = json::Object();
  // Null params are taken as an empty object, so a bare call lists with every default.
  const json::Value& query = query_value.is_null() ? NONE : query_value;
  if (!query.is_object()) refuse("params type must be object.");
  known_members(query, {"offset", "limit", "state", "vm_id", "type", "since", "until", "sort", "order"}, "");
  const std::int64_t offset = whole_param(query, "offset", 0, 1000000000, 0);
  const std::int64_t limit =
      whole_param(query, "limit", 1, static_cast<std::int64_t>(MAX_LISTED_JOBS), static_cast<std::int64_t>(LISTED_JOBS));
  const std::string state = choice_param(query, "state", {"running", "succeeded", "failed", "canceled", "not run"});
  const std::string type = choice_param(query, "type", {"backup", "backup_full", "backup_incremental", "restore"});
  const std::string sort = choice_param(query, "sort", {"started", "name", "type", "state", "duration"});
  const bool ascending = choice_param(query, "order", {"desc", "asc"}) == "asc";
  // For since and until, 0 means no bound; a given value must lie within 0..2^40.
  const std::int64_t since = whole_param(query, "since", 0, INT64_C(1) << 40, 0);
  const std::int64_t until = whole_param(query, "until", 0, INT64_C(1) << 40, 0);
  std::string vm_id;
  // An empty vm_id filters nothing, just as choice_param treats an empty choice.
  if (query.contains("vm_id") && !query["vm_id"].is_null() && query["vm_id"] != "") {
    vm_id = id_member(query, "vm_id", "");
  }

  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Job_Ptr> all;
  for (const auto& kv : jobs_) {
    const Job& job = *kv.second;
    if (!state.empty() && outcome_i(job) != state) continue;
    // "backup" matches both backup types by the first six characters of the type; any other type
    // must match exactly.
    if (type == "backup" ? job.type.compare(0, 6, "backup") != 0 : !type.empty() && job.type != type) continue;
    if (since != 0 && job.started < since) continue;
    if (until != 0 && job.started > until) continue;
    if (!vm_id.empty() && !names_vm_i(job, vm_id)) continue;
    all.push_back(kv.second);
  }
  // Newest first is the order of the history; another column sorts with
  // it as the tie-break, so pages never overlap.
  std::sort(all.begin(), all.end(), newer_first);
  if (!sort.empty() && sort != "started") {
    const std::int64_t now = now_seconds();
    auto key = [&sort, now](const Job& job) -> json::Value {
      if (sort == "name") return job.name;
      if (sort == "type") return job.type;
      if (sort == "state") return outcome_i(job);
      // The duration is now minus the start for a running job, and the end minus the start for an
      // ended one.
      return (job.running ? now : job.ended) - job.started;
    };
    // Both sorts are stable, so jobs with equal keys keep the newest-first order from above.
    // Descending sorts the ascending result again with the comparison reversed, which keeps ties
    // in that order too. Keys compare as JSON values: name, type and state as strings, duration as
    // numbers.
    std::stable_sort(all.begin(), all.end(), [&key](const Job_Ptr& a, const Job_Ptr& b) {
      return key(*a) < key(*b);
    });
    if (!ascending) std::stable_sort(all.begin(), all.end(), [&key](const Job_Ptr& a, const Job_Ptr& b) {
      return key(*b) < key(*a);
    });
  } else if (ascending) {
    // Ascending by start time is the default order reversed.
    std::reverse(all.begin(), all.end());
  }
  json::Array rows;
  // offset counts rows after filtering, and total is every matching job, so offset 40 with limit
  // 20 and a total of 45 returns 5 rows.
  for (std::size_t i = static_cast<std::size_t>(offset); i < all.size() && rows.size() < static_cast<std::size_t>(limit);
       ++i) {
    rows.push_back(status_i(*all[i]));
  }
  return json::Object{{"jobs", std::move(rows)}, {"total", all.size()}, {"offset", offset}, {"limit", limit}};
}

json::Value Console_Jobs::log(const std::string& job_id, std::uint64_t offset, std::size_t max_bytes) const {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    path = find_i(job_id)->dir + "/job.log";
  }
  // A max_bytes of 0, or one above MAX_LOG_PART, reads MAX_LOG_PART bytes.
  if (max_bytes == 0 || max_bytes > MAX_LOG_PART) max_bytes = MAX_LOG_PART;
  std::string text;
  std::uint64_t size = 0;
  // With O_NOFOLLOW the open fails when the log is a symbolic link, and only a regular file has
  // its size used. A missing log reads as size 0 with eof set.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
    if (offset < size) {
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, size - offset)));
      ssize_t n = ::pread(fd, &text[0], text.size(), static_cast<off_t>(offset));
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
  }
  // A part ends after a line when it can, so no character is cut in two.
  if (offset + text.size() < size) {
    // The part is trimmed only when more of the file follows. With offset 0, size 100 and max 40,
    // 40 bytes are read; if the last newline is at byte 30, the part keeps 31 bytes and next is
    // 31. A part with no newline is returned whole.
    std::string::size_type nl = text.rfind('\n');
    if (nl != std::string::npos) text.resize(nl + 1);
  }
  // next is where the following call starts. eof holds once next reaches the size seen now, which
  // a running job's log can still outgrow.
  std::uint64_t next = offset + text.size();
  return json::Object{{"job_id", job_id}, {"size", size},        {"offset", offset},
                      {"text", text},     {"next", next},        {"eof", next >= size}};
}

json::Array Console_Jobs::ended_since(std::int64_t since) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Job_Ptr> all;
  for (const auto& kv : jobs_) {
    // Only ended jobs whose end is at or after since are counted, newest first.
    if (!kv.second->running && kv.second->ended >= since) all.push_back(kv.second);
  }
  std::sort(all.begin(), all.end(), newer_first);
  json::Array rows;
  for (const Job_Ptr& job : all) {
    json::Value status = status_i(*job);
    json::Array vms;
    // Each VM listed keeps only its id, name, state and processed bytes.
    for (const json::Value& vm : status["vms"]) {
      vms.push_back(json::Object{{"vm_id", vm["vm_id"]}, {"vm_name", vm["vm_name"]}, {"state", vm["state"]},
                                 {"processed_bytes", vm["processed_bytes"]}});
    }
    // A VM the job named but that never reported (the job failed before
    // it ran) counts as failed with the job.
    for (const auto& kv : job->requested_vms) {
      bool listed = false;
      for (const json::Value& vm : vms) listed = listed || vm["vm_id"] == kv.first;
      if (!listed) {
        vms.push_back(json::Object{{"vm_id", kv.first}, {"vm_name", kv.second},
                                   {"state", status["outcome"] == "succeeded" ? "COMPLETED" : "FAILED"},
                                   {"processed_bytes", 0}});
      }
    }
    // read and stored add up set_size and storage_size over the end event's "cloudos" records;
    // values that are not unsigned integers are skipped.
    std::uint64_t read = 0, stored = 0;
    if (job->end_event.is_object() && job->end_event.contains("cloudos") && job->end_event["cloudos"].is_array()) {
      for (const json::Value& vm : job->end_event["cloudos"]) {
        if (!vm.is_object()) continue;
        if (vm.contains("set_size") && vm["set_size"].is_number_unsigned()) read += vm["set_size"].get<std::uint64_t>();
        if (vm.contains("storage_size") && vm["storage_size"].is_number_unsigned()) {
          stored += vm["storage_size"].get<std::uint64_t>();
        }
      }
    }
    rows.push_back(json::Object{{"job_id", job->id},
                                {"read_bytes", read},
                                {"stored_bytes", stored},
                                {"name", job->name},
                                {"type", job->type},
                                {"started", job->started},
                                {"ended", job->ended},
                                {"outcome", status["outcome"]},
                                {"causes", status["causes"]},
                                {"vms", std::move(vms)}});
  }
  return rows;
}

json::Value Console_Jobs::status(const std::string& job_id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return status_i(*find_i(job_id));
}

json::Value Console_Jobs::cancel(const std::string& job_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  Job_Ptr job = find_i(job_id);
  // A second cancel of a running job is accepted again, but SIGINT is still sent only once.
  if (!job->running) refuse("job " + job_id + " is not running.");
  job->cancel = true;  // the job's thread sends SIGINT at its next look
  ACE_DEBUG((LM_INFO, "Canceling console job %s.\n", job_id.c_str()));
  return json::Object{{"job_id", job_id}, {"canceling", true}};
}

void Console_Jobs::remove_job_files_i(const std::string& job_id) const {
  // The three paths are built only from a plain name, so an id such as ".." removes nothing.
  if (!is_plain_name(job_id)) return;
  remove_tree(settings_.dir + "/" + job_id);
  remove_tree(Path_Conf::map(ACTIVITY_DIR) + "/" + job_id);
  remove_tree(Path_Conf::map(PROGRESS_DIR) + "/" + job_id);
}

void Console_Jobs::prune_i(std::size_t room) {
  // oldest is the cut-off time: with keep_days 30 it is now minus 2592000 seconds.
  const std::int64_t oldest = now_seconds() - static_cast<std::int64_t>(settings_.keep_days) * 86400;
  std::vector<Job_Ptr> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;  // stop() joins the threads from here on
    std::vector<Job_Ptr> ended;
    std::size_t running = 0;
    for (const auto& kv : jobs_) {
      if (kv.second->running) {
        ++running;
        continue;
      }
      ended.push_back(kv.second);
      // An ended job's thread has nothing left to do but return (it takes
      // no lock after clearing `running`).
      if (kv.second->thread.joinable()) kv.second->thread.join();
    }
    std::sort(ended.begin(), ended.end(), newer_first);
    std::size_t kept = running;
    for (const Job_Ptr& job : ended) {
      // Running jobs take slots first and room reserves more; ended jobs, newest first, fill what
      // is left of keep_jobs while their start or end is after oldest. With keep_jobs 100, 2
      // running jobs and room 1, at most 97 ended jobs stay. A job older than oldest is dropped
      // even when slots are free.
      if (kept + room < settings_.keep_jobs && std::max(job->started, job->ended) >= oldest) {
        ++kept;
        continue;
      }
      jobs_.erase(job->id);
      dropped.push_back(job);
    }
  }
  // Files are removed after the lock is released, since removal walks whole directories.
  for (const Job_Ptr& job : dropped) remove_job_files_i(job->id);
  if (!dropped.empty()) {
    ACE_DEBUG((LM_INFO, "Removed %B ended console jobs past the kept history.\n", dropped.size()));
  }
}

void Console_Jobs::load_earlier_i() {
  DIR* d = ::opendir(settings_.dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    // Only entries named "console-..." are taken as jobs; anything else in the directory is left
    // alone.
    if (std::strncmp(e->d_name, "console-", 8) == 0) ids.push_back(e->d_name);
  }
  ::closedir(d);
  std::lock_guard<std::mutex> guard(mutex_);
  for (const std::string& id : ids) {
    json::Value info = read_json_file(settings_.dir + "/" + id + "/job.json");
    // A directory without a readable job.json is skipped.
    if (!info.is_object()) continue;
    auto job = std::make_shared<Job>();
    job->id = id;
    job->name = info.value("name", id);
    job->type = info.value("type", "");
    job->dir = settings_.dir + "/" + id;
    job->started = info.value("started", std::int64_t(0));
    job->by = info.contains("by") && info["by"].is_string() ? info["by"].get<std::string>() : "";
    if (info.contains("vms") && info["vms"].is_object()) {
      for (auto it = info["vms"].begin(); it != info["vms"].end(); ++it) {
        if (it->is_string()) job->requested_vms[it.key()] = it->get<std::string>();
      }
    }
    // result.json may be up to 4 MiB, while the other files read here are held to 1 MiB.
    json::Value result = read_json_file(job->dir + "/result.json", 4u << 20);
    if (result.is_object()) {
      job->exit_code = result.value("exit_code", json::Value());
      job->ended = result.value("ended", std::int64_t(0));
      job->end_event = result.value("end_event", json::Value());
      job->start_error = result.value("start_error", "");
      if (result.contains("vm_names") && result["vm_names"].is_object()) {
        for (auto it = result["vm_names"].begin(); it != result["vm_names"].end(); ++it) {
          if (it->is_string()) job->vm_names[it.key()] = it->get<std::string>();
        }
      }
      if (result.contains("log_tail") && result["log_tail"].is_array()) {
        for (const json::Value& l : result["log_tail"]) {
          if (l.is_string()) job->log_tail.push_back(l.get<std::string>());
        }
      }
    } else {
      // A job without result.json has no known end. Its exit code -1 makes describe_end call it
      // failed, and the note shows as its start error.
      job->exit_code = -1;
      job->start_error = "The web service stopped while this job ran; its end is not known.";
    }
    jobs_[id] = job;
  }
}

void Console_Jobs::stop() {
  // stopping_ is set first, so start() refuses and prune_i() no longer joins. Each running job is
  // flagged for cancel, which its thread turns into SIGINT and, after stop_grace_seconds, a stop.
  stopping_ = true;
  std::vector<Job_Ptr> all;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& kv : jobs_) {
      if (kv.second->running) kv.second->cancel = true;
      all.push_back(kv.second);
    }
  }
  // Threads are joined after the lock is released, because each running thread takes mutex_ in its
  // callbacks and in finish_i.
  for (const Job_Ptr& job : all) {
    if (job->thread.joinable()) job->thread.join();
  }
}
