// The service's own methods for accounts and the audit log (admin role):
//
//   cloudos.accounts.list          the users, their roles and tokens (never a token's text)
//   cloudos.accounts.add_user      {"name", "role"}
//   cloudos.accounts.set_role      {"name", "role"}
//   cloudos.accounts.remove_user   {"name"}
//   cloudos.accounts.add_token     {"name", "label"?}: the new token, shown this once
//   cloudos.accounts.revoke_token  {"id"}
//   cloudos.audit.list             {"offset"?, "limit"?}: audit records, newest first
#ifndef AGENT_CLOUDOS_WEBSVC_ADMIN_METHODS_H
#define AGENT_CLOUDOS_WEBSVC_ADMIN_METHODS_H

#include <memory>
#include <vector>

#include "agent/cloudos-websvc/websvc_accounts.h"
#include "agent/cloudos-websvc/websvc_audit.h"
#include "agent/cloudos-websvc/websvc_methods.h"

class Admin_Methods {
 public:
  static const unsigned MAX_AUDIT_LIMIT = 500;

  // Both must outlive the methods.
  Admin_Methods(Websvc_Accounts& accounts, Websvc_Audit& audit) : accounts_(accounts), audit_(audit) {}
  ~Admin_Methods();
  // Adds every method to `methods`; they must not outlive this object.
  void install(Websvc_Methods& methods);

 private:
  Websvc_Accounts& accounts_;
  Websvc_Audit& audit_;
  std::vector<std::unique_ptr<JSON_RPC_Handler>> handlers_;
};

#endif
