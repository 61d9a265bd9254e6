// cloudosctl websvc: one JSON-RPC call to the web service (cloudos-websvc),
// for scripts. The endpoint and the bearer token come from the agent
// configuration's "websvc" section.
//
//   cloudosctl websvc [--config AGENT.json] [--port N] <method> [JSON-PARAMS]
//
// The call's result prints as JSON on stdout (exit 0). A JSON-RPC error
// prints as "cloudosctl: <code> <message>" on stderr with the error object
// on stdout (exit 1); a refused token or any other failure prints one line
// on stderr (exit 1); usage errors exit 2; a missing agent configuration
// exits 5.
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "agent/cloudosctl/command.h"
#include "framework/agent/agent_config.h"
#include "framework/agent/agent_tls.h"
#include "framework/http/json_restful_client.h"

namespace po = boost::program_options;

namespace {

// Every call is a POST to this path on the configured host and port.
const char* const RPC_PATH = "/rpc";

// The address to connect to for a service listening on `host`.
std::string connect_host(const std::string& host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

// Sends one JSON-RPC request and turns the reply into the exit status. It checks the token before
// the port, so a configuration missing both reports the token.
int call(const std::string& method, const json::Value& params, int port) {
  auto config = Agent_Config::current();
  const Agent_Config::Websvc& svc = config->websvc;
  if (svc.token.empty()) return cloudosctl::fail("no websvc.token in the agent configuration");
  // A --port of 0 or more overrides the configuration. The default of -1 falls back to
  // websvc.port. An explicit --port 0 still ends at the check below.
  int to = port >= 0 ? port : svc.port;
  if (to <= 0) return cloudosctl::fail("no websvc.port in the agent configuration: give --port");

  // Created before the client so that errors the client logs while posting are gathered for the
  // "did not answer" message.
  cloudosctl::Error_Lines errors;
  // TLS is turned on exactly when websvc.tls_cert_file is set.
  JSON_RESTful_Client client(connect_host(svc.host), to, !svc.tls_cert_file.empty());
  apply_agent_tls(client);
  // When the header cannot be set, the call stops here instead of going out without a token.
  if (!client.set_header("Authorization", "Bearer " + svc.token.str())) {
    return cloudosctl::fail("the configured websvc.token cannot be sent in a header");
  }
  // The id is fixed at 1 because each process makes exactly one call.
  json::Value request = json::Object{{"jsonrpc", "2.0"}, {"method", method}, {"id", 1}};
  // "params" is left out when none was given. run_websvc only passes an object or an array here.
  if (!params.is_null()) request["params"] = params;
  HTTP_Request http("POST", RPC_PATH);
  CGI_Response response;
  json::Value reply;
  if (!client.post(http, &request, response, &reply)) {
    // A 401 gets its own message. Every other failure uses the gathered error lines, or the
    // fallback text when none were logged.
    if (response.status() == 401) return cloudosctl::fail("the web service refused the token (HTTP 401)");
    return cloudosctl::fail(errors.text("the web service did not answer"));
  }
  // An error object takes precedence over any result. The code is dumped as JSON, so -32601 prints
  // as "-32601". A missing code prints "?", and a message that is not a string prints as empty.
  if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
    const json::Value& e = reply["error"];
    cloudosctl::print_result(e);
    std::string code = e.contains("code") ? json::dump(e["code"]) : "?";
    std::string message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
    return cloudosctl::fail(code + " " + message);
  }
  // A reply carrying neither an error nor a result is shown whole in the failure line.
  if (!reply.is_object() || !reply.contains("result")) {
    return cloudosctl::fail("the web service answered no JSON-RPC result: " + json::dump(reply));
  }
  return cloudosctl::print_result(reply["result"]);
}

// Parses the arguments and validates params before loading the configuration, so a usage error
// exits 2 even when no configuration exists.
int run_websvc(const std::vector<std::string>& args) {
  std::string config, method, params_text;
  int port = -1;
  po::options_description desc(
      "usage: cloudosctl websvc [--config AGENT.json] [--port N] <method> [JSON-PARAMS]\n"
      "methods (params and results: docs/websvc.md):\n"
      "  cloudos.onestor.login   log in to a OneStor server (password encrypted for the agent)\n"
      "  cloudos.uca.ping        ping a UCA server\n"
      "  cloudos.uca.list        zones, clusters, hosts, VMs or storage servers of a platform\n"
      "  cloudos.uca.storage     describe a storage server\n"
      "  cloudos.uca.vm          describe a VM and its disks\n"
      "  cloudos.instances       the module's instance\n"
      "  cloudos.console.info    this host and the console's job source\n"
      "  cloudos.sets.list       a VM's backup sets in the catalog\n"
      "  cloudos.jobs.start      start a backup or restore job\n"
      "  cloudos.jobs.list       the console's jobs\n"
      "  cloudos.jobs.status     one job's state, progress, alerts and log\n"
      "  cloudos.jobs.cancel     cancel a running job\n"
      "  cloudos.sets.verify     start a verify of stored sets (a task)\n"
      "  cloudos.sets.prune      start a prune, a dry run unless dry_run is false (a task)\n"
      "  cloudos.sets.task       a verify or prune task's progress and result");
  desc.add_options()("help,h", "this help")
      ("config", po::value(&config), "agent configuration (default: $CLOUDOS_AGENT_CONFIG)")
      ("port", po::value(&port), "the service's port (default: the configuration's websvc.port)")
      ("method", po::value(&method)->required(), "JSON-RPC method")
      ("params", po::value(&params_text), "params: a JSON object or array");
  po::positional_options_description positional;
  // The first bare argument is the method and the second is params. A third bare argument makes
  // parsing throw, which exits 2.
  positional.add("method", 1).add("params", 1);
  po::variables_map vm;
  try {
    po::store(po::command_line_parser(args).options(desc).positional(positional).run(), vm);
    // Help is checked before notify, so --help works without the required method.
    if (vm.count("help")) {
      std::cout << desc << std::endl;
      return 0;
    }
    // This throws when the method is missing; the catch below turns that into exit 2.
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "cloudosctl websvc: " << e.what() << "\n" << desc << std::endl;
    return 2;
  }
  json::Value params;
  // Only text that was actually given is parsed. A valid scalar such as 5 or "x" is rejected just
  // like invalid JSON.
  if (vm.count("params") && (!json::load(params_text, params) || !(params.is_object() || params.is_array()))) {
    std::cerr << "cloudosctl websvc: params must be a JSON object or array\n" << desc << std::endl;
    return 2;
  }
  // A non-zero value here is 5, and the line on stderr has already been printed.
  int rc = cloudosctl::load_agent_config(config);
  if (rc != 0) return rc;
  return call(method, params, port);
}

}  // namespace

// Registers the group during static initialisation under the name "websvc".
CLOUDOSCTL_GROUP(websvc, "web service: one JSON-RPC call with the configured token", run_websvc);
