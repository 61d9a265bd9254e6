#include "agent/backupd/backupd_server.h"

#include <chrono>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <ace/Log_Msg.h>

#include "framework/agent/access_key_header.h"

const char* const Backupd_Server::ACCESS_KEY_HEADER = http_header_name(HTTP_HEAD_X_ACCESS_KEY);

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

}  // namespace

Backupd_Server::Backupd_Server(Backupd_DB& db, const std::vector<secure_string>& keys,
                               const std::string& tls_cert_file, const std::string& tls_key_file)
    : db_(db) {
  for (const secure_string& key : keys) {
    if (!key.empty()) key_digests_.push_back(digest(key.str()));
  }
  if (!tls_cert_file.empty() || !tls_key_file.empty()) {
    server_.reset(new httplib::SSLServer(tls_cert_file.c_str(), tls_key_file.c_str()));
  } else {
    server_.reset(new httplib::Server());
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
  s.set_payload_max_length(64u << 20);
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (authorized_i(req)) return httplib::Server::HandlerResponse::Unhandled;
    ACE_DEBUG((LM_WARNING, "Refused %s %s from %s: missing or wrong access key.\n",
               req.method.c_str(), req.path.c_str(), req.remote_addr.c_str()));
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
    if (!json::load(req.body, set)) {
      return reply(res, 400, json::Object{{"message", "the body is not JSON"}});
    }
    std::string error;
    switch (db_.commit_set(set, error)) {
      case Backupd_DB::COMMITTED:
        return reply(res, 201, json::Object{{"set_uuid", set["set_uuid"]}});
      case Backupd_DB::INVALID:
        return reply(res, 400, json::Object{{"message", error}});
      case Backupd_DB::DUPLICATE:
        return reply(res, 409, json::Object{{"message", error}});
      default:
        return reply(res, 500, json::Object{{"message", error}});
    }
  });

  s.Get("/d2/r/catalog/cloudos/catalogs", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"resource_uuid", "host_id", "vm_id"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.view_catalogs(p[0], p[1], p[2], rows), rows);
  });

  s.Get("/d2/r/catalog/cloudos/restore", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"resource_uuid", "host_id", "vm_id", "set_uuid"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.view_restore(p[0], p[1], p[2], p[3], rows), rows);
  });

  s.Post("/d2/r/job/alerts", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"job_id"}, p)) return;
    json::Value alert;
    if (!json::load(req.body, alert) || !alert.is_object()) {
      return reply(res, 400, json::Object{{"message", "the body is not a JSON object"}});
    }
    std::int64_t id = 0;
    if (!db_.add_alert(p[0], alert.get_ref<const json::Object&>(), id)) {
      return reply(res, 500, json::Object{{"message", "database error"}});
    }
    reply(res, 201, json::Object{{"alert_id", id}});
  });

  s.Get("/d2/r/job/alerts", [this](const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> p;
    if (!params(req, res, {"job_id"}, p)) return;
    json::Value rows;
    reply_rows(res, db_.alerts(p[0], rows), rows);
  });
}
