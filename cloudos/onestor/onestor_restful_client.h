// The client of one OneStor storage server's management API: a login
// session (the session cookie lives in the transport) and the calls that
// read a cluster's version and its Ceph configuration. Every login starts
// with an empty cookie jar. TLS follows the agent configuration (CA file,
// explicit opt-out per endpoint).
//
// Operations log their own failures and throw nothing. No lock: one thread
// at a time uses a client.
#ifndef CLOUDOS_ONESTOR_ONESTOR_RESTFUL_CLIENT_H
#define CLOUDOS_ONESTOR_ONESTOR_RESTFUL_CLIENT_H

#include <string>

#include <sys/types.h>

#include "cloudos/onestor/dto/cluster_config.h"
#include "cloudos/onestor/dto/login_result.h"
#include "framework/http/json_restful_client.h"
#include "framework/util/secure_string.h"

namespace cloudos {

class OneStor_RESTful_Client {
 public:
  // Unbound: not logged in; bind with reset().
  OneStor_RESTful_Client();
  // Binds and logs in (see reset()).
  OneStor_RESTful_Client(const std::string& host, u_short port, bool ssl,
                         const std::string& username, const secure_string& password);
  ~OneStor_RESTful_Client();
  OneStor_RESTful_Client(const OneStor_RESTful_Client&) = delete;
  OneStor_RESTful_Client& operator=(const OneStor_RESTful_Client&) = delete;

  // Rebinds to host:port (TLS when `ssl`) with the credentials and logs in
  // again; returns whether the login was accepted.
  bool reset(const std::string& host, u_short port, bool ssl, const std::string& username,
             const secure_string& password);

  // Logs in; true only when the call succeeded and the server accepted.
  bool login();
  // The login call; `result` gets the server's answer (or a fixed message
  // and "UNKNOWN_ERROR" when there is no readable answer). True when the
  // call succeeded: a 2xx reply that refuses the login still returns true
  // with a non-empty message or code.
  bool login(Login_Result& result);
  // There is no logout call: the session ends with the client. False.
  bool logout();

  // Need a login; nothing is sent without one.
  bool cluster_version(const std::string& cluster_id, std::string& version);
  bool cluster_config(const std::string& cluster_id, Cluster_Config& config);

  // The transport is usable and the last login was accepted.
  explicit operator bool() const;

 private:
  bool logged_in_ = false;
  u_short port_ = 0;
  std::string host_;
  std::string username_;
  secure_string password_;
  JSON_RESTful_Client restful_client_;
};

}  // namespace cloudos

#endif
