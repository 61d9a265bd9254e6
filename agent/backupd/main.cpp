// backupd: the backup daemon's services the agent talks to (platform
// entries, storage servers, pools, catalog, job alerts) over HTTP on
// 127.0.0.1, kept in SQLite. Exit status: 0 stopped by a signal (or the
// seed loaded, with --seed-only), 1 failed, 2 usage error, 5 no usable agent
// configuration. See docs/backupd.md.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "agent/backupd/backupd_db.h"
#include "agent/backupd/backupd_seed.h"
#include "agent/backupd/backupd_server.h"
#include "framework/agent/agent_config.h"
#include "framework/agent/program_info.h"
#include "framework/identity/rsa_key.h"

namespace po = boost::program_options;

namespace {

// The key that storage passwords are encrypted for: the configured public
// key file, else the public half of the agent's private key.
bool agent_key(const Agent_Config& config, RSA_Key& key) {
  if (!config.public_key_file.empty()) return key.load_public_pem_file(config.public_key_file);
  return key.load_private_pem_file(config.private_key_file);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, db_path, seed_path, tls_cert, tls_key;
  int port = -1;
  po::options_description desc("usage: backupd --config AGENT.json --db FILE [options]");
  desc.add_options()("help,h", "this help")
      ("version", "print the version and exit")
      ("config", po::value(&config_path), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("db", po::value(&db_path)->required(), "catalog: sqlite:PATH (created when missing) or postgresql://USER@HOST[:PORT]/DB; the PostgreSQL password from $BACKUPD_DB_PASSWORD_FILE or $BACKUPD_DB_PASSWORD")
      ("port", po::value(&port), "port on 127.0.0.1 (default: the configuration's backupd port; 0: any free port)")
      ("seed", po::value(&seed_path), "JSON seed file of platform entries, storages and pools to load first")
      ("seed-only", "load the seed and exit")
      ("tls-cert", po::value(&tls_cert), "PEM certificate: serve HTTPS")
      ("tls-key", po::value(&tls_key), "PEM private key of the certificate");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    if (vm.count("help")) {
      std::cout << desc << "\n" << program_info::exit_codes() << "See docs/backupd.md." << std::endl;
      return 0;
    }
    if (vm.count("version")) {
      std::cout << program_info::version_line("backupd") << std::endl;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "backupd: " << e.what() << "\n" << desc << "\n" << program_info::exit_codes() << std::flush;
    return program_info::EXIT_USAGE;
  }
  if (tls_cert.empty() != tls_key.empty()) {
    std::cerr << "backupd: --tls-cert and --tls-key go together\n" << desc << "\n" << program_info::exit_codes()
              << std::flush;
    return program_info::EXIT_USAGE;
  }
  // Its one error line is logged by the loader.
  if (!Agent_Config::init(config_path)) return program_info::EXIT_CONFIG;
  auto config = Agent_Config::current();

  Backupd_DB db;
  if (!db.open(db_path)) return 1;
  if (!seed_path.empty()) {
    RSA_Key key;
    if (!agent_key(*config, key) || !load_backupd_seed_file(db, seed_path, key)) return 1;
  }
  if (vm.count("seed-only")) return 0;

  Backupd_Server server(db, {config->access_key, config->node_access_key}, tls_cert, tls_key);
  if (!server.bind(port < 0 ? config->backupd.port : port)) return 1;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (!server.start()) return 1;
  std::printf("backupd listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  return 0;
}
