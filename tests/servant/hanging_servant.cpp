// A servant program that never answers: it reads its request line, writes
// its pid to $HANG_PID_FILE and waits for signals. $HANG_MODE chooses how
// it meets the scheduler's stop:
//   "term"         SIGTERM ends it (the default disposition)
//   "ignore_term"  SIGTERM is ignored, only SIGKILL ends it
//   "escape"       it starts a process outside its process group that
//                  keeps its stdout and stderr open (pid in
//                  $HANG_PID_FILE.escaped), then waits as "term"
//   "answer"       it answers (a response with id $HANG_ID), then waits
//                  as "term"
//   "garble"       it writes a line that is no answer, then waits as "term"
//   "cancel"       SIGTERM cancels its work (the servants' handler): it
//                  then answers {"code": 1, "canceled": true} and ends
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/servant/termination.h"

namespace {

void write_pid(const std::string& path, pid_t pid) {
  std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%d\n", static_cast<int>(pid));
  std::fclose(f);
  std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main() {
  char line[4096];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
  const char* mode_env = std::getenv("HANG_MODE");
  const char* pid_env = std::getenv("HANG_PID_FILE");
  std::string mode = mode_env != nullptr ? mode_env : "term";
  std::string pid_file = pid_env != nullptr ? pid_env : "";
  std::fprintf(stderr, "hanging servant: mode %s\n", mode.c_str());
  std::fflush(stderr);
  if (mode == "ignore_term") ::signal(SIGTERM, SIG_IGN);
  if (mode == "cancel") {
    if (!install_termination_as_cancel()) return 1;
    if (!pid_file.empty()) write_pid(pid_file, ::getpid());
    while (!termination_requested()) ::usleep(20 * 1000);
    const char* id = std::getenv("HANG_ID");
    std::printf("{\"jsonrpc\":\"2.0\",\"id\":\"%s\",\"result\":{\"code\":1,\"canceled\":true}}\n",
                id != nullptr ? id : "");
    std::fflush(stdout);
    return 0;
  }
  if (mode == "escape") {
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      for (;;) ::pause();
    }
    if (child > 0 && !pid_file.empty()) write_pid(pid_file + ".escaped", child);
  }
  if (mode == "answer") {
    const char* id = std::getenv("HANG_ID");
    std::printf("{\"jsonrpc\":\"2.0\",\"id\":\"%s\",\"result\":{\"code\":0}}\n", id != nullptr ? id : "");
    std::fflush(stdout);
  } else if (mode == "garble") {
    std::printf("this is no answer\n");
    std::fflush(stdout);
  }
  if (!pid_file.empty()) write_pid(pid_file, ::getpid());
  for (;;) ::pause();
}
