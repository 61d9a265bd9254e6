// The platform simulator: one HTTP server on loopback that serves every
// registered platform (sim_platform.h) from one JSON state document, with
// fault injection and a log of the requests received, for tests and the
// lab.
//
// Admin routes (never logged, never faulted):
//   GET    /_sim/requests        {"requests":[Sim_Request::to_json()...]}: the
//                                newest Options::max_logged_requests requests
//   DELETE /_sim/requests        empties the log (also POST /_sim/requests/reset)
//   GET    /_sim/faults          {"faults":[Sim_Fault::to_json()...]} (times left)
//   POST   /_sim/faults          adds a fault (Sim_Fault JSON), answers {"faults":n}
//   DELETE /_sim/faults          removes every fault
//   GET    /_sim/state           the current state document
//   PUT    /_sim/state           replaces the state (checked like at start)
//
// Thread-safe: routes run one at a time under the state lock; the C++
// accessors take the same lock.
#ifndef SIM_CORE_SIM_SERVER_H
#define SIM_CORE_SIM_SERVER_H

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/json/json.h"
#include "sim/core/sim_platform.h"
#include "sim/core/sim_types.h"

class HTTP_Server;
namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace sim {

class Sim_Server {
 public:
  // A route gets the call and the whole state document (locked), may change
  // the state and answers.
  using Handler = std::function<Sim_Reply(const Sim_Call& call, json::Value& state)>;

  struct Options {
    std::string host = "127.0.0.1";  // loopback addresses only
    int port = 0;                     // 0: an ephemeral port
    std::string tls_cert_file;        // both set: serve HTTPS
    std::string tls_key_file;
    // Requests the log keeps, the oldest dropped first: a simulator that
    // serves a site of many VMs for days must not grow with every call.
    std::size_t max_logged_requests = 10000;
  };

  // Loads `state` through every known platform; a state that does not load
  // makes start() fail (see error()).
  explicit Sim_Server(json::Value state);
  // The same with the given platforms only.
  Sim_Server(json::Value state, std::vector<std::unique_ptr<Sim_Platform>> platforms);
  ~Sim_Server();
  Sim_Server(const Sim_Server&) = delete;
  Sim_Server& operator=(const Sim_Server&) = delete;

  // Reads and parses a state file; false with a reason.
  static bool read_state_file(const std::string& path, json::Value& state, std::string& error);

  // Starts serving in a thread of its own; the port, or -1 (logged).
  int start();
  int start(const Options& options);
  // Stops serving and joins the thread; idempotent.
  void stop();
  int port() const { return port_; }
  const std::string& error() const { return error_; }

  // Registers a route; `pattern` is a regex over the whole path.
  void route(const std::string& method, const std::string& pattern, Handler handler);

  std::vector<Sim_Request> requests() const;
  void clear_requests();
  void inject_fault(const Sim_Fault& fault);
  void clear_faults();
  std::vector<Sim_Fault> faults() const;
  json::Value state() const;
  // Replaces the state (every platform loads its section); false with a
  // reason, the old state kept.
  bool set_state(json::Value state, std::string* error = nullptr);

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };

  bool load_state_i(json::Value& state, std::string& error);
  void register_admin_i();
  void dispatch_i(const httplib::Request& req, httplib::Response& res);
  bool take_fault_i(const std::string& method, const std::string& path, Sim_Fault& out);
  Sim_Reply route_i(Sim_Request& request);

  std::vector<std::unique_ptr<Sim_Platform>> platforms_;
  std::vector<Route> routes_;
  std::unique_ptr<HTTP_Server> http_;
  std::thread thread_;
  int port_ = -1;
  std::string error_;
  bool state_ok_ = false;

  mutable std::mutex mutex_;  // guards what follows
  json::Value state_;
  std::deque<Sim_Request> log_;
  std::size_t max_logged_ = Options().max_logged_requests;
  std::vector<Sim_Fault> faults_;
  std::uint64_t seq_ = 0;
};

}  // namespace sim

#endif
