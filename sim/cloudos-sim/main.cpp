// cloudos-sim: serves the simulated platforms from a state file on loopback
// until SIGINT or SIGTERM. Its first line on stdout is the port it listens
// on, alone, so scripts can read it. Exit status: 0 stopped by a signal,
// 1 failed, 2 usage error, 5 the state file is missing, unreadable or not
// valid.
#include <csignal>
#include <iostream>

#include <boost/program_options.hpp>

#include "framework/agent/program_info.h"
#include "sim/core/sim_server.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  std::string state_file;
  sim::Sim_Server::Options options;
  po::options_description desc("usage: cloudos-sim --state FILE [--host 127.0.0.1] [--port N]");
  desc.add_options()("help,h", "show this help")("version", "print the version and exit")(
      "state", po::value<std::string>(&state_file)->required(), "JSON state file (docs/simulator.md)")(
      "host", po::value<std::string>(&options.host)->default_value("127.0.0.1"),
      "loopback address to listen on")(
      "port", po::value<int>(&options.port)->default_value(0), "port (0: any free port)")(
      "tls-cert", po::value<std::string>(&options.tls_cert_file), "PEM certificate: serve HTTPS")(
      "tls-key", po::value<std::string>(&options.tls_key_file), "PEM private key of --tls-cert");
  const std::string exit_codes =
      "exit status:\n"
      "  0  stopped by SIGINT or SIGTERM\n"
      "  1  failed (one line on stderr says why)\n"
      "  2  usage error (the usage follows on stderr)\n"
      "  5  the state file is missing, unreadable or not valid\n";
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    if (vm.count("help")) {
      std::cout << desc << "\n" << exit_codes;
      return 0;
    }
    if (vm.count("version")) {
      std::cout << program_info::version_line("cloudos-sim") << std::endl;
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudos-sim: " << e.what() << "\n" << desc << "\n" << exit_codes;
    return program_info::EXIT_USAGE;
  }

  json::Value state;
  std::string error;
  if (!sim::Sim_Server::read_state_file(state_file, state, error)) {
    std::cerr << "cloudos-sim: " << error << "\n";
    return program_info::EXIT_CONFIG;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start

  sim::Sim_Server server(std::move(state));
  int port = server.start(options);
  if (port < 0) {
    std::cerr << "cloudos-sim: " << server.error() << "\n";
    return 1;
  }
  std::cout << port << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
