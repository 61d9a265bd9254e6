/*
 * Runs one child program with its standard streams wired to the parent. spawn builds argv and the
 * environment, redirects the streams and starts the child. communicate feeds stdin without
 * blocking, polls stdout and stderr, hands complete lines to the callbacks, asks the watch between
 * polls and finally reaps the child. pid_ becomes -1 once the child is reaped, and status_ then
 * keeps the wait status.
 */
#include "framework/servant/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <ace/Log_Msg.h>

extern char** environ;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps the parent's entries whose names have no override, then adds the overrides: parent
// PATH=/bin plus override PATH=/x leaves only PATH=/x.
std::vector<std::string> make_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    std::string name = eq == nullptr ? std::string(*e) : std::string(*e, eq - *e);
    if (overrides.count(name) == 0) env.emplace_back(*e);
  }
  for (const auto& kv : overrides) env.push_back(kv.first + "=" + kv.second);
  return env;
}

// Null-terminated as argv and envp require; the strings must not change while the pointers are in
// use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Splits `buffer` into complete lines for `cb`; keeps the unterminated rest.
void emit_lines(std::string& buffer, const Child_Process::Line_Callback& cb, bool flush) {
  // A trailing partial line stays buffered unless flush is set at end of stream: for "a\nb"
  // without flush, cb gets "a" and "b" waits.
  std::string::size_type start = 0;
  for (std::string::size_type nl; (nl = buffer.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    if (cb) cb(buffer.substr(start, nl - start));
  }
  buffer.erase(0, start);
  if (flush && !buffer.empty()) {
    if (cb) cb(buffer);
    buffer.clear();
  }
}

}  // namespace

// Only the child itself is killed here, not its group, and it is then reaped.
Child_Process::~Child_Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  close_fds_i();
}

void Child_Process::close_fds_i() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool Child_Process::spawn(const Options& options) {
  // stdin is a socket so that writing to a child that has gone fails with
  // EPIPE (send with MSG_NOSIGNAL) instead of raising SIGPIPE.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
      ::pipe2(out, O_CLOEXEC) != 0 || (!options.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    int error = errno;
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    errno = error;
    ACE_ERROR((LM_ERROR, "Failed to create pipes for %s: %m\n", options.program.c_str()));
    return false;
  }
  ::shutdown(in[0], SHUT_WR);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.argv0.empty() ? options.program : options.argv0);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<std::string> env_strings = make_environment(options.env);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out[1] : err[1], 2);
  // Every other descriptor the child would inherit is closed in it, from 3 up.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with an empty signal mask and default handling for the listed signals,
  // whatever the parent has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its pid, which signal() reaches
  // with -pid.
  if (options.new_process_group) posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  ::close(in[0]);
  ::close(out[1]);
  // With the child-side ends closed in the parent, stdout reads hit end of file once every process
  // holding the write end has closed it.
  if (err[1] >= 0) ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    // posix_spawn returns its error instead of setting errno, so it is copied for %m.
    errno = rc;
    ACE_ERROR((LM_ERROR, "Failed to start %s: %m\n", options.program.c_str()));
    return false;
  }
  pid_ = pid;
  own_group_ = options.new_process_group;
  status_ = -1;
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  return true;
}

bool Child_Process::signal(int sig) {
  if (pid_ <= 0) {
    errno = ESRCH;
    return false;
  }
  return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

bool Child_Process::communicate(const std::string& input, const Line_Callback& on_stdout,
                                const Line_Callback& on_stderr, const Watch_Callback& watch) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration interval = std::chrono::milliseconds(WATCH_INTERVAL_MS);
  Clock::time_point next_watch = Clock::now() + interval;
  bool ok = true;
  bool given_up = false;
  std::string::size_type written = 0;
  // Empty input closes stdin at once, so the child sees end of file straight away.
  if (input.empty()) close_fd(stdin_fd_);
  std::string out_buffer, err_buffer;
  char chunk[8192];
  while (stdin_fd_ >= 0 || stdout_fd_ >= 0 || stderr_fd_ >= 0) {
    int timeout = -1;
    if (watch) {
      // Asked on time even while the child writes without pause.
      Clock::time_point now = Clock::now();
      if (now >= next_watch) {
        if (!watch()) {
          given_up = true;
          break;
        }
        next_watch = Clock::now() + interval;
        now = Clock::now();
      }
      // Poll wakes by the next watch time; with 199.6 ms left truncation gives 199, and the added
      // 1 keeps it from waking early. Without a watch it waits with no limit.
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_watch - now).count()) + 1;
    }
    struct pollfd fds[3];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (stdin_fd_ >= 0) { in_at = n; fds[n++] = {stdin_fd_, POLLOUT, 0}; }
    if (stdout_fd_ >= 0) { out_at = n; fds[n++] = {stdout_fd_, POLLIN, 0}; }
    if (stderr_fd_ >= 0) { err_at = n; fds[n++] = {stderr_fd_, POLLIN, 0}; }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ACE_ERROR((LM_ERROR, "Failed to wait for the output of process %d: %m\n", int(pid_)));
      ok = false;
      break;
    }
    if (ready == 0) continue;
    if (in_at >= 0 && fds[in_at].revents != 0) {
      // MSG_DONTWAIT keeps a full buffer from blocking; a partial send advances written and the
      // rest goes on the next POLLOUT.
      ssize_t k = ::send(stdin_fd_, input.data() + written, input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) written += static_cast<std::string::size_type>(k);
      // A child that stops reading early (or has died) ends the input.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close_fd(stdin_fd_);
      }
    }
    struct Stream {
      int at;
      int* fd;
      std::string* buffer;
      const Line_Callback* cb;
    } streams[] = {{out_at, &stdout_fd_, &out_buffer, &on_stdout},
                   {err_at, &stderr_fd_, &err_buffer, &on_stderr}};
    for (Stream& s : streams) {
      // A hang-up or error also sets revents; the read then returns 0 or fails, ending that
      // stream.
      if (s.at < 0 || fds[s.at].revents == 0) continue;
      ssize_t k = ::read(*s.fd, chunk, sizeof chunk);
      if (k > 0) {
        s.buffer->append(chunk, static_cast<size_t>(k));
        emit_lines(*s.buffer, *s.cb, false);
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        emit_lines(*s.buffer, *s.cb, true);
        close_fd(*s.fd);
      }
    }
  }
  if (given_up) {
    // Whatever the child wrote so far still counts.
    emit_lines(out_buffer, on_stdout, true);
    emit_lines(err_buffer, on_stderr, true);
    // signal() reaches the whole group when the child has one, so its descendants die too.
    ACE_ERROR((LM_WARNING, "Stopped waiting for process %d: killing it.\n", int(pid_)));
    signal(SIGKILL);
    ok = false;
  }
  close_fds_i();
  // A child that closed its output may still run: the watch goes on.
  while (watch && !given_up && pid_ > 0) {
    int status = 0;
    // Polled every 10 ms so the watch keeps its interval while a child that closed its output
    // still runs.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = status;
      break;
    }
    if (r < 0 && errno != EINTR) break;  // wait() below reports it
    if (r == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (Clock::now() < next_watch) continue;
      next_watch = Clock::now() + interval;
      if (!watch()) {
        ACE_ERROR((LM_WARNING, "Stopped waiting for process %d: killing it.\n", int(pid_)));
        signal(SIGKILL);
        ok = false;
        given_up = true;
      }
    }
  }
  // Reaps the child unless the loop already did; then the stored status comes back.
  if (wait() < 0) ok = false;
  return ok;
}

int Child_Process::wait() {
  // Never spawned or already reaped: the stored status, -1 when none.
  if (pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    ACE_ERROR((LM_ERROR, "Failed to wait for process %d: %m\n", int(pid_)));
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  status_ = status;
  return status;
}

std::string Child_Process::describe(int status) {
  if (status >= 0 && WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (status >= 0 && WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "unknown status";
}

bool Child_Process::succeeded(int status) {
  // -1, a death by signal or a nonzero exit all count as failure.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
