// The two sides of one HTTP exchange: CGI_Base holds what both carry (the
// header fields), HTTP_Request (http_request.h) what the client sends and
// CGI_Response what came back.
#ifndef FRAMEWORK_HTTP_CGI_H
#define FRAMEWORK_HTTP_CGI_H

#include <string>

#include "framework/http/http_headers.h"

class CGI_Base {
 public:
  virtual ~CGI_Base() = default;
  HTTP_Headers& headers() { return headers_; }
  const HTTP_Headers& headers() const { return headers_; }

 protected:
  HTTP_Headers headers_;
};

// The reply of one call: HTTP status (0 when no reply arrived), the reply's
// header fields and its body text. JSON_RESTful_Client resets it at the
// start of every call that is given one.
class CGI_Response : public CGI_Base {
 public:
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  void set_status(int status) { status_ = status; }
  std::string& body_buffer() { return body_; }
  void clear() {
    status_ = 0;
    body_.clear();
    headers_.clear();
  }

 private:
  int status_ = 0;
  std::string body_;
};

#endif
