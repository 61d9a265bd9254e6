/*
 * Turns SIGTERM and SIGINT into a flag that workers poll through termination_requested(); nothing
 * sets it until install_termination_as_cancel has run.
 */
#include "framework/servant/termination.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag must be safe in a signal handler");

void on_signal(int) { requested.store(true); }

}  // namespace

bool install_termination_as_cancel() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes interrupted system calls resume, so workers notice the request at their next
  // poll.
  action.sa_flags = SA_RESTART;
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &action, nullptr) != 0) return false;
    sigaddset(&unblock, sig);
  }
  return ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr) == 0;
}

bool termination_requested() { return requested.load(); }
