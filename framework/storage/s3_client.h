// Requests to one S3 service, path-style ("ENDPOINT/BUCKET/KEY"), signed
// with libcurl's own AWS Signature V4. One client owns one curl handle (its
// connection is kept between calls) and serves one thread at a time.
//
// Every request is bounded: a connect timeout, a low-speed limit (a
// transfer that moves less than a KiB a second for `timeout_seconds` ends)
// and a cap on the whole request; XML and error replies are kept up to
// MAX_XML_BYTES; a data reply goes into the caller's buffer and may not
// exceed it. A request marked idempotent is tried again with a doubling
// pause when no reply arrived or the service answered 5xx, at most
// `attempts` times and within `retry_seconds`; any other reply is final.
//
// The secret key is held in a secure_string and handed only to curl's
// signer; no message of this client holds it, nor a URL's query.
#ifndef FRAMEWORK_STORAGE_S3_CLIENT_H
#define FRAMEWORK_STORAGE_S3_CLIENT_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/util/secure_string.h"

class S3_Client {
 public:
  static constexpr std::size_t MAX_XML_BYTES = 1u << 20;

  struct Settings {
    std::string endpoint;  // "http://host[:port]" or "https://host[:port]"
    std::string region = "us-east-1";
    std::string access_key;
    secure_string secret_key;
    std::string ca_file;    // PEM bundle that replaces the system's, for https
    bool insecure = false;  // https without certificate checks (explicit opt-out)
    long timeout_seconds = 30;
    int attempts = 5;
    long retry_seconds = 120;
  };

  struct Request {
    std::string method;
    std::string bucket;
    std::string key;  // empty: the bucket itself
    // Sub-resources and parameters, unencoded; sent sorted and encoded as
    // the signature wants them.
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body = nullptr;
    std::size_t body_size = 0;
    // Where a 2xx reply's body goes (a ranged GET); at most sink_size bytes.
    char* sink = nullptr;
    std::size_t sink_size = 0;
    bool idempotent = true;
  };

  struct Reply {
    long status = 0;  // 0: no reply arrived
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;   // an XML or error reply
    std::size_t sunk = 0;  // bytes of a 2xx reply written to the sink
    std::string failure;   // why no usable reply arrived
    int attempts = 0;

    // A 2xx reply whose body arrived whole.
    bool ok() const { return status >= 200 && status < 300 && failure.empty(); }
    // A reply header field ("" when absent).
    std::string header(const std::string& name) const;
    // The error's <Code> ("" when the body has none).
    std::string code() const;
    // "HTTP 403 AccessDenied: forbidden by object lock", or the failure.
    std::string describe() const;
  };

  S3_Client();
  ~S3_Client();
  S3_Client(const S3_Client&) = delete;
  S3_Client& operator=(const S3_Client&) = delete;

  // Checks the settings (endpoint form, region, keys); false with `error`.
  bool setup(const Settings& settings, std::string& error);
  const Settings& settings() const { return settings_; }

  // One request, tried again as the class comment says.
  Reply call(const Request& request);

  // "s3://bucket/key" for messages.
  static std::string shown(const std::string& bucket, const std::string& key);
  // `text` encoded as a URI path (every byte but A-Z a-z 0-9 - _ . ~ and,
  // when `keep_slash`, '/', as %XX).
  static std::string uri_encode(const std::string& text, bool keep_slash);

 private:
  Reply perform_i(const Request& request);

  void* curl_ = nullptr;
  Settings settings_;
  bool https_ = false;
  bool warned_insecure_ = false;
};

#endif
