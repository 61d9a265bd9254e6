/*
 * Registers the service's admin methods. Each method is a lambda wrapped in a Console_Method that
 * this object owns and hands to Websvc_Methods by pointer. Each lambda reads its parameters from
 * the raw request, then calls the accounts or audit store this object was built with.
 */
#include "agent/cloudos-websvc/admin_methods.h"

#include "agent/cloudos-websvc/console_method.h"

using namespace console_method;

Admin_Methods::~Admin_Methods() = default;

void Admin_Methods::install(Websvc_Methods& methods) {
  // The handler goes into handlers_ before its raw pointer goes to methods, so that pointer stays
  // valid for as long as this object lives.
  auto add = [&](const char* name, Call call) {
    handlers_.emplace_back(new Console_Method(name, std::move(call)));
    methods.add(name, handlers_.back().get());
  };
  add("cloudos.accounts.list", [this](const json::Value& raw) {
    // Called for what it checks of the request; its value is not used here.
    object_params(raw);
    return accounts_.list();
  });
  add("cloudos.accounts.add_user", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    return accounts_.add_user(string_param(params, "name"), string_param(params, "role"));
  });
  add("cloudos.accounts.set_role", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    return accounts_.set_role(string_param(params, "name"), string_param(params, "role"));
  });
  add("cloudos.accounts.remove_user", [this](const json::Value& raw) {
    return accounts_.remove_user(string_param(object_params(raw), "name"));
  });
  add("cloudos.accounts.add_token", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    std::string label;
    // "label" is optional: without it the token gets an empty label, and when given it must be a
    // string.
    if (params.contains("label")) {
      if (!params["label"].is_string()) refuse("'label' is expected as string.");
      label = params["label"].get<std::string>();
    }
    return accounts_.add_token(string_param(params, "name"), label);
  });
  add("cloudos.accounts.revoke_token", [this](const json::Value& raw) {
    return accounts_.revoke_token(string_param(object_params(raw), "id"));
  });
  add("cloudos.audit.list", [this](const json::Value& raw) {
    const json::Value& params = object_params(raw);
    // Without "offset" and "limit" the first 100 records come back. A given limit must lie within
    // 1..MAX_AUDIT_LIMIT (500), so a limit of 600 is refused, as is a negative offset or a
    // fractional one.
    long long offset = 0, limit = 100;
    if (params.contains("offset")) {
      if (!params["offset"].is_number_integer() || params["offset"].get<long long>() < 0) {
        refuse("'offset' must be a whole number from 0.");
      }
      offset = params["offset"].get<long long>();
    }
    if (params.contains("limit")) {
      if (!params["limit"].is_number_integer() || params["limit"].get<long long>() < 1 ||
          params["limit"].get<long long>() > MAX_AUDIT_LIMIT) {
        refuse("'limit' must be a whole number within 1.." + std::to_string(MAX_AUDIT_LIMIT) + ".");
      }
      limit = params["limit"].get<long long>();
    }
    return audit_.list(static_cast<std::size_t>(offset), static_cast<std::size_t>(limit));
  });
}
