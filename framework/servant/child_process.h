// One child process with its standard streams connected to the parent:
// spawned with posix_spawn (no shell unless the program is one), its
// environment the parent's with overrides, every other descriptor closed,
// signal mask and the usual dispositions reset. The parent feeds stdin,
// reads stdout and stderr line by line, and reaps the child. A watch
// callback bounds the wait: it may signal the child or give up on it.
//
// One object is used by one thread. Writing to a child that has gone does
// not raise SIGPIPE in the parent.
#ifndef FRAMEWORK_SERVANT_CHILD_PROCESS_H
#define FRAMEWORK_SERVANT_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class Child_Process {
 public:
  struct Options {
    std::string program;            // path of the executable
    std::vector<std::string> args;  // argv[1..]
    std::string argv0;              // argv[0]; the program when empty
    std::map<std::string, std::string> env;  // set over the parent's environment
    bool new_process_group = false;  // out of the terminal's Ctrl-C
    bool merge_stderr = false;       // stderr into the stdout pipe
  };

  using Line_Callback = std::function<void(const std::string& line)>;
  // Called about every WATCH_INTERVAL while communicate() waits for the
  // child; false stops the wait (see communicate()).
  using Watch_Callback = std::function<bool()>;

  static const int WATCH_INTERVAL_MS = 200;

  Child_Process() = default;
  Child_Process(const Child_Process&) = delete;
  Child_Process& operator=(const Child_Process&) = delete;
  // Kills (SIGKILL) and reaps a child still running.
  ~Child_Process();

  // Starts the child. False (logged, errno set) when it cannot be spawned.
  bool spawn(const Options& options);

  // Writes `input` to the child's stdin and closes it, then reads stdout
  // and stderr until both end; each complete line (without its '\n', a
  // last unterminated line included) goes to its callback (null: dropped).
  // Then reaps the child. False (logged) on an I/O failure; the child is
  // reaped either way. When `watch` answers false the wait ends: the
  // pipes are closed, the child (and its group, see signal()) is killed
  // with SIGKILL and reaped, and the result is false.
  bool communicate(const std::string& input, const Line_Callback& on_stdout,
                   const Line_Callback& on_stderr, const Watch_Callback& watch = nullptr);

  // Sends `sig` to the child; to its whole process group when it was
  // spawned in a new one, so that the processes it started get it too.
  // False (errno set) when there is no child to signal.
  bool signal(int sig);

  // Reaps the child; its wait status (as waitpid gives it), -1 on error.
  int wait();

  pid_t pid() const { return pid_; }
  int status() const { return status_; }

  // "exit status N" or "signal N" for a wait status.
  static std::string describe(int status);
  // True when the status is a normal exit with 0.
  static bool succeeded(int status);

 private:
  void close_fds_i();

  pid_t pid_ = -1;
  bool own_group_ = false;
  int status_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

#endif
