/*
 * A blocking JSON-over-HTTP(S) client built on one libcurl easy handle bound to a host and port.
 * reset() checks and stores the address, and each get() or post() goes through send(), which
 * clears the caller's response and reply before calling perform_i(). perform_i() resets the
 * handle's options while keeping its connections and cookies, builds the URL from base_url() and
 * the request target, and merges the client's stored header fields into the request's. It then
 * runs the transfer with callbacks that keep the final reply's header fields and cap the body at
 * max_reply_bytes_. A call returns true only for a 2xx status with a JSON body, though a JSON body
 * is handed back on other statuses too; the handle moves with the object, and a moved-from client
 * tests false.
 */
#include "framework/http/json_restful_client.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include <ace/Log_Msg.h>
#include <curl/curl.h>

namespace {

// curl_global_init runs once per process, however many clients are made and on whichever thread
// makes the first one.
void global_init_i() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A host name or address as it may stand in a URL authority: no user info,
// path, query, fragment, port separator outside IPv6 brackets or blanks.
bool valid_host(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes at or below space or at or above DEL fail, as do the listed delimiters: "a@b" and
    // "a/b" fail, while "::1" passes because ':' is allowed and base_url() adds the brackets.
    if (u <= 0x20 || u >= 0x7F || std::strchr("/?#@[]\\%", c) != nullptr) return false;
  }
  return true;
}

bool valid_target(const std::string& target) {
  // The target is appended right after the port, so it must start with '/' to keep it from
  // changing the authority; unlike hosts, bytes 0x80 and up pass.
  if (target.empty() || target[0] != '/') return false;
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '#') return false;
  }
  return true;
}

// The reply body as it arrives, up to `limit` bytes; past it the transfer
// is ended (curl reports a write error) and `over` tells why.
struct Body_Sink {
  std::string* body;
  std::size_t limit;
  bool over;
};

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  Body_Sink* sink = static_cast<Body_Sink*>(user);
  // body starts empty (send() clears it) and only grows while it fits, so its size never exceeds
  // limit; with limit 10, 6 bytes held and 5 arriving, 5 > 4 sets over and returning 0 ends the
  // transfer.
  if (size * n > sink->limit - sink->body->size()) {
    sink->over = true;
    return 0;
  }
  sink->body->append(data, size * n);
  return size * n;
}

// Collects the header fields of the final reply: a status line starts a new
// block (after 1xx replies or redirects).
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  HTTP_Headers* headers = static_cast<HTTP_Headers*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Each status line clears what was gathered, so after "HTTP/1.1 100 Continue" and then "HTTP/1.1
  // 200 OK" only the fields after the 200 remain; the blank line ending a block has no colon and
  // is skipped.
  if (line.compare(0, 5, "HTTP/") == 0) {
    headers->clear();
  } else {
    std::string::size_type colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      std::string value = line.substr(colon + 1);
      std::string::size_type start = value.find_first_not_of(" \t");
      // Only leading blanks are stripped from the value; trailing CR and LF were stripped from the
      // whole line above.
      value = start == std::string::npos ? std::string() : value.substr(start);
      headers->put(line.substr(0, colon), value, false);
    }
  }
  return size * n;
}

struct Upload {
  const std::string* text;
  size_t offset;
};

size_t read_cb(char* buffer, size_t size, size_t n, void* user) {
  Upload* up = static_cast<Upload*>(user);
  // Copies the next piece of the JSON text; once offset reaches its end the count is 0, which
  // tells curl the upload is complete.
  size_t left = up->text->size() - up->offset;
  size_t count = left < size * n ? left : size * n;
  std::memcpy(buffer, up->text->data() + up->offset, count);
  up->offset += count;
  return count;
}

// Owns the curl_slist and frees it on destruction, which comes after curl_easy_perform has used
// it; if an append fails, the list so far is kept and that line is dropped.
class Header_List {
 public:
  ~Header_List() { curl_slist_free_all(list_); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next != nullptr) list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

JSON_RESTful_Client::JSON_RESTful_Client(const std::string& host, int port, bool ssl,
                                         bool keep_alive)
    : JSON_RESTful_Client(keep_alive) {
  reset(host, port, ssl);
}

JSON_RESTful_Client::JSON_RESTful_Client(bool keep_alive) : keep_alive_(keep_alive) {
  global_init_i();
  curl_ = curl_easy_init();
  // Without a handle the client tests false for its whole life and every request fails before
  // touching curl.
  if (curl_ == nullptr) {
    ACE_ERROR((LM_ERROR, "Failed to create the HTTP client handle.\n"));
    return;
  }
  // An empty cookie file turns the cookie engine on without reading a file.
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIEFILE, "");
}

JSON_RESTful_Client::~JSON_RESTful_Client() { release_i(); }

void JSON_RESTful_Client::release_i() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
}

JSON_RESTful_Client::JSON_RESTful_Client(JSON_RESTful_Client&& other) noexcept {
  *this = std::move(other);
}

// The other client gives up its handle, so operator bool is false for it and its destructor frees
// nothing.
JSON_RESTful_Client& JSON_RESTful_Client::operator=(JSON_RESTful_Client&& other) noexcept {
  if (this == &other) return *this;
  release_i();
  curl_ = other.curl_;
  other.curl_ = nullptr;
  host_ = std::move(other.host_);
  port_ = other.port_;
  ssl_ = other.ssl_;
  keep_alive_ = other.keep_alive_;
  streaming_ = other.streaming_;
  warned_unverified_ = other.warned_unverified_;
  connect_timeout_ms_ = other.connect_timeout_ms_;
  request_timeout_ms_ = other.request_timeout_ms_;
  max_reply_bytes_ = other.max_reply_bytes_;
  ca_file_ = std::move(other.ca_file_);
  verify_ = other.verify_;
  headers_ = std::move(other.headers_);
  return *this;
}

bool JSON_RESTful_Client::reset(const std::string& host, int port, bool ssl) {
  // The address is cleared before checking, so a failed reset leaves the client unbound rather
  // than bound to its old server; ssl is stored either way.
  host_.clear();
  port_ = 0;
  ssl_ = ssl;
  if (!valid_host(host) || port < 1 || port > 65535) {
    ACE_ERROR((LM_ERROR, "Invalid HTTP server address '%s' port %d.\n", host.c_str(), port));
    return false;
  }
  host_ = host;
  port_ = port;
  return true;
}

JSON_RESTful_Client::operator bool() const { return curl_ != nullptr && !host_.empty(); }

std::string JSON_RESTful_Client::base_url() const {
  std::string url = ssl_ ? "https://" : "http://";
  if (host_.find(':') != std::string::npos) {
    url += "[" + host_ + "]";
  } else {
    url += host_;
  }
  return url + ":" + std::to_string(port_);
}

bool JSON_RESTful_Client::set_header(const std::string& name, const std::string& value) {
  if (!headers_.put(name, value, true)) {
    ACE_ERROR((LM_ERROR, "Invalid HTTP header field '%s'.\n", name.c_str()));
    return false;
  }
  return true;
}

bool JSON_RESTful_Client::remove_header(const std::string& name) { return headers_.remove(name); }

void JSON_RESTful_Client::clear_cookie() {
  if (curl_ != nullptr) curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIELIST, "ALL");
}

void JSON_RESTful_Client::set_timeouts(long connect_ms, long request_ms) {
  // Zero or negative restores a default: set_timeouts(0, 5000) uses the default connect timeout
  // and 5 seconds for the whole transfer.
  connect_timeout_ms_ = connect_ms > 0 ? connect_ms : DEFAULT_CONNECT_TIMEOUT_MS;
  request_timeout_ms_ = request_ms > 0 ? request_ms : DEFAULT_REQUEST_TIMEOUT_MS;
}

void JSON_RESTful_Client::set_max_reply_bytes(std::size_t bytes) {
  max_reply_bytes_ = bytes > 0 ? bytes : DEFAULT_MAX_REPLY_BYTES;
}

void JSON_RESTful_Client::set_tls(const std::string& ca_file, bool verify) {
  ca_file_ = ca_file;
  verify_ = verify;
  // Cleared so the next unverified request logs its warning again.
  warned_unverified_ = false;
}

bool JSON_RESTful_Client::get(const std::string& uri, json::Value* reply) {
  HTTP_Request request("GET", uri, false);
  return send(request, nullptr, nullptr, reply);
}

bool JSON_RESTful_Client::get(const HTTP_Request& request, json::Value* reply) {
  return send(request, nullptr, nullptr, reply);
}

bool JSON_RESTful_Client::get(const HTTP_Request& request, CGI_Response& response,
                              json::Value* reply) {
  return send(request, nullptr, &response, reply);
}

bool JSON_RESTful_Client::post(const HTTP_Request& request, const json::Value* body,
                               CGI_Response& response, json::Value* reply) {
  return send(request, body, &response, reply);
}

bool JSON_RESTful_Client::post(const HTTP_Request& request, const json::Value* body,
                               json::Value* reply) {
  return send(request, body, nullptr, reply);
}

bool JSON_RESTful_Client::send(const HTTP_Request& request, const json::Value* body,
                               CGI_Response* response, json::Value* reply) {
  CGI_Response scratch;
  // scratch still collects body and header fields when the caller wants none; clearing first keeps
  // a failed call from leaving an earlier reply in place.
  CGI_Response& out = response != nullptr ? *response : scratch;
  out.clear();
  if (reply != nullptr) *reply = json::Value();
  return perform_i(request, body, out, reply);
}

bool JSON_RESTful_Client::perform_i(const HTTP_Request& request, const json::Value* body,
                                    CGI_Response& response, json::Value* reply) {
  const std::string& method = request.method();
  // Log lines show only the path, so query strings are not logged.
  const std::string path = request.uri().substr(0, request.uri().find('?'));
  const std::string shown = base_url() + path;
  if (!*this) {
    ACE_ERROR((LM_ERROR, "HTTP %s %s failed: the client is not bound to a server.\n",
               method.c_str(), path.c_str()));
    return false;
  }
  const std::string target = request.target();
  if (method.empty() || !HTTP_Headers::valid_name(method) || !valid_target(target)) {
    ACE_ERROR((LM_ERROR, "HTTP %s %s failed: invalid request line.\n", method.c_str(),
               shown.c_str()));
    return false;
  }

  CURL* curl = static_cast<CURL*>(curl_);
  // The reset wipes every option, including the cookie engine, which is why it is turned back on
  // and all options are set again for each request.
  curl_easy_reset(curl);  // keeps connections and cookies
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  const std::string url = base_url() + target;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // error is a local array, so the handle's pointer to it is removed after the transfer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request_timeout_ms_);
  // Without keep-alive, each connection is closed once its transfer ends.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, keep_alive_ ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  Body_Sink sink{&response.body_buffer(), max_reply_bytes_, false};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Lets curl refuse a reply whose declared length is too large before reading it; write_cb covers
  // bodies of unknown length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_bytes_));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers());
  if (ssl_) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify_ ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify_ ? 2L : 0L);
    if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    if (!verify_ && !warned_unverified_) {
      ACE_DEBUG((LM_WARNING, "TLS certificate verification is off for %s.\n", base_url().c_str()));
      warned_unverified_ = true;
    }
  }

  // text and upload must outlive curl_easy_perform, since CURLOPT_POSTFIELDS and read_cb both read
  // from text without copying it.
  std::string text;
  Upload upload{&text, 0};
  HTTP_Headers fields = request.headers();
  fields.merge(headers_, false);
  if (body != nullptr) {
    text = json::dump(*body);
    fields.put("Content-Type", "application/json", false);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Streaming sends the body in chunks through read_cb instead of with a fixed Content-Length.
    if (streaming_) {
      fields.put("Transfer-Encoding", "chunked", true);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_cb);
      curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    }
    // Keeps POST's body handling but sends the caller's method name, for example PUT.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // A POST without a body still sends an empty one of size 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else if (method == "HEAD") {
    // NOBODY makes curl send HEAD and not wait for a reply body.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  fields.put("Accept", "application/json", false);
  fields.put("Expect", "", false);  // no 100-continue round trip

  Header_List list;
  for (const HTTP_Headers::Field& f : fields) {
    // "Name;" sends a field with an empty value; "Name:" would drop it.
    if (f.second.empty()) {
      // Expect is the one exception: "Expect:" removes the field curl would add itself.
      list.add(f.first == "Expect" ? f.first + ":" : f.first + ";");
    } else {
      list.add(f.first + ": " + f.second);
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // status is that of the last reply received, and 0 when none came.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  response.set_status(static_cast<int>(status));
  // Checked before rc, because the aborted write in write_cb surfaces as a curl error; the status
  // is kept for the caller.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    // A reply did arrive, but what it holds is not kept.
    response.body_buffer().clear();
    response.body_buffer().shrink_to_fit();
    ACE_ERROR((LM_ERROR, "HTTP %s %s failed: the reply body exceeds %B bytes (status %d).\n",
               method.c_str(), shown.c_str(), max_reply_bytes_, static_cast<int>(status)));
    return false;
  }
  if (rc != CURLE_OK) {
    // After a transport failure, no status from a partial reply is left for the caller to rely on.
    response.set_status(0);
    ACE_ERROR((LM_ERROR, "HTTP %s %s failed: %s%s%s.\n", method.c_str(), shown.c_str(),
               curl_easy_strerror(rc), error[0] != '\0' ? ": " : "", error));
    return false;
  }

  json::Value parsed;
  // The body is parsed before the status check, so a 404 carrying a JSON error object still fills
  // reply while the call returns false.
  bool is_json = json::load(response.body(), parsed);
  if (is_json && reply != nullptr) *reply = std::move(parsed);
  if (status < 200 || status > 299) {
    ACE_ERROR((LM_ERROR, "HTTP %s %s failed: status %d.\n", method.c_str(), shown.c_str(),
               static_cast<int>(status)));
    return false;
  }
  if (!is_json) {
    ACE_ERROR((LM_ERROR, "HTTP %s %s failed: the reply body is not JSON (status %d, %Q bytes).\n",
               method.c_str(), shown.c_str(), static_cast<int>(status),
               static_cast<ACE_UINT64>(response.body().size())));
    return false;
  }
  return true;
}
