#include "framework/storage/s3_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <ace/Log_Msg.h>
#include <curl/curl.h>

#include "framework/storage/s3_xml.h"
#include "framework/util/strings.h"

namespace {

// Runs curl_global_init once per process; the constructor calls this before it creates its own
// handle.
void global_init_i() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The longest any one request may take, whatever its speed.
const long REQUEST_CAP_SECONDS = 30 * 60;
// Below this many bytes a second for `timeout_seconds`, a transfer ends.
const long LOW_SPEED_BYTES = 1024;
// Retry pauses start here and double up to LONGEST_PAUSE_MS: 250, 500, 1000, 2000, 4000, then 8000
// from there on.
const long FIRST_PAUSE_MS = 250;
const long LONGEST_PAUSE_MS = 8000;

// Each byte goes through unsigned char, so bytes above 0x7F never reach tolower as negative
// values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Where a reply's body goes: the caller's buffer for a 2xx data reply,
// otherwise a bounded string.
struct Sink {
  CURL* curl;
  S3_Client::Reply* reply;
  char* data;
  std::size_t capacity;
  bool over = false;
};

// The status is read on every chunk; it is already known because headers arrive before the body.
// Returning 0 makes curl abort with a write error, and `over` tells perform_i that a size limit
// caused it. sunk never exceeds capacity, so the subtraction cannot wrap: with capacity 1000, sunk
// 900 and a 200-byte chunk, 200 > 100 ends the transfer.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * n;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (sink->data != nullptr && status >= 200 && status < 300) {
    if (bytes > sink->capacity - sink->reply->sunk) {
      sink->over = true;
      return 0;
    }
    std::memcpy(sink->data + sink->reply->sunk, data, bytes);
    sink->reply->sunk += bytes;
    return bytes;
  }
  // Non-2xx replies, and replies with no caller buffer, go into body, which is held to
  // MAX_XML_BYTES the same way.
  if (bytes > S3_Client::MAX_XML_BYTES - sink->reply->body.size()) {
    sink->over = true;
    return 0;
  }
  sink->reply->body.append(data, bytes);
  return bytes;
}

// A new status line clears the map, so only the final response's headers remain. A repeated name
// keeps its last value, values are cut to 8192 characters, and once 200 names are held further
// lines are ignored.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    headers->clear();
    return size * n;
  }
  std::string::size_type colon = line.find(':');
  if (colon != std::string::npos && colon > 0 && headers->size() < 200) {
    std::string value = line.substr(colon + 1);
    std::string::size_type start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start);
    (*headers)[lower(line.substr(0, colon))] = value.substr(0, 8192);
  }
  return size * n;
}

struct Upload {
  const char* data;
  std::size_t size;
  std::size_t offset;
};

// Copies whatever still fits from offset; a return of 0 tells curl the body has ended. For
// example, size 10, offset 8 and a 4-byte buffer give 2.
size_t read_cb(char* buffer, size_t size, size_t n, void* user) {
  Upload* up = static_cast<Upload*>(user);
  std::size_t count = std::min(size * n, up->size - up->offset);
  std::memcpy(buffer, up->data + up->offset, count);
  up->offset += count;
  return count;
}

// Lets curl rewind the body when it must send it again; only absolute offsets within 0..size are
// accepted.
int seek_cb(void* user, curl_off_t offset, int origin) {
  Upload* up = static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > up->size) {
    return CURL_SEEKFUNC_FAIL;
  }
  up->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Owns the curl_slist and frees it on destruction, so the list outlives curl_easy_perform within
// perform_i. A failed append leaves the list as it was.
class Header_List {
 public:
  ~Header_List() { curl_slist_free_all(list_); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Rejects control bytes and DEL, which keeps CR and LF out of header lines; bytes from 0x80 up
// pass.
bool printable(const std::string& text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string S3_Client::Reply::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string S3_Client::Reply::code() const {
  std::string code;
  if (!s3_xml::text(body, "Code", code)) return std::string();
  return code;
}

// With no status, gives the failure text, or "no reply" when that is empty. Otherwise it gives,
// for example, "HTTP 503 SlowDown: message (failure)", each part present only when it was found.
std::string S3_Client::Reply::describe() const {
  if (status == 0) return failure.empty() ? std::string("no reply") : failure;
  std::string text = "HTTP " + std::to_string(status);
  std::string message;
  std::string error_code = code();
  if (!error_code.empty()) text += " " + log_text(error_code, 64);
  if (s3_xml::text(body, "Message", message) && !message.empty()) {
    text += ": " + log_text(message, 200);
  }
  if (!failure.empty()) text += " (" + failure + ")";
  return text;
}

// curl_ may stay null here; setup reports that as an error.
S3_Client::S3_Client() {
  global_init_i();
  curl_ = curl_easy_init();
}

S3_Client::~S3_Client() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::string S3_Client::shown(const std::string& bucket, const std::string& key) {
  return "s3://" + bucket + (key.empty() ? std::string() : "/" + log_text(key, 1024));
}

// For example, "a b/c" gives "a%20b/c" when keep_slash is true and "a%20b%2Fc" when it is false;
// hex digits are upper case.
std::string S3_Client::uri_encode(const std::string& text, bool keep_slash) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += HEX[u >> 4];
      out += HEX[u & 0xF];
    }
  }
  return out;
}

// settings_ is replaced only on success, so after a failed first setup the endpoint stays empty
// and perform_i refuses every request.
bool S3_Client::setup(const Settings& settings, std::string& error) {
  if (curl_ == nullptr) {
    error = "could not create an HTTP client handle";
    return false;
  }
  const std::string& e = settings.endpoint;
  std::string rest;
  if (e.compare(0, 7, "http://") == 0) {
    https_ = false;
    rest = e.substr(7);
  } else if (e.compare(0, 8, "https://") == 0) {
    https_ = true;
    rest = e.substr(8);
  } else {
    error = "the endpoint must be an http:// or https:// URL";
    return false;
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.size() > 255 || rest.find_first_of("/?#@\\ %") != std::string::npos ||
      !printable(rest)) {
    error = "the endpoint must be scheme://host[:port] without a path, user or query";
    return false;
  }
  if (settings.region.empty() || settings.region.size() > 64 ||
      !std::all_of(settings.region.begin(), settings.region.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
               c == '-';
      })) {
    error = "the region must be lower-case letters, digits and '-'";
    return false;
  }
  if (settings.access_key.empty() || settings.access_key.size() > 128 ||
      !printable(settings.access_key) || settings.access_key.find(':') != std::string::npos) {
    error = "the access key is empty or not printable";
    return false;
  }
  if (settings.secret_key.empty()) {
    error = "the secret key is empty";
    return false;
  }
  if (settings.timeout_seconds < 1 || settings.attempts < 1) {
    error = "the timeout and the attempts must be positive";
    return false;
  }
  settings_ = settings;
  settings_.endpoint = (https_ ? "https://" : "http://") + rest;
  return true;
}

// The deadline is counted from the first attempt. A reply counts as transient only when no status
// arrived or the status is 5xx. With attempts = 5, four pauses (250, 500, 1000, 2000 ms) fall
// between the five tries, and a pause that would reach give_up ends the loop early.
S3_Client::Reply S3_Client::call(const Request& request) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(settings_.retry_seconds);
  long pause = FIRST_PAUSE_MS;
  for (int attempt = 1;; ++attempt) {
    Reply reply = perform_i(request);
    reply.attempts = attempt;
    bool transient = reply.status == 0 || reply.status >= 500;
    if (!transient || !request.idempotent || attempt >= settings_.attempts ||
        Clock::now() + std::chrono::milliseconds(pause) >= give_up) {
      return reply;
    }
    ACE_DEBUG((LM_WARNING, "S3 %s %s: %s; trying again in %d ms (attempt %d of %d).\n",
               request.method.c_str(), shown(request.bucket, request.key).c_str(),
               reply.describe().c_str(), static_cast<int>(pause), attempt + 1, settings_.attempts));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause = std::min(pause * 2, LONGEST_PAUSE_MS);
  }
}

S3_Client::Reply S3_Client::perform_i(const Request& request) {
  Reply reply;
  if (curl_ == nullptr || settings_.endpoint.empty()) {
    reply.failure = "the S3 client is not set up";
    return reply;
  }
  CURL* curl = static_cast<CURL*>(curl_);
  // Resetting clears every option from the previous request, so each one below must be set again
  // on every call.
  curl_easy_reset(curl);  // keeps the connection

  // The signature covers the path and the query as sent: both encoded,
  // the query sorted by name with every name followed by '='.
  std::string url = settings_.endpoint + "/" + uri_encode(request.bucket, false);
  if (!request.key.empty()) url += "/" + uri_encode(request.key, true);
  // The pairs are sorted by name, then by value. Each name gets '=' even when its value is empty,
  // so "uploads" is sent as "uploads=".
  std::vector<std::pair<std::string, std::string>> query = request.query;
  std::sort(query.begin(), query.end());
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + uri_encode(query[i].first, false) + "=" +
           uri_encode(query[i].second, false);
  }

  // The error buffer lives on this stack frame, so it is detached after the transfer.
  char error[CURL_ERROR_SIZE] = {0};
  const std::string sigv4 = "aws:amz:" + settings_.region + ":s3";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.access_key.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.secret_key.c_str());
  // Three bounds: the connect timeout, an abort when fewer than LOW_SPEED_BYTES a second move for
  // timeout_seconds, and a cap on the whole request.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings_.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings_.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_CAP_SECONDS);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  Sink sink{curl, &reply, request.sink, request.sink_size};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // Verification is turned off only when `insecure` is set, and the warning is logged once per
  // client.
  if (https_) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, settings_.insecure ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, settings_.insecure ? 0L : 2L);
    if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
    if (settings_.insecure && !warned_insecure_) {
      ACE_DEBUG((LM_WARNING, "TLS certificate verification is off for %s (pool option \"insecure\").\n",
                 settings_.endpoint.c_str()));
      warned_insecure_ = true;
    }
  }

  Upload upload{request.body, request.body_size, 0};
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "PUT" || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seek_cb);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    if (method == "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Header_List list;
  // The payload is not hashed into the signature (Content-MD5 guards the
  // bodies that matter, and TLS the rest on https).
  list.add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  // No header is removed with "Name:": curl's signer would still list it.
  for (const auto& h : request.headers) {
    // A control byte in a name or value, or a colon in a name, fails the request before anything
    // is sent.
    if (!printable(h.first) || !printable(h.second) || h.first.find(':') != std::string::npos) {
      reply.failure = "invalid request header";
      return reply;
    }
    list.add(h.first + ": " + h.second);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(curl);
  // The status stays 0 when no response line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // The password option is cleared so the handle does not keep the secret key between requests.
  curl_easy_setopt(curl, CURLOPT_PASSWORD, "");
  // This check runs before the curl code because curl reports the write error as well. The status
  // is kept, so call does not repeat a 2xx reply that overflowed.
  if (sink.over) {
    reply.failure = reply.status >= 200 && reply.status < 300 && request.sink != nullptr
                        ? "the reply holds more than the " + std::to_string(request.sink_size) +
                              " bytes asked for"
                        : "the reply body exceeds " + std::to_string(MAX_XML_BYTES) + " bytes";
    reply.body.clear();
    return reply;
  }
  if (rc != CURLE_OK) {
    // Any other transfer failure sets status to 0 even if a status line arrived, so call treats it
    // as transient and an idempotent request is tried again.
    reply.status = 0;
    reply.failure = curl_easy_strerror(rc);
    if (error[0] != '\0') reply.failure += std::string(": ") + log_text(error, 300);
  }
  return reply;
}
