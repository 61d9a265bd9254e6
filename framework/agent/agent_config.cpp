/*
 * Reads the agent configuration from a JSON file into an Agent_Config and keeps one process-wide
 * snapshot of it. load_file reads and parses the file and hands it to load, which fills and
 * validates the required and optional members. load throws domain_error on a bad value and turns
 * it into a logged false. init, install and current share g_current and g_tried_env under g_mutex,
 * and a snapshot is only ever replaced whole, so a reader holding one from current() is unaffected
 * by a later install.
 */
#include "framework/agent/agent_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <ace/Log_Msg.h>

namespace {

// Guards g_current and g_tried_env; current() may run load_file while holding it.
std::mutex g_mutex;
std::shared_ptr<const Agent_Config> g_current;
// Set once anything is installed or the environment has been tried, so current() reads
// CLOUDOS_AGENT_CONFIG at most once per process.
bool g_tried_env = false;

// The directory that relative paths in the file resolve against: "conf/agent.json" gives "conf",
// "agent.json" gives ".", "/agent.json" gives "/".
std::string dir_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An empty path stays empty so the member's default applies later, and an absolute path is kept.
// Others are joined: base "/etc/x" and "key.pem" give "/etc/x/key.pem".
std::string resolve(const std::string& base_dir, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return base_dir + "/" + path;
}

void require_non_empty(const std::string& name, const std::string& value) {
  if (value.empty()) throw std::domain_error("JSON member '" + name + "' is empty");
}

// An optional member `name` of `obj` within [low, high].
template <class T>
void bounded(const json::Object& obj, const char* name, T low, T high, T& out) {
  // An absent member keeps its default. out is written only after the range check, so a rejected
  // value leaves it untouched.
  if (!obj.count(name)) return;
  T value = out;
  json::extract(obj, name, value);
  if (value < low || value > high) {
    throw std::domain_error(std::string("JSON member 'websvc/") + name + "' must be within " +
                            std::to_string(low) + ".." + std::to_string(high));
  }
  out = value;
}

void load_websvc(const json::Object& obj, const std::string& base_dir, Agent_Config::Websvc& out) {
  if (obj.count("host")) json::extract(obj, "host", out.host);
  // Runs even when the member is absent, checking the default.
  require_non_empty("websvc/host", out.host);
  if (obj.count("port")) json::extract(obj, "port", out.port);
  if (obj.count("token")) {
    json::extract(obj, "token", out.token);
    // An empty token is refused only when given; an absent one stays empty.
    require_non_empty("websvc/token", out.token.str());
  }
  if (obj.count("tls_cert_file")) json::extract(obj, "tls_cert_file", out.tls_cert_file);
  if (obj.count("tls_key_file")) json::extract(obj, "tls_key_file", out.tls_key_file);
  // Checked before resolving, which keeps empty paths empty, so setting exactly one of the two is
  // an error.
  if (out.tls_cert_file.empty() != out.tls_key_file.empty()) {
    throw std::domain_error("JSON members 'websvc/tls_cert_file' and 'websvc/tls_key_file' go together");
  }
  out.tls_cert_file = resolve(base_dir, out.tls_cert_file);
  out.tls_key_file = resolve(base_dir, out.tls_key_file);
  bounded<unsigned>(obj, "threads", 1, 64, out.threads);
  // The upper bound, 64u << 20, is 67108864 bytes.
  bounded<std::uint64_t>(obj, "max_body_bytes", 1024, 64u << 20, out.max_body_bytes);
  bounded<unsigned>(obj, "timeout_seconds", 1, 300, out.timeout_seconds);
  if (obj.count("www_dir")) json::extract(obj, "www_dir", out.www_dir);
  out.www_dir = resolve(base_dir, out.www_dir);
  if (obj.count("jobs")) {
    json::Object jobs;
    json::extract(obj, "jobs", jobs);
    if (jobs.count("template")) json::extract(jobs, "template", out.jobs.template_file);
    if (jobs.count("dir")) json::extract(jobs, "dir", out.jobs.dir);
    if (jobs.count("program")) json::extract(jobs, "program", out.jobs.program);
    out.jobs.template_file = resolve(base_dir, out.jobs.template_file);
    out.jobs.dir = resolve(base_dir, out.jobs.dir);
    out.jobs.program = resolve(base_dir, out.jobs.program);
    bounded<unsigned>(jobs, "max_running", 1, 16, out.jobs.max_running);
    bounded<unsigned>(jobs, "keep", 1, 100000, out.jobs.keep);
    bounded<unsigned>(jobs, "keep_days", 1, 36500, out.jobs.keep_days);
  }
}

}  // namespace

bool Agent_Config::load(const json::Value& value, const std::string& base_dir) {
  try {
    const json::Object& obj = json::as_object(value);
    json::extract(obj, "host_uuid", host_uuid);
    require_non_empty("host_uuid", host_uuid);
    json::extract(obj, "agent_uuid", agent_uuid);
    require_non_empty("agent_uuid", agent_uuid);
    json::extract(obj, "access_key", access_key);
    require_non_empty("access_key", access_key.str());
    json::extract(obj, "node_access_key", node_access_key, false);
    if (obj.count("on_backupd")) json::extract(obj, "on_backupd", on_backupd);
    json::extract(obj, "private_key_file", private_key_file);
    require_non_empty("private_key_file", private_key_file);
    private_key_file = resolve(base_dir, private_key_file);
    if (obj.count("public_key_file")) json::extract(obj, "public_key_file", public_key_file);
    public_key_file = resolve(base_dir, public_key_file);

    json::Object endpoint;
    json::extract(obj, "backupd", endpoint);
    json::extract(endpoint, "host", backupd.host);
    require_non_empty("backupd/host", backupd.host);
    json::extract(endpoint, "port", backupd.port);
    // Port 0 is refused here, unlike the web service's port.
    if (backupd.port == 0) throw std::domain_error("JSON member 'backupd/port' is 0");
    if (endpoint.count("ssl")) json::extract(endpoint, "ssl", backupd.ssl);

    if (obj.count("root_dir")) json::extract(obj, "root_dir", root_dir);
    // The default "/" passes; an empty or relative value throws. Trailing slashes are then
    // dropped, but a lone "/" is kept: "/tmp/lab//" becomes "/tmp/lab".
    if (root_dir.empty() || root_dir[0] != '/') {
      throw std::domain_error("JSON member 'root_dir' must be an absolute path");
    }
    while (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();

    if (obj.count("tls")) {
      json::Object tls;
      json::extract(obj, "tls", tls);
      if (tls.count("ca_file")) json::extract(tls, "ca_file", tls_ca_file);
      tls_ca_file = resolve(base_dir, tls_ca_file);
      json::Array unverified;
      if (tls.count("allow_unverified")) json::extract(tls, "allow_unverified", unverified);
      for (const json::Value& v : unverified) {
        std::string entry = v.is_string() ? v.get<std::string>() : std::string();
        // The last colon splits host from port, so the host may itself contain colons. The colon
        // may not be first or last, and the port must be all digits: "nas:8443" passes, while
        // ":8443", "nas:" and "nas:84a3" throw. A non-string entry becomes empty and throws too.
        std::string::size_type colon = entry.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size() ||
            entry.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
          throw std::domain_error("JSON member 'tls/allow_unverified' holds " + json::dump(v) +
                                  ", expected \"host:port\"");
        }
        // Kept as written; tls_unverified_allowed compares it as text.
        tls_allow_unverified.insert(entry);
      }
    }
    if (obj.count("websvc")) {
      json::Object section;
      json::extract(obj, "websvc", section);
      load_websvc(section, base_dir, websvc);
    }
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load agent configuration: %s\n", e.what()));
    return false;
  }
}

bool Agent_Config::load_file(const std::string& path) {
  // The file is outside input: nothing it holds may throw past here.
  try {
    // Binary mode hands the bytes to the JSON parser unchanged.
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
      ACE_ERROR((LM_ERROR, "Failed to open agent configuration %s: %m\n", path.c_str()));
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    json::Value value;
    std::string why;
    if (!json::load(text.str(), value, why)) {
      ACE_ERROR((LM_ERROR, "Failed to parse agent configuration %s: not JSON (%s).\n",
                 path.c_str(), why.c_str()));
      return false;
    }
    struct stat st;
    // Any group or other permission bit only causes a warning, and the file is still loaded; a
    // failed stat is not an error either.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ACE_DEBUG((LM_WARNING, "Agent configuration %s holds keys but is readable by others.\n",
                 path.c_str()));
    }
    // Relative paths in the file resolve against the file's own directory.
    return load(value, dir_of(path));
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load agent configuration %s: %s\n", path.c_str(), e.what()));
    return false;
  } catch (...) {
    ACE_ERROR((LM_ERROR, "Failed to load agent configuration %s.\n", path.c_str()));
    return false;
  }
}

bool Agent_Config::tls_unverified_allowed(const std::string& host, std::uint16_t port) const {
  // The key is built with the port in decimal: host "nas" and port 8443 look up "nas:8443".
  return tls_allow_unverified.count(host + ":" + std::to_string(port)) > 0;
}

bool Agent_Config::init(const std::string& path) {
  std::string file = path;
  // An explicit path wins. The environment is consulted only when the path is empty, and an empty
  // variable counts as no path.
  if (file.empty()) {
    const char* env = std::getenv("CLOUDOS_AGENT_CONFIG");
    if (env != nullptr) file = env;
  }
  if (file.empty()) {
    ACE_ERROR((LM_ERROR, "No agent configuration: give its path or set CLOUDOS_AGENT_CONFIG.\n"));
    return false;
  }
  // Loaded into a fresh object outside the lock and installed only on success, so a failed init
  // leaves the previous snapshot in place.
  auto config = std::make_shared<Agent_Config>();
  if (!config->load_file(file)) return false;
  std::lock_guard<std::mutex> guard(g_mutex);
  g_current = std::move(config);
  g_tried_env = true;
  return true;
}

void Agent_Config::install(const Agent_Config& config) {
  // A copy is installed, so later changes to `config` never reach readers.
  auto copy = std::make_shared<const Agent_Config>(config);
  std::lock_guard<std::mutex> guard(g_mutex);
  g_current = std::move(copy);
  g_tried_env = true;
}

std::shared_ptr<const Agent_Config> Agent_Config::current() {
  std::lock_guard<std::mutex> guard(g_mutex);
  // Only the first call without an installed configuration tries the environment; a failed load is
  // not retried.
  if (!g_current && !g_tried_env) {
    g_tried_env = true;
    const char* env = std::getenv("CLOUDOS_AGENT_CONFIG");
    if (env != nullptr && *env != '\0') {
      auto config = std::make_shared<Agent_Config>();
      if (config->load_file(env)) g_current = std::move(config);
    }
  }
  // From here on the defaults are the installed snapshot, and later calls return them.
  if (!g_current) g_current = std::make_shared<const Agent_Config>();
  return g_current;
}
