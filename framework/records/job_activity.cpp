/*
 * Defines where activity records live, checks that the fields sit at the byte offsets every
 * sharing process relies on, and converts the uid between its 16 raw bytes and UUID text.
 */
#include "framework/records/job_activity.h"

#include <cstdio>
#include <cstring>

const char* const Job_Activity_Path_Conf::prefix = "/var/opt/lumetra/quorvel3/$COMPONENT/act/job";
const char* const Job_Activity_Path_Conf::basename = "activity";

// The job process and its servants find each field by these offsets, so the layout must not shift.
static_assert(offsetof(Job_Activity, uid) == 8 && offsetof(Job_Activity, last_run_time) == 24 &&
                  offsetof(Job_Activity, size) == 48 && offsetof(Job_Activity, pid) == 72,
              "activity record layout");

void Job_Activity::reset() {
  state = 0;
  last_outcome = 0;
  // uid is plain bytes, not an atomic, so memset clears it; the other fields are cleared by atomic
  // stores.
  std::memset(uid, 0, sizeof uid);
  last_run_time = 0;
  start_time = 0;
  end_time = 0;
  size = 0;
  set_size = 0;
  set_storage_size = 0;
  pid = 0;
}

std::string Job_Activity::uid_text() const {
  const unsigned char* b = uid;
  // 36 characters of text plus the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool uuid_text_to_bytes(const std::string& text, unsigned char bytes[16]) {
  if (text.size() != 36) return false;
  unsigned char out[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    // Dashes sit at offsets 8, 13, 18 and 23, and every other offset starts a hex pair, so text[i
    // + 1] stays inside the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[n++] = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) return false;
  // bytes is written only on success; a rejected text leaves it unchanged.
  std::memcpy(bytes, out, 16);
  return true;
}
