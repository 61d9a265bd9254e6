// Who may call the web service, and what each may do. Every account is a
// user with a role and any number of bearer tokens; the token of the agent
// configuration (websvc.token) is always valid and belongs to the built-in
// administrator "admin".
//
// Roles, each allowed what the ones before it are:
//   metrics   only GET /metrics (for a monitoring system)
//   viewer    every call that reads
//   operator  also starts and cancels jobs
//   admin     also schedules, accounts and settings (every other call)
// A method the table below does not name needs the admin role.
//
// A token is 32 random bytes, handed out once in text (base64url, 43
// characters, "cos_" before it) and kept only as its SHA-256 digest: the
// accounts file ("accounts.json" in the service's state directory, mode
// 0600) holds no token in the clear. Tokens are checked in constant time.
// Any thread may call; changes are written through a temporary file and a
// rename before they apply.
#ifndef AGENT_CLOUDOS_WEBSVC_WEBSVC_ACCOUNTS_H
#define AGENT_CLOUDOS_WEBSVC_WEBSVC_ACCOUNTS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/json/json.h"

class Websvc_Accounts {
 public:
  enum Role { METRICS = 0, VIEWER = 1, OPERATOR = 2, ADMIN = 3 };
  static const char* const BUILTIN_ADMIN;  // "admin"
  static const std::size_t MAX_USERS = 1000;
  static const std::size_t MAX_TOKENS_PER_USER = 20;

  // Who made a request.
  struct Caller {
    std::string user;
    Role role = METRICS;
    std::string token_id;  // "config" for the configuration's token
  };

  // `file`: the accounts file (empty: accounts are kept in memory only,
  // for tests); `config_token`: the configuration's token.
  Websvc_Accounts(const std::string& file, const std::string& config_token);

  // Reads the accounts file when there is one. False (logged) when it
  // exists but cannot be read.
  bool open();

  // The account of `token`; false for a token no account holds.
  bool authenticate(const std::string& token, Caller& caller) const;

  static const char* role_name(Role role);
  static bool role_of(const std::string& name, Role& role);
  // The role `method` needs, and whether it changes something (recorded
  // in the audit log).
  static Role required_role(const std::string& method);
  static bool changes(const std::string& method);

  // The management calls, each throwing Console_Error for a request it
  // refuses: list() {"users": [{"name", "role", "builtin", "tokens":
  // [{"id", "label", "created"}]}]}; add_user(); set_role(); remove_user();
  // add_token() {"user", "id", "token"} (the only time the token is
  // shown); revoke_token().
  json::Value list() const;
  json::Value add_user(const std::string& name, const std::string& role);
  json::Value set_role(const std::string& name, const std::string& role);
  json::Value remove_user(const std::string& name);
  json::Value add_token(const std::string& name, const std::string& label);
  json::Value revoke_token(const std::string& token_id);

 private:
  struct Token {
    std::string id;
    std::string digest;  // SHA-256, 32 bytes
    std::string label;
    std::int64_t created = 0;
  };
  struct User {
    std::string name;
    Role role = VIEWER;
    std::vector<Token> tokens;
  };

  User* find_i(const std::string& name);
  bool save_i(const std::vector<User>& users) const;

  std::string file_;
  std::string config_digest_;
  mutable std::mutex mutex_;
  std::vector<User> users_;
};

#endif
