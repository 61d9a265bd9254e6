/*
 * Keeps the web service's user accounts and their bearer tokens, checks a presented token against
 * them, and maps each JSON-RPC method to the role it needs. open() loads the accounts file into
 * users_, and authenticate() and the management calls then share users_ under mutex_. Every change
 * copies users_ into a new vector, writes that whole vector with save_i() through a temporary
 * file, and swaps it in only on success. A failed write therefore leaves the accounts as they
 * were. Tokens are stored only as raw SHA-256 digests, written as lowercase hex in the file and
 * turned back into bytes on reading.
 */
#include "agent/cloudos-websvc/websvc_accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ace/Log_Msg.h>

#include "agent/cloudos-websvc/console_jobs.h"
#include "framework/jsonrpc/json_rpc.h"

const char* const Websvc_Accounts::BUILTIN_ADMIN = "admin";

namespace {

// open() refuses an accounts file larger than this. It reads one byte more than the limit, so an
// oversized file shows up as text longer than the limit.
const std::size_t MAX_FILE_BYTES = 4u << 20;
const char* const TOKEN_PREFIX = "cos_";

// One row of the method tables: a method name and the lowest role that may call it. Roles compare
// by their enum values, with METRICS the lowest.
struct Method_Role {
  const char* method;
  Websvc_Accounts::Role role;
};

// The calls that only read, and the role each needs; every other call
// changes something (and is audited).
const Method_Role READS[] = {
    {"cloudos.console.info", Websvc_Accounts::VIEWER}, {"cloudos.sets.list", Websvc_Accounts::VIEWER},
    {"cloudos.jobs.list", Websvc_Accounts::VIEWER},    {"cloudos.jobs.status", Websvc_Accounts::VIEWER},
    {"cloudos.jobs.log", Websvc_Accounts::VIEWER},     {"cloudos.overview", Websvc_Accounts::VIEWER},
    {"cloudos.pool.info", Websvc_Accounts::VIEWER},    {"cloudos.uca.list", Websvc_Accounts::VIEWER},
    {"cloudos.uca.vm", Websvc_Accounts::VIEWER},       {"cloudos.instances", Websvc_Accounts::VIEWER},
    {"cloudos.schedules.list", Websvc_Accounts::VIEWER}, {"cloudos.sets.task", Websvc_Accounts::VIEWER},
    // These send what the caller names (an address, credentials) to a
    // platform: settings work.
    {"cloudos.uca.ping", Websvc_Accounts::ADMIN},      {"cloudos.uca.storage", Websvc_Accounts::ADMIN},
    {"cloudos.onestor.login", Websvc_Accounts::ADMIN}, {"cloudos.accounts.list", Websvc_Accounts::ADMIN},
    {"cloudos.audit.list", Websvc_Accounts::ADMIN},
};
// Methods that change something yet need less than admin. A changing method listed in neither
// table falls to the admin default of required_role().
const Method_Role CHANGES[] = {
    {"cloudos.jobs.start", Websvc_Accounts::OPERATOR},
    {"cloudos.jobs.cancel", Websvc_Accounts::OPERATOR},
    {"cloudos.schedules.run", Websvc_Accounts::OPERATOR},
    // A verify records its outcome and marks damaged sets; a prune removes
    // backups (even its dry run is kept with the admins who set retention).
    {"cloudos.sets.verify", Websvc_Accounts::OPERATOR},
    {"cloudos.sets.prune", Websvc_Accounts::ADMIN},
};

// Indexed by Role, so the order must follow the enum values, METRICS 0 to ADMIN 3. Both
// role_name() and role_of() rely on this order.
const char* const ROLE_NAMES[] = {"metrics", "viewer", "operator", "admin"};

// Returns the raw 32-byte digest, not hex. These bytes are what Token::digest and config_digest_
// hold and what authenticate() compares.
std::string sha256(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// Lowercase hex, two digits per byte, high nibble first. The byte 0x3c gives "3c": 0x3c >> 4 is 3,
// and 0x3c & 15 is 12, the digit c.
std::string hex(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// Inverse of hex(). An odd length, or any character outside 0-9 and lowercase a-f, fails, so
// uppercase digests in the file are refused. On failure `bytes` may hold a partial result, but
// open() then rejects the whole file.
bool unhex(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Base64url without padding: bits are fed in eight at a time and taken out six at a time from the
// top of acc, and a remainder is padded with zero bits into one last character. 32 bytes are 256
// bits: 42 full characters use 252, and the 4 left over make a 43rd. 6 bytes make exactly 8
// characters. Only the low bits of acc are read, so bits shifted past 32 do no harm.
std::string base64url(const unsigned char* data, std::size_t n) {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += ALPHABET[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 63];
  return out;
}

// Every refused request becomes a JSON-RPC invalid-params error whose message starts with "Invalid
// params: ".
[[noreturn]] void refuse(const std::string& message) {
  throw Console_Error(JSON_RPC_INVALID_PARAMS, "Invalid params: " + message);
}

// A user name: 1..64 letters, digits and "-._@", not starting with a dot.
void check_user_name(const std::string& name) {
  static const char CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._@";
  if (name.empty() || name.size() > 64 || name[0] == '.' || name.find_first_not_of(CHARS) != std::string::npos) {
    refuse("a user name is 1 to 64 letters, digits and \"-._@\", not starting with \".\".");
  }
}

}  // namespace

// An empty config_token leaves config_digest_ empty, and authenticate() then never matches the
// built-in admin.
Websvc_Accounts::Websvc_Accounts(const std::string& file, const std::string& config_token) : file_(file) {
  if (!config_token.empty()) config_digest_ = sha256(config_token);
}

// No range check is made, so `role` must be one of the four enum values.
const char* Websvc_Accounts::role_name(Role role) { return ROLE_NAMES[role]; }

// An exact, case-sensitive match against ROLE_NAMES. `role` is left untouched when false is
// returned.
bool Websvc_Accounts::role_of(const std::string& name, Role& role) {
  for (int r = METRICS; r <= ADMIN; ++r) {
    if (name == ROLE_NAMES[r]) {
      role = static_cast<Role>(r);
      return true;
    }
  }
  return false;
}

// READS is searched before CHANGES. A method named in neither needs ADMIN, so a newly registered
// method is admin-only until it is listed.
Websvc_Accounts::Role Websvc_Accounts::required_role(const std::string& method) {
  for (const Method_Role& m : READS) {
    if (method == m.method) return m.role;
  }
  for (const Method_Role& m : CHANGES) {
    if (method == m.method) return m.role;
  }
  return ADMIN;
}

// Only membership of READS counts. Methods in CHANGES and unknown methods alike are reported as
// changing, so they are audited. Admin-only reads such as cloudos.accounts.list are not.
bool Websvc_Accounts::changes(const std::string& method) {
  for (const Method_Role& m : READS) {
    if (method == m.method) return false;
  }
  return true;
}

// A missing file, or an empty file_, is not an error and keeps the current accounts. Any bad user
// or token rejects the whole file, and users_ is replaced only after every entry has been checked.
bool Websvc_Accounts::open() {
  if (file_.empty()) return true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return true;  // no accounts yet
  std::string text(MAX_FILE_BYTES + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Parsing with exceptions off yields a discarded value for bad text, which the is_object() test
  // below then refuses. The nesting test bounds the depth at 16.
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (text.size() > MAX_FILE_BYTES || json::nested_deeper_than(text, 16) || !doc.is_object() ||
      !doc.contains("users") || !doc["users"].is_array()) {
    ACE_ERROR((LM_ERROR, "The accounts file %s is not valid.\n", file_.c_str()));
    return false;
  }
  std::vector<User> users;
  for (const json::Value& u : doc["users"]) {
    User user;
    if (!u.is_object() || !u.contains("name") || !u["name"].is_string() || !u.contains("role") ||
        !u["role"].is_string() || !role_of(u["role"].get<std::string>(), user.role)) {
      ACE_ERROR((LM_ERROR, "The accounts file %s holds a user that is not valid.\n", file_.c_str()));
      return false;
    }
    user.name = u["name"].get<std::string>();
    // A user without a "tokens" array is loaded with no tokens. A token's "label" defaults to
    // empty and its "created" to 0.
    if (u.contains("tokens") && u["tokens"].is_array()) {
      for (const json::Value& t : u["tokens"]) {
        Token token;
        // A digest must be lowercase hex of exactly 32 bytes. That matches the size of the
        // presented digest authenticate() compares it with.
        if (!t.is_object() || !t.contains("id") || !t["id"].is_string() || !t.contains("sha256") ||
            !t["sha256"].is_string() || !unhex(t["sha256"].get<std::string>(), token.digest) ||
            token.digest.size() != SHA256_DIGEST_LENGTH) {
          ACE_ERROR((LM_ERROR, "The accounts file %s holds a token that is not valid.\n", file_.c_str()));
          return false;
        }
        token.id = t["id"].get<std::string>();
        token.label = t.value("label", "");
        token.created = t.value("created", std::int64_t(0));
        user.tokens.push_back(std::move(token));
      }
    }
    users.push_back(std::move(user));
  }
  std::lock_guard<std::mutex> guard(mutex_);
  users_ = std::move(users);
  return true;
}

// The presented token is hashed first, so only 32-byte digests are compared. The configuration's
// token takes precedence over every account. Among accounts, the first matching token in file
// order names the caller, because !found is tested only after the comparison.
bool Websvc_Accounts::authenticate(const std::string& token, Caller& caller) const {
  const std::string presented = sha256(token);
  bool found = false;
  // Every digest is compared, so the time taken does not tell which matched.
  if (!config_digest_.empty() &&
      CRYPTO_memcmp(config_digest_.data(), presented.data(), presented.size()) == 0) {
    caller = Caller{BUILTIN_ADMIN, ADMIN, "config"};
    found = true;
  }
  // config_digest_ is set only in the constructor, so only the accounts need the lock.
  std::lock_guard<std::mutex> guard(mutex_);
  for (const User& user : users_) {
    for (const Token& t : user.tokens) {
      if (CRYPTO_memcmp(t.digest.data(), presented.data(), presented.size()) == 0 && !found) {
        caller = Caller{user.name, user.role, t.id};
        found = true;
      }
    }
  }
  return found;
}

// Needs mutex_ held, as every caller holds it. The pointer is into users_ and stays good only
// until users_ is next replaced.
Websvc_Accounts::User* Websvc_Accounts::find_i(const std::string& name) {
  for (User& user : users_) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

// Called with mutex_ held, before users_ is replaced. With an empty file_ nothing is written and
// the change stays in memory only.
bool Websvc_Accounts::save_i(const std::vector<User>& users) const {
  if (file_.empty()) return true;
  json::Array rows;
  for (const User& user : users) {
    json::Array tokens;
    for (const Token& t : user.tokens) {
      tokens.push_back(json::Object{{"id", t.id}, {"sha256", hex(t.digest)}, {"label", t.label}, {"created", t.created}});
    }
    rows.push_back(json::Object{{"name", user.name}, {"role", role_name(user.role)}, {"tokens", std::move(tokens)}});
  }
  std::string text = json::Value(json::Object{{"users", std::move(rows)}}).dump(2) + "\n";
  std::string tmp = file_ + ".tmp";
  // Mode 0600 with O_NOFOLLOW means a symbolic link at the temporary path is not followed. O_TRUNC
  // drops anything left there by an earlier failed write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ACE_ERROR((LM_ERROR, "Failed to write %s: %m\n", tmp.c_str()));
    return false;
  }
  // fsync before rename puts the new contents on disk before the name points at them. close is
  // checked too, and any failure removes the temporary file and leaves the old file in place.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ACE_ERROR((LM_ERROR, "Failed to write %s: %m\n", file_.c_str()));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The built-in admin always comes first, with its one "config" token created at 0. Digests are
// never part of the answer.
json::Value Websvc_Accounts::list() const {
  std::lock_guard<std::mutex> guard(mutex_);
  json::Array rows{json::Object{{"name", BUILTIN_ADMIN},
                                {"role", "admin"},
                                {"builtin", true},
                                {"tokens", json::Array{json::Object{{"id", "config"},
                                                                    {"label", "websvc.token of the agent configuration"},
                                                                    {"created", 0}}}}}};
  for (const User& user : users_) {
    json::Array tokens;
    for (const Token& t : user.tokens) {
      tokens.push_back(json::Object{{"id", t.id}, {"label", t.label}, {"created", t.created}});
    }
    rows.push_back(json::Object{{"name", user.name}, {"role", role_name(user.role)}, {"builtin", false},
                                {"tokens", std::move(tokens)}});
  }
  return json::Object{{"users", std::move(rows)}};
}

// The name and role are checked before the lock is taken. The built-in name is reserved, and a new
// user starts with no tokens.
json::Value Websvc_Accounts::add_user(const std::string& name, const std::string& role_text) {
  check_user_name(name);
  Role role;
  if (!role_of(role_text, role)) refuse("'role' must be metrics, viewer, operator or admin.");
  std::lock_guard<std::mutex> guard(mutex_);
  if (name == BUILTIN_ADMIN || find_i(name) != nullptr) refuse("user " + name + " exists.");
  if (users_.size() >= MAX_USERS) refuse("at most " + std::to_string(MAX_USERS) + " users.");
  std::vector<User> next = users_;
  next.push_back(User{name, role, {}});
  if (!save_i(next)) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the accounts file.");
  users_ = std::move(next);
  return json::Object{{"name", name}, {"role", role_name(role)}};
}

// Sets the role of every entry that has this name; the built-in admin is refused.
json::Value Websvc_Accounts::set_role(const std::string& name, const std::string& role_text) {
  Role role;
  if (!role_of(role_text, role)) refuse("'role' must be metrics, viewer, operator or admin.");
  std::lock_guard<std::mutex> guard(mutex_);
  if (name == BUILTIN_ADMIN) refuse("the built-in admin keeps its role.");
  if (find_i(name) == nullptr) refuse("no user " + name.substr(0, 64) + ".");
  std::vector<User> next = users_;
  for (User& u : next) {
    if (u.name == name) u.role = role;
  }
  if (!save_i(next)) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the accounts file.");
  users_ = std::move(next);
  return json::Object{{"name", name}, {"role", role_name(role)}};
}

// Keeps every user but the named one, dropping that user's tokens with it. Those tokens stop
// authenticating once users_ is swapped.
json::Value Websvc_Accounts::remove_user(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (name == BUILTIN_ADMIN) refuse("the built-in admin cannot be removed.");
  if (find_i(name) == nullptr) refuse("no user " + name.substr(0, 64) + ".");
  std::vector<User> next;
  for (const User& u : users_) {
    if (u.name != name) next.push_back(u);
  }
  if (!save_i(next)) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the accounts file.");
  users_ = std::move(next);
  return json::Object{{"name", name}, {"removed", true}};
}

// The label is checked and the secret made before the lock, so random generation never holds
// mutex_. The token text is "cos_" plus 43 characters, 47 in all. Its id is "tok-" plus 8
// characters from 6 random bytes. Only the digest is kept; the clear text appears in the answer
// alone.
json::Value Websvc_Accounts::add_token(const std::string& name, const std::string& label) {
  if (label.size() > 128) refuse("'label' holds at most 128 characters.");
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) refuse("'label' holds a control character.");
  }
  unsigned char secret[32], id_bytes[6];
  if (RAND_bytes(secret, sizeof secret) != 1 || RAND_bytes(id_bytes, sizeof id_bytes) != 1) {
    throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to make a token.");
  }
  std::string token = TOKEN_PREFIX + base64url(secret, sizeof secret);
  // The raw secret is wiped once it is encoded; its text form remains only in `token` until the
  // answer is returned.
  OPENSSL_cleanse(secret, sizeof secret);
  Token t{"tok-" + base64url(id_bytes, sizeof id_bytes), sha256(token), label,
          static_cast<std::int64_t>(std::time(nullptr))};
  std::lock_guard<std::mutex> guard(mutex_);
  if (name == BUILTIN_ADMIN) refuse("the built-in admin's token is websvc.token of the agent configuration.");
  User* user = find_i(name);
  if (user == nullptr) refuse("no user " + name.substr(0, 64) + ".");
  if (user->tokens.size() >= MAX_TOKENS_PER_USER) {
    refuse("user " + name + " has " + std::to_string(MAX_TOKENS_PER_USER) + " tokens; revoke one first.");
  }
  std::vector<User> next = users_;
  for (User& u : next) {
    if (u.name == name) u.tokens.push_back(t);
  }
  if (!save_i(next)) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the accounts file.");
  users_ = std::move(next);
  return json::Object{{"user", name}, {"id", t.id}, {"label", label}, {"token", token}};
}

// Removes the id from every user's tokens, and `owner` is the last user that held it. An id that
// no user holds is refused before anything is written.
json::Value Websvc_Accounts::revoke_token(const std::string& token_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (token_id == "config") refuse("the configuration's token is changed in the agent configuration.");
  std::vector<User> next = users_;
  std::string owner;
  for (User& u : next) {
    auto it = std::remove_if(u.tokens.begin(), u.tokens.end(), [&](const Token& t) { return t.id == token_id; });
    if (it != u.tokens.end()) owner = u.name;
    u.tokens.erase(it, u.tokens.end());
  }
  if (owner.empty()) refuse("no token " + token_id.substr(0, 64) + ".");
  if (!save_i(next)) throw Console_Error(JSON_RPC_INTERNAL_ERROR, "Failed to write the accounts file.");
  users_ = std::move(next);
  return json::Object{{"user", owner}, {"id", token_id}, {"revoked", true}};
}
