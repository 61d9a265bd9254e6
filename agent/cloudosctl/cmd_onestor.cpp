// cloudosctl onestor: the OneStor management calls the agent makes, from a
// terminal.
//
//   cloudosctl onestor login --host H --port P [--ssl] --user U [--config AGENT.json]
//   cloudosctl onestor version ... --cluster ID
//   cloudosctl onestor config ... --cluster ID [--show-key]
//
// The password is read from the environment variable ONESTOR_PASSWORD (or
// the one --password-env names), or from the first line of --password-file;
// never from the command line. TLS follows the agent configuration when one
// is given (CA file, explicit opt-out per endpoint). Results print as JSON
// on stdout; a failure prints one line on stderr and exits 1; usage errors
// exit 2; an agent configuration that cannot be loaded exits 5. The
// keyring's key is masked unless --show-key is given.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "cloudos/onestor/onestor_restful_client.h"
#include "framework/agent/agent_config.h"
#include "framework/log/log.h"
#include "framework/util/secrets.h"

namespace po = boost::program_options;

namespace {

// The file takes precedence over the environment, and only its first line is used, with the
// newline removed by getline. An empty file fails, but a file whose first line is blank gives an
// empty password.
bool read_password(const std::string& env, const std::string& file, secure_string& out,
                   std::string& error) {
  if (!file.empty()) {
    std::ifstream in(file.c_str());
    std::string line;
    if (!in || !std::getline(in, line)) {
      error = "cannot read the password file " + file;
      return false;
    }
    out = line;
    // The plain std::string copy is wiped once its text is in the secure_string.
    wipe_string(line);
    return true;
  }
  const char* value = std::getenv(env.c_str());
  // Only a variable that is not set at all is an error. A variable that is set to an empty value
  // gives an empty password.
  if (value == nullptr) {
    error = "no password: set " + env + " or give --password-file";
    return false;
  }
  out = std::string(value);
  return true;
}

const char* const USAGE =
    "usage: cloudosctl onestor <operation> --host H --port P [--ssl] --user U [options]\n"
    "operations:\n"
    "  login                       log in; prints whether the server accepted\n"
    "  version --cluster ID        the cluster's OneStor version\n"
    "  config --cluster ID         the cluster's Ceph configuration and keyring (key masked\n"
    "                              unless --show-key)\n"
    "The password comes from $ONESTOR_PASSWORD (or --password-env) or --password-file.\n"
    "'cloudosctl onestor <operation> --help' shows the options.\n";

int run_onestor(const std::vector<std::string>& all) {
  // The operation is checked before parsing, because it decides the caption of the options and
  // whether --cluster is needed.
  if (all.empty()) return cloudosctl::group_usage_error("onestor", "no operation given", USAGE);
  if (all[0] == "--help" || all[0] == "-h") return cloudosctl::group_help(USAGE);
  const std::string op = all[0];
  if (op != "login" && op != "version" && op != "config") {
    return cloudosctl::group_usage_error("onestor", "unknown operation '" + op + "'", USAGE);
  }
  std::vector<std::string> args(all.begin() + 1, all.end());
  std::string host, user, password_env = "ONESTOR_PASSWORD", password_file, config, cluster;
  int port = 0;
  // For example, `version` gets the caption "usage: cloudosctl onestor version --host H --port P
  // [--ssl] --user U --cluster ID [options]"; `login` gets no --cluster part.
  po::options_description desc("usage: cloudosctl onestor " + op + " --host H --port P [--ssl] --user U" +
                               (op == "login" ? "" : " --cluster ID") + " [options]");
  desc.add_options()("help,h", "this help")
      ("host", po::value(&host), "OneStor management host")
      ("port", po::value(&port), "OneStor management port")
      ("ssl", "use HTTPS")
      ("user", po::value(&user), "OneStor user name")
      ("password-env", po::value(&password_env), "environment variable holding the password (default ONESTOR_PASSWORD)")
      ("password-file", po::value(&password_file), "file whose first line is the password")
      ("config", po::value(&config), "agent configuration, for its TLS settings")
      ("cluster", po::value(&cluster), "cluster (storage server) id, for version and config")
      ("show-key", "print the keyring's key instead of masking it");
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(desc).run(), vm);
    if (vm.count("help")) {
      std::cout << desc << std::endl;
      // The help exits 0 at once, before any required argument is checked and before any password
      // is read.
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudosctl onestor: " << e.what() << "\n" << desc << std::endl;
    return 2;
  }
  // The required arguments are checked by hand after parsing. port starts at 0, so leaving out
  // --port fails here. --cluster is required for version and config; login accepts it but does not
  // use it.
  if (host.empty() || port <= 0 || port > 65535 || user.empty() || (op != "login" && cluster.empty())) {
    std::cerr << "cloudosctl onestor: --host, --port (1-65535), --user"
              << (op == "login" ? "" : " and --cluster") << " are required\n" << desc << std::endl;
    return 2;
  }
  // The agent configuration is loaded only when --config is given. Without it the client runs
  // without the agent's TLS settings, and a load failure returns its status, such as 5.
  if (!config.empty()) {
    int rc = cloudosctl::load_agent_config(config);
    if (rc != 0) return rc;
  }
  cloudosctl::Error_Lines errors;
  secure_string password;
  std::string error;
  // The password is read only after every argument has been checked, so a usage error never needs
  // the password to be present.
  if (!read_password(password_env, password_file, password, error)) return cloudosctl::fail(error);

  cloudos::OneStor_RESTful_Client client;
  // The result of reset decides whether version and config may go on. The login operation ignores
  // it and calls login() itself to get the server's details.
  bool logged_in = client.reset(host, static_cast<u_short>(port), vm.count("ssl") > 0, user, password);
  if (op == "login") {
    cloudos::Login_Result result;
    bool called = client.login(result);
    // Only an unknown error from a failed call counts as a failure of the tool: one line on
    // stderr, exit 1. Any other refusal is printed as JSON with "accepted" false.
    if (!called && result.errorcode == "UNKNOWN_ERROR") {
      return cloudosctl::fail(errors.text(result.message));
    }
    // "accepted" needs the call to succeed and both message and errorcode to be empty. A reply
    // that carries a message counts as refused.
    json::Object out{{"accepted", called && result.message.empty() && result.errorcode.empty()},
                     {"message", result.message},
                     {"errorcode", result.errorcode},
                     {"user_type", result.user_type},
                     {"password_expired_warn", result.password_expired_warn}};
    // The result is printed directly rather than through print_result, so the exit status can
    // follow "accepted": 0 when accepted, otherwise 1.
    std::cout << json::dump(out, true) << std::endl;
    return out["accepted"].get<bool>() ? 0 : 1;
  }
  if (!logged_in) return cloudosctl::fail(errors.text("the login was refused"));
  if (op == "version") {
    std::string version;
    if (!client.cluster_version(cluster, version)) {
      return cloudosctl::fail(errors.text("cannot read the version of cluster " + cluster));
    }
    return cloudosctl::print_result(json::Object{{"cluster", cluster}, {"version", version}});
  }
  cloudos::Cluster_Config cc;
  if (!client.cluster_config(cluster, cc)) {
    return cloudosctl::fail(errors.text("cannot read the configuration of cluster " + cluster));
  }
  // The keyring is passed through mask_keyring unless --show-key is given. The conf is always
  // printed as it is.
  std::string keyring = vm.count("show-key") ? cc.keyring.str() : mask_keyring(cc.keyring.str());
  return cloudosctl::print_result(json::Object{{"cluster", cluster}, {"conf", cc.conf}, {"keyring", keyring}});
}

}  // namespace

CLOUDOSCTL_GROUP(onestor, "OneStor management API: login, cluster version and configuration", run_onestor);
