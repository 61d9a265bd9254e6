// The backup catalog of the backup daemon: views over committed backup
// sets and the commit of a set (routes and document in docs/backupd.md).
// One operator owns one connection; one thread uses it at a time.
#ifndef FRAMEWORK_CATALOG_RESTFUL_CATALOG_OPERATOR_H
#define FRAMEWORK_CATALOG_RESTFUL_CATALOG_OPERATOR_H

#include <cstddef>
#include <string>

#include "framework/http/json_restful_client.h"
#include "framework/json/json.h"

class RESTful_Catalog_Operator {
 public:
  // Largest view reply taken (a restore chain of several sets; a set
  // document is at most 4 MiB in backupd).
  static constexpr std::size_t MAX_VIEW_REPLY_BYTES = 64u << 20;

  // The daemon at host:port (TLS when `ssl`), with `access_key`.
  // `timeout_seconds` bounds each request (-1: the client's default);
  // `retry_seconds` is how long a call is tried again while the daemon
  // cannot be reached or answers 5xx.
  RESTful_Catalog_Operator(const std::string& host, int port, bool ssl,
                           const std::string& access_key, int timeout_seconds = -1,
                           int retry_seconds = 0);

  // The rows of view `view` of catalog type `type` ("cloudos": "catalogs",
  // "restore") filtered by the string members of `query`. True with `rows`
  // a JSON array; false (logged) otherwise.
  bool get_view(const std::string& type, const std::string& view, const json::Object& query,
                json::Value& rows);

  // Commits a backup set document of type "cloudos", tried again like any
  // daemon call while no reply arrives or the daemon answers 5xx. True when
  // the daemon recorded it, now or before (the same document again: a retry
  // after a lost reply); false (logged) otherwise, a 409 for another
  // document under the same set uuid included. `wait` is accepted for
  // callers that ask for a synchronous commit; every commit is.
  bool commit(const json::Value& document, bool wait = true);
  // Any record with `dump()` giving its document.
  template <class Set>
  bool commit(const Set& set, bool wait = true) {
    return commit(json::Value(set.dump()), wait);
  }

  explicit operator bool() const { return ready_; }

 private:
  JSON_RESTful_Client client_;
  int retry_seconds_;
  bool ready_;
};

#endif
