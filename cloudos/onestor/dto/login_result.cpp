/*
 * Fills a Login_Result from a login reply; every member is optional, and a reply that is not an
 * object is logged and reported as false instead of thrown.
 */
#include "cloudos/onestor/dto/login_result.h"

#include <ace/Log_Msg.h>

namespace cloudos {

bool Login_Result::load(const json::Value& value) {
  try {
    const json::Object& obj = json::as_object(value);
    json::extract(obj, "user_type", user_type, false);
    json::extract(obj, "message", message, false);
    json::extract(obj, "errorcode", errorcode, false);
    json::extract(obj, "password_expired_warn", password_expired_warn, false);
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load  from JSON: %s\n", e.what()));
    return false;
  }
}

}  // namespace cloudos
