// The reply of a OneStor login. A login is accepted when both `message` and
// `errorcode` are empty.
#ifndef CLOUDOS_ONESTOR_DTO_LOGIN_RESULT_H
#define CLOUDOS_ONESTOR_DTO_LOGIN_RESULT_H

#include <string>

#include "framework/json/json.h"

namespace cloudos {

struct Login_Result {
  bool password_expired_warn = false;
  std::string user_type;
  std::string message;
  std::string errorcode;

  // Reads "user_type", "message", "errorcode" and "password_expired_warn"
  // when present; absent members keep their values. False (logged) when
  // the value is not an object.
  bool load(const json::Value& value);
};

}  // namespace cloudos

#endif
