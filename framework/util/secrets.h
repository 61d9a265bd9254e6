// Secrets in logs, output and memory: the one way to show a value that may
// hold one, and the one way to wipe one that sits in a JSON value.
//
// A secret member is an object member whose name says it holds a password,
// key, keyring, token or secret ("password", "PwdHash", "key",
// "access_key", "keyring", ...; case, '_' and '-' do not matter). Its value
// is shown as SECRET_MASK, whatever its type.
#ifndef FRAMEWORK_UTIL_SECRETS_H
#define FRAMEWORK_UTIL_SECRETS_H

#include <cstddef>
#include <string>

#include "framework/json/json.h"

// What a log line or an output shows in place of a secret.
extern const char* const SECRET_MASK;  // "******"

// Longest text log_json() gives by default.
const std::size_t LOG_JSON_MAX = 512;

// Whether object member `name` holds a secret.
bool is_secret_member(const std::string& name);

// `value` made fit to show: every secret member at any depth masked,
// containers deeper than a few dozen levels replaced by "...".
json::Value masked_json(const json::Value& value);

// Compact JSON text of masked_json(value) for a log line, cut to at most
// `max` bytes (at a character boundary) and ended with "..." when cut.
std::string log_json(const json::Value& value, std::size_t max = LOG_JSON_MAX);

// A Ceph keyring's text with the value of every "key = ..." line masked.
std::string mask_keyring(const std::string& text);

// Overwrites the bytes of `text` in place, then empties it.
void wipe_string(std::string& text);

// Overwrites the bytes of string member `name` of `object` in place, then
// empties it: for decrypted passwords held in a JSON value. Nothing
// happens when `object` is not an object or the member is not a string.
void wipe_member(json::Value& object, const std::string& name);

#endif
