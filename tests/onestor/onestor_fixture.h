// An in-process simulator with one OneStor cluster and its users, on an
// ephemeral loopback port, plain or HTTPS with a certificate made for the
// test.
#ifndef TESTS_ONESTOR_ONESTOR_FIXTURE_H
#define TESTS_ONESTOR_ONESTOR_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "identity/temp_dir.h"
#include "onestor/self_signed.h"
#include "sim/core/sim_server.h"

namespace onestor_test {

// A ceph.conf with more options than the client configuration keeps.
inline const char* ceph_conf() {
  // Returned as a string literal with static storage, so the pointer stays valid for the whole
  // process; onestor_state copies it into the cluster's conf field.
  return "[global]\n"
         "fsid = 5d4a1c0e-2b3f-4e8a-9c7d-1a2b3c4d5e6f\n"
         "mon host = 127.0.0.1:6789\n"
         "mon initial members = node1\n"
         "auth cluster required = cephx\n"
         "ms async connect dont route = true\n"
         "public network = 127.0.0.0/8\n"
         "osd pool default size = 1\n";
}

// Also a static literal; onestor_state stores it as the keyring field of the only cluster.
inline const char* keyring() { return "[client.admin]\n\tkey = AQBbPUNlAAAAABAA0mOM5fSnNq2Wm6rT+gk/Fg=="; }

inline json::Value onestor_state() {
  // The parsed state has three users, one of them locked and one with an operator user_type, and a
  // single cluster at index 0, which the two lines below complete.
  json::Value state = json::Value::parse(R"({"onestor": {
    "users": [{"username": "admin", "password": "s3cret"},
              {"username": "ops", "password": "ops-pass", "user_type": "operator"},
              {"username": "locked", "password": "pw", "locked": true}],
    "clusters": [{"id": "stor-1", "version": "7.1"}]}})");
  state["onestor"]["clusters"][0]["conf"] = ceph_conf();
  state["onestor"]["clusters"][0]["keyring"] = keyring();
  return state;
}

struct Sim {
  // Builds the server from the state, then starts it; with tls, a certificate and key are first
  // written into dir and their paths are passed to start through options. If that step fails, the
  // constructor returns before start and port stays -1, so a test should check port.
  explicit Sim(json::Value state = onestor_state(), bool tls = false) {
    server.reset(new sim::Sim_Server(std::move(state)));
    sim::Sim_Server::Options options;
    if (tls && !make_self_signed(dir, options.tls_cert_file, options.tls_key_file)) return;
    port = server->start(options);
  }
  // server is set before any early return in the constructor, so stop always has a server to act
  // on.
  ~Sim() { server->stop(); }

  // Copies the arguments into a Sim_Fault and hands it to the server; times defaults to 1.
  void fault(const std::string& path, int status, const std::string& body, int times = 1) {
    sim::Sim_Fault f;
    f.path = path;
    f.status = status;
    f.body = body;
    f.times = times;
    server->inject_fault(f);
  }

  // Declared before server, so it is destroyed after it and the certificate files outlive the
  // server.
  Temp_Dir dir;
  std::unique_ptr<sim::Sim_Server> server;
  // Stays -1 until start returns a port.
  int port = -1;
};

}  // namespace onestor_test

#endif
