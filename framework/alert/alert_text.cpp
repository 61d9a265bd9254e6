/*
 * Turns a job alert object into display text. message() reads the alert's members leniently
 * through number(), where an absent or mistyped member gets a default. A CloudOS alert with a
 * known code fills its template's %N marks from the params through param_text(). Any other alert
 * is listed as its code followed by its params.
 */
#include "framework/alert/alert_text.h"

namespace alert_text {

namespace {

// Indexed by code (Error_ID_Val's low bits); params in the raising
// method's order (cloudos/servant/alerter.h).
const char* const CLOUDOS_TEXTS[] = {
    nullptr,
    "Unknown storage type of storage %1.",
    "Unknown storage version of storage %1.",
    "Failed to query the catalog for %1.",
    "Failed to commit the backup set to the catalog.",
    "No VM to back up.",
    "No VM to restore.",
    "VM %1 is %2: a restore cannot run in that state.",
    "Created snapshot %2 of %1.",
    "Failed to create snapshot %2 of %1.",
    "Deleted snapshot %2 of %1.",
    "Failed to delete snapshot %2 of %1.",
    "Rolled back %1 to snapshot %2.",
    "Backed up VM %1 (%2).",
    "Restored VM %1 (%2).",
    "No base set to chain on for VM %1 (%2): the incremental backup ran as a full backup.",
    "A request to %1 failed.",
    "Failed to add an entry.",
    "VM %1 has disks on storage of several versions (%2).",
    "VM %1 (%2) has no disk to back up.",
    "The changed blocks of disk %1 of VM %2 (%3) are the whole disk.",
    "Disk %3 of VM %1 (%2) is on storage %4 of a type not supported.",
    "UCA describes disk %1 of VM %2 as %3, its image holds %4 bytes: the image's size was used.",
    "VM %1 is left powered off: %2.",
    "Rollback snapshot %2 of disk %1 is kept: %3.",
};
// The entry count includes the null slot at index 0, so the known codes run from 1 to 24.
const std::uint64_t CLOUDOS_TEXT_COUNT = sizeof CLOUDOS_TEXTS / sizeof CLOUDOS_TEXTS[0];

// Strings go in without JSON quotes; any other value shows as its JSON text, so 5 reads 5 and an
// object reads as its dump.
std::string param_text(const json::Value& param) {
  return param.is_string() ? param.get<std::string>() : param.dump();
}

std::uint64_t number(const json::Value& alert, const char* name, std::uint64_t absent) {
  // Only an unsigned integer counts: a negative number, a fraction or the string "7" gives
  // `absent`.
  if (!alert.is_object() || !alert.contains(name) || !alert[name].is_number_unsigned()) return absent;
  return alert[name].get<std::uint64_t>();
}

}  // namespace

std::string level_name(std::uint64_t level) {
  switch (level) {
    case 3: return "INFO";
    case 5: return "WARNING";
    case 7: return "ERROR";
    default: return "LEVEL " + std::to_string(level);
  }
}

std::string message(const json::Value& alert) {
  const std::uint64_t code = number(alert, "code", 0);
  // A missing "flags" counts as the CloudOS family, so an alert with just a code and params still
  // finds its template.
  const std::uint64_t flags = number(alert, "flags", CLOUDOS_FLAGS);
  json::Value params = json::Array();
  if (alert.is_object() && alert.contains("params") && alert["params"].is_array()) params = alert["params"];
  // For example, code 99 with params ["a","b"] gives "Alert 99: a, b.", and with no params "Alert
  // 99.".
  if (flags != CLOUDOS_FLAGS || code == 0 || code >= CLOUDOS_TEXT_COUNT) {
    std::string text = "Alert " + std::to_string(code);
    for (std::size_t i = 0; i < params.size(); ++i) text += (i == 0 ? ": " : ", ") + param_text(params[i]);
    return text + ".";
  }
  // One pass over the template: a param's own text is never read for marks.
  const std::string pattern = CLOUDOS_TEXTS[code];
  std::string text;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    std::size_t end = at + 1;
    while (pattern[at] == '%' && end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') ++end;
    if (end == at + 1) {
      text += pattern[at];
      continue;
    }
    // A mark's digits are read whole, so "%12" is param 12, not param 1 followed by "2".
    std::size_t n = std::stoul(pattern.substr(at + 1, end - at - 1));
    // A mark with no matching param stays literal, so "%3" with two params reads "%3". For
    // example, template 8 with ["vm1","s1"] gives "Created snapshot s1 of vm1.".
    text += n >= 1 && n <= params.size() ? param_text(params[n - 1]) : pattern.substr(at, end - at);
    // The loop's ++at then lands on the first character after the mark.
    at = end - 1;
  }
  return text;
}

}  // namespace alert_text
