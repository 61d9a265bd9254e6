#include "agent/backupd/backupd_server.h"

#include <chrono>
#include <functional>
#include <memory>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <ace/Log_Msg.h>

#include "framework/agent/access_key_header.h"
#include "framework/http/http_server.h"
#include "framework/util/strings.h"

const char* const Backupd_Server::ACCESS_KEY_HEADER = http_header_name(HTTP_HEAD_X_ACCESS_KEY);
const std::size_t Backupd_Server::MAX_BODY_BYTES = 8u << 20;

namespace {

std::string digest(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

void reply(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_content(json::dump(body), "application/json");
}

void reply_rows(httplib::Response& res, bool ok, const json::Value& rows) {
  if (!ok) return reply(res, 500, json::Object{{"message", "database error"}});
  reply(res, 200, json::Object{{"rows", rows}});
}

// The query parameters named, all required; false after a 400 reply.
bool params(const httplib::Request& req, httplib::Response& res,
            std::initializer_list<const char*> names, std::vector<std::string>& out) {
  out.clear();
  for (const char* name : names) {
    if (!req.has_param(name)) {
      reply(res, 400, json::Object{{"message", std::string("missing query parameter '") + name + "'"}});
      return false;
    }
    out.push_back(req.get_param_value(name));
  }
  return true;
}

// Answers {"rows": [...]} with the documents `next` hands out one by one:
// the reply is written as they come, so it holds one document at a time
// however many the view has. A database error before the first row is a
// 500; after it, the connection is cut (the client sees a truncated reply).
using Next_Row = std::function<Backupd_DB::Next_Result(Backupd_DB::View_Cursor&, std::string&)>;

void stream_rows(httplib::Response& res, Next_Row next) {
  auto cursor = std::make_shared<Backupd_DB::View_Cursor>();
  auto first = std::make_shared<std::string>();
  Backupd_DB::Next_Result r = next(*cursor, *first);
  if (r == Backupd_DB::ERROR) return reply(res, 500, json::Object{{"message", "database error"}});
  if (r == Backupd_DB::END) return reply(res, 200, json::Object{{"rows", json::Array()}});
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json", [cursor, first, next](size_t, httplib::DataSink& sink) {
        if (!first->empty()) {
          std::string head = "{\"rows\":[" + *first;
          first->clear();
          first->shrink_to_fit();
          return sink.write(head.data(), head.size());
        }
        std::string document;
        switch (next(*cursor, document)) {
          case Backupd_DB::ROW:
            document.insert(0, 1, ',');
            return sink.write(document.data(), document.size());
          case Backupd_DB::END:
            if (!sink.write("]}", 2)) return false;
            sink.done();
            return true;
          default:
            return false;
        }
      });
}

// The request body as JSON; false after a 400 reply naming why not.
bool json_body(const httplib::Request& req, httplib::Response& res, json::Value& out) {
  std::string why;
  if (json::load(req.body, out, why)) return true;
  reply(res, 400, json::Object{{"message", "the body is not JSON: " + why}});
  return false;
}

// Answers a mark's outcome: 200 with `body`, 404 for an unknown set, 409
// for a refused change, 400, 500.
void reply_mark(httplib::Response& res, Backupd_DB::Mark_Result r, const std::string& error,
                const json::Value& body) {
  switch (r) {
    case Backupd_DB::MARK_DONE:
      return reply(res, 200, body);
    case Backupd_DB::MARK_UNKNOWN:
      return reply(res, 404, json::Object{{"message", error}});
    case Backupd_DB::MARK_REFUSED:
      return reply(res, 409, json::Object{{"message", error}});
    case Backupd_DB::MARK_BAD_INPUT:
      return reply(res, 400, json::Object{{"message", error}});
    default:
      return reply(res, 500, json::Object{{"message", "database error"}});
  }
}

HTTP_Server::Limits limits() {
  HTTP_Server::Limits l;
  l.max_body_bytes = Backupd_Server::MAX_BODY_BYTES;
  return l;
}

}  // namespace

Backupd_Server::Backupd_Server(Backupd_DB& db, const std::vector<secure_string>& keys,
                               const std::string& tls_cert_file, const std::string& tls_key_file)
    : db_(db) {
  for (const secure_string& key : keys) {
    if (!key.empty()) key_digests_.push_back(digest(key.str()));
  }
  if (!tls_cert_file.empty() || !tls_key_file.empty()) {
    server_.reset(new HTTP_Server(tls_cert_file, tls_key_file, limits()));
  } else {
    server_.reset(new HTTP_Server(limits()));
  }
  routes_i();
}

Backupd_Server::~Backupd_Server() { stop(); }

bool Backupd_Server::authorized_i(const httplib::Request& req) const {
  if (!req.has_header(ACCESS_KEY_HEADER) || key_digests_.empty()) return false;
  std::string presented = digest(req.get_header_value(ACCESS_KEY_HEADER));
  bool match = false;
  for (const std::string& d : key_digests_) {
    match |= CRYPTO_memcmp(d.data(), presented.data(), d.size()) == 0;
  }
  return match;
}

bool Backupd_Server::bind(int port) {
  if (!server_->is_valid()) {
    ACE_ERROR((LM_ERROR, "Failed to set up the backupd server (TLS certificate or key).\n"));
    return false;
  }
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) return true;
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
    return true;
  }
  port_ = 0;
  ACE_ERROR((LM_ERROR, "Failed to listen on 127.0.0.1:%d.\n", port));
  return false;
}

bool Backupd_Server::run() { return server_->listen_after_bind(); }

bool Backupd_Server::start() {
  if (port_ == 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Backupd_Server::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void Backupd_Server::routes_i() {
  httplib::Server& s = *server_;
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (authorized_i(req)) return httplib::Server::HandlerResponse::Unhandled;
    ACE_DEBUG((LM_WARNING, "Refused %s %s from %s: missing or wrong access key.\n",
               log_text(req.method).c_str(), log_text(req.path).c_str(), log_text(req.remote_addr).c_str()));
    res.status = 401;
    return httplib::Server::HandlerResponse::Handled;
  });

  s.Get("/d2/r/cloudos/host", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"uuid"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.uca_entries(p[0], rows), rows);
  });

  s.Get("/d2/r/cloudos/storage", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"host_uuid"}, p)) return;
    std::string server_id = req.has_param("uuid") ? req.get_param_value("uuid") : "";
    bool with_password = req.get_param_value("with_password") == "true";
    json::Value rows;
    reply_rows(res, db_.storages(server_id, p[0], with_password, rows), rows);
  });

  s.Get("/d2/r/pool", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"uuid"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.pools(p[0], rows), rows);
  });

  s.Post("/d2/r/catalog/cloudos", [this](const httplib::Request& req, httplib::Response& res) {
    json::Value set;
    if (!json_body(req, res, set)) return;
    std::string error;
    switch (db_.commit_set(set, error)) {
      case Backupd_DB::COMMITTED:
        return reply(res, 201, json::Object{{"set_uuid", set["set_uuid"]}});
      case Backupd_DB::REPEATED:
        return reply(res, 200, json::Object{{"set_uuid", set["set_uuid"]}, {"repeated", true}});
      case Backupd_DB::INVALID:
        return reply(res, 400, json::Object{{"message", error}});
      case Backupd_DB::DUPLICATE:
        return reply(res, 409, json::Object{{"message", error}});
      case Backupd_DB::TOO_LARGE:
        return reply(res, 413, json::Object{{"message", error}});
      default:
        return reply(res, 500, json::Object{{"message", error}});
    }
  });

  s.Get("/d2/r/catalog/cloudos/catalogs", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"resource_uuid", "host_id", "vm_id"}, p)) return;
    std::size_t limit = 0;
    if (req.has_param("limit")) {
      const std::string text = req.get_param_value("limit");
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return reply(res, 400, json::Object{{"message", "query parameter 'limit' must be a count"}});
      }
      limit = std::stoul(text);
    }
    stream_rows(res, [this, p, limit](Backupd_DB::View_Cursor& cursor, std::string& document) {
      return db_.next_catalog(p[0], p[1], p[2], limit, cursor, document);
    });
  });

  s.Get("/d2/r/catalog/cloudos/restore", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"resource_uuid", "host_id", "vm_id", "set_uuid"}, p)) return;
    stream_rows(res, [this, p](Backupd_DB::View_Cursor& cursor, std::string& document) {
      return db_.next_in_chain(p[0], p[1], p[2], p[3], cursor, document);
    });
  });

  s.Post("/d2/r/catalog/cloudos/verify", [this](const httplib::Request& req, httplib::Response& res) {
    json::Value result;
    if (!json_body(req, res, result)) return;
    std::string error;
    Backupd_DB::Mark_Result r = db_.record_verify(result, error);
    reply_mark(res, r, error, r == Backupd_DB::MARK_DONE ? json::Value(json::Object{{"set_uuid", result["set_uuid"]}})
                                                    : json::Value());
  });

  // {"set_uuid": S, "state": "deleting"} or {"set_uuid": S, "protected": bool}.
  s.Post("/d2/r/catalog/cloudos/mark", [this](const httplib::Request& req, httplib::Response& res) {
    json::Value body;
    if (!json_body(req, res, body)) return;
    std::string set_uuid, error;
    if (!body.is_object() || !body.contains("set_uuid") || !body["set_uuid"].is_string() ||
        (set_uuid = body["set_uuid"].get<std::string>()).empty()) {
      return reply(res, 400, json::Object{{"message", "the body must name a \"set_uuid\""}});
    }
    Backupd_DB::Mark_Result r;
    if (body.contains("state") && body["state"] == "deleting") {
      r = db_.mark_deleting(set_uuid, error);
    } else if (body.contains("protected") && body["protected"].is_boolean()) {
      r = db_.mark_protected(set_uuid, body["protected"].get<bool>(), error);
    } else {
      return reply(res, 400, json::Object{{"message", "the body must hold \"state\": \"deleting\" or \"protected\": true|false"}});
    }
    reply_mark(res, r, error, json::Object{{"set_uuid", set_uuid}});
  });

  s.Delete("/d2/r/catalog/cloudos", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"set_uuid"}, p)) return;
    std::string error;
    Backupd_DB::Mark_Result r = db_.remove_set(p[0], error);
    // Removing a row that is gone already is done: a retried removal.
    if (r == Backupd_DB::MARK_UNKNOWN) return reply(res, 200, json::Object{{"set_uuid", p[0]}, {"removed", false}});
    reply_mark(res, r, error, json::Object{{"set_uuid", p[0]}, {"removed", true}});
  });

  s.Get("/d2/r/catalog/cloudos/vms", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"resource_uuid"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.vms_of(p[0], rows), rows);
  });

  s.Get("/d2/r/catalog/cloudos/policy", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"resource_uuid"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.policy(p[0], rows), rows);
  });

  s.Put("/d2/r/catalog/cloudos/policy", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"resource_uuid"}, p)) return;
    json::Value policy;
    if (!json_body(req, res, policy)) return;
    if (!policy.is_object()) return reply(res, 400, json::Object{{"message", "the body is not a JSON object"}});
    std::string error;
    if (!db_.put_policy(p[0], policy.get_ref<const json::Object&>(), error)) {
      return reply(res, 500, json::Object{{"message", "database error"}});
    }
    reply(res, 200, json::Object{{"resource_uuid", p[0]}, {"policy", policy}});
  });

  s.Post("/d2/r/job/alerts", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"job_id"}, p)) return;
    json::Value alert;
    if (!json_body(req, res, alert)) return;
    if (!alert.is_object()) {
      return reply(res, 400, json::Object{{"message", "the body is not a JSON object"}});
    }
    std::int64_t id = 0;
    switch (db_.add_alert(p[0], alert.get_ref<const json::Object&>(), id)) {
      case Backupd_DB::ALERT_ADDED:
        return reply(res, 201, json::Object{{"alert_id", id}});
      case Backupd_DB::ALERT_REPEATED:
        return reply(res, 200, json::Object{{"alert_id", id}, {"repeated", true}});
      default:
        return reply(res, 500, json::Object{{"message", "database error"}});
    }
  });

  s.Get("/d2/r/job/alerts", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"job_id"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.alerts(p[0], rows), rows);
  });
}
