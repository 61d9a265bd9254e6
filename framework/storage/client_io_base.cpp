/*
 * Converts Options to and from JSON and picks the rate limit in force at a given local time. load
 * builds a fresh Options and assigns it only when every member parsed, so a bad member leaves the
 * current options untouched. parse_minute and format_minute translate the "HH:MM" window bounds of
 * each rate-control entry to minutes of the day and back, and in_window tests one minute against
 * one entry.
 */
#include "framework/storage/client_io_base.h"

#include <cstdio>
#include <stdexcept>

#include <ace/Log_Msg.h>

namespace {

// "HH:MM" (00:00 to 24:00) to minutes of the day.
int parse_minute(const std::string& text) {
  // Starting at -1 makes a field that sscanf did not fill fail the range test, and the %c catches
  // trailing text, so "10:30x" gives 3 conversions and is refused; "24:00" (1440) is allowed only
  // as an end of day.
  int h = -1, m = -1;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d:%d%c", &h, &m, &tail) != 2 || h < 0 || m < 0 || m > 59 ||
      h > 24 || (h == 24 && m != 0)) {
    throw std::invalid_argument("invalid time of day '" + text + "', expected HH:MM");
  }
  return h * 60 + m;
}

std::string format_minute(int minute) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
  return text;
}

bool in_window(const Client_IO_Base::Rate_Control& rc, int minute) {
  // A window with from <= to holds [from, to), e.g. 08:00-18:00 holds minutes 480 to 1079;
  // otherwise it wraps midnight, e.g. 22:00-06:00 holds minutes from 1320 on and below 360. Equal
  // bounds hold no minute.
  if (rc.from_minute <= rc.to_minute) return minute >= rc.from_minute && minute < rc.to_minute;
  return minute >= rc.from_minute || minute < rc.to_minute;
}

}  // namespace

bool Client_IO_Base::Options::load(const json::Object& obj) {
  try {
    Options o;
    json::Object compression;
    if (obj.count("compression")) json::extract(obj, "compression", compression);
    // The default method's name seeds `method`, so an absent "method" maps back to COMPR_NONE.
    std::string method = compression_value_to_name(o.compression_method);
    if (compression.count("method")) json::extract(compression, "method", method);
    if (!compression_name_to_value(method, o.compression_method)) {
      throw std::invalid_argument("unknown compression method '" + method + "'");
    }
    if (compression.count("level")) json::extract(compression, "level", o.compression_level);

    json::Array rates;
    if (obj.count("rate_control")) json::extract(obj, "rate_control", rates);
    for (const json::Value& v : rates) {
      const json::Object& entry = json::as_object(v);
      Rate_Control rc;
      json::extract(entry, "max_bytes_per_second", rc.max_bytes_per_second);
      // Without bounds an entry covers the whole day, minute 0 to 1440.
      std::string from = "00:00", to = "24:00";
      if (entry.count("from")) json::extract(entry, "from", from);
      if (entry.count("to")) json::extract(entry, "to", to);
      rc.from_minute = parse_minute(from);
      rc.to_minute = parse_minute(to);
      o.rate_controls.push_back(rc);
    }
    if (obj.count("max_seconds_retry")) json::extract(obj, "max_seconds_retry", o.max_seconds_retry);
    if (obj.count("resumption_buffer_size"))
      json::extract(obj, "resumption_buffer_size", o.resumption_buffer_size);
    if (obj.count("d2t_access_mode")) json::extract(obj, "d2t_access_mode", o.d2t_access_mode);
    if (obj.count("extra")) json::extract(obj, "extra", o.extra);
    *this = std::move(o);
    return true;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, "Failed to load client I/O options: %s\n", e.what()));
    return false;
  }
}

json::Object Client_IO_Base::Options::dump() const {
  json::Array rates;
  for (const Rate_Control& rc : rate_controls) {
    rates.push_back(json::Object{{"max_bytes_per_second", rc.max_bytes_per_second},
                                 {"from", format_minute(rc.from_minute)},
                                 {"to", format_minute(rc.to_minute)}});
  }
  return json::Object{
      {"compression",
       json::Object{{"method", compression_value_to_name(compression_method)},
                    {"level", compression_level}}},
      {"rate_control", rates},
      {"max_seconds_retry", max_seconds_retry},
      {"resumption_buffer_size", resumption_buffer_size},
      {"d2t_access_mode", d2t_access_mode},
      {"extra", extra},
  };
}

std::uint64_t Client_IO_Base::Options::max_bytes_per_second(std::time_t now) const {
  struct tm local;
  localtime_r(&now, &local);
  int minute = local.tm_hour * 60 + local.tm_min;
  std::uint64_t limit = 0;
  for (const Rate_Control& rc : rate_controls) {
    // Entries with a 0 limit are skipped, and the smallest limit among matching entries wins: with
    // 1000 all day and 500 from 22:00 to 06:00, 23:00 gives 500 and noon gives 1000.
    if (rc.max_bytes_per_second == 0 || !in_window(rc, minute)) continue;
    if (limit == 0 || rc.max_bytes_per_second < limit) limit = rc.max_bytes_per_second;
  }
  return limit;
}

bool Client_IO_Base::Options::operator==(const Options& o) const {
  return compression_method == o.compression_method && compression_level == o.compression_level &&
         rate_controls == o.rate_controls && max_seconds_retry == o.max_seconds_retry &&
         resumption_buffer_size == o.resumption_buffer_size &&
         d2t_access_mode == o.d2t_access_mode && extra == o.extra;
}

const char* const Client_IO_Base::POOL_ROOT_OPTION = "pool_root_url";
