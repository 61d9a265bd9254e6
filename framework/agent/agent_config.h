// The agent's configuration: one JSON file (format in docs/agent-config.md)
// naming the host's identity and keys, the backup daemon's endpoint, the
// root directory under which the system's absolute paths are placed, the
// TLS settings of outgoing connections, and the web service's endpoint.
//
// A process loads it once at start-up (`init` with the path from its command
// line, or from CLOUDOS_AGENT_CONFIG when the path is empty). `current()`
// hands out the installed configuration as an immutable snapshot, so readers
// on any thread keep a consistent view even if a test installs another one.
#ifndef FRAMEWORK_AGENT_AGENT_CONFIG_H
#define FRAMEWORK_AGENT_AGENT_CONFIG_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "framework/json/json.h"
#include "framework/util/secure_string.h"

class Agent_Config {
 public:
  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    bool ssl = false;
  };

  std::string host_uuid;
  std::string agent_uuid;
  secure_string access_key;
  secure_string node_access_key;
  bool on_backupd = false;
  // Absolute, or resolved against the configuration file's directory.
  std::string private_key_file;
  // Optional; when empty the public half of the private key is used.
  std::string public_key_file;
  Endpoint backupd;
  std::string root_dir = "/";
  // CA bundle that verifies TLS peers; empty: the system's default store.
  std::string tls_ca_file;
  // "host:port" endpoints whose TLS peer is explicitly not verified.
  std::set<std::string> tls_allow_unverified;

  // The web service (cloudos-websvc) and its clients: where it listens, the
  // bearer token every request must carry, its TLS certificate, and the
  // bounds it serves within.
  struct Websvc {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8610;  // 0: any free port
    secure_string token;         // empty: the service refuses to start
    // Both or neither; absolute, or resolved against the file's directory.
    std::string tls_cert_file;
    std::string tls_key_file;
    unsigned threads = 8;
    std::uint64_t max_body_bytes = 1u << 20;
    unsigned timeout_seconds = 10;  // reading a request, writing a reply
    // The console's files (index.html, ...); empty: share/cloudos/www
    // beside the program's bin/ directory.
    std::string www_dir;
    // Jobs started from the console: made from `template` (a job
    // definition; empty: no jobs from the console), run by `program`
    // (empty: cloudos-job next to cloudos-websvc), their definitions and
    // logs kept under `dir` (empty: the component's websvc/jobs directory
    // under root_dir), at most `max_running` at once; the history keeps at
    // most `keep` jobs, none ended more than `keep_days` ago.
    struct Jobs {
      std::string template_file;
      std::string dir;
      std::string program;
      unsigned max_running = 4;
      unsigned keep = 200;
      unsigned keep_days = 30;
    };
    Jobs jobs;
  };
  Websvc websvc;

  // Fills the configuration from its JSON form; relative key file paths
  // are resolved against `base_dir`. False (logged) on any error.
  bool load(const json::Value& value, const std::string& base_dir = ".");
  // Reads and loads the file at `path`. False (logged) on any error.
  bool load_file(const std::string& path);

  // True when the TLS peer of host:port may go unverified.
  bool tls_unverified_allowed(const std::string& host, std::uint16_t port) const;

  // Loads the file at `path` (CLOUDOS_AGENT_CONFIG when empty) and installs
  // it for the process. False (logged) when there is no path or it fails.
  static bool init(const std::string& path = std::string());
  // Installs `config` for the process.
  static void install(const Agent_Config& config);
  // The installed configuration. Without one, the first call tries
  // CLOUDOS_AGENT_CONFIG; when that is unset or fails, the defaults.
  static std::shared_ptr<const Agent_Config> current();
};

#endif
