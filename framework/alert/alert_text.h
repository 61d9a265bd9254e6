// The words of a job alert, as the command line (cloudos-job) and the web
// console show it. One table holds the texts of the CloudOS family (flags
// 0x32F), indexed by the alert's code; "%1", "%2", ... stand for the
// alert's params in order. Alerts of another family, or of a code the table
// does not know, read "Alert <code>: <params>." so nothing is hidden.
#ifndef FRAMEWORK_ALERT_ALERT_TEXT_H
#define FRAMEWORK_ALERT_ALERT_TEXT_H

#include <cstdint>
#include <string>

#include "framework/json/json.h"

namespace alert_text {

// The family of the CloudOS alerts (Error_ID::flags()).
const std::uint64_t CLOUDOS_FLAGS = 0x32F;

// "INFO", "WARNING" or "ERROR" for the levels 3, 5 and 7; else "LEVEL <n>".
std::string level_name(std::uint64_t level);

// The message of an alert object ("level", "code", "flags", "params"); a
// member missing or of another type reads as absent.
std::string message(const json::Value& alert);

}  // namespace alert_text

#endif
