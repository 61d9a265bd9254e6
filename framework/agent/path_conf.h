// Where the system's files live. The system names its paths absolutely
// ("/var/opt/...", "/etc/opt/...", "/opt/..."); Path_Conf expands
// "$COMPONENT" and places such paths under the root directory of the agent
// configuration (default "/"), so tests and labs run unprivileged in a
// temporary directory.
#ifndef FRAMEWORK_AGENT_PATH_CONF_H
#define FRAMEWORK_AGENT_PATH_CONF_H

#include <sys/types.h>

#include <string>

class Path_Conf {
 public:
  // The value of "$COMPONENT".
  static const char* const COMPONENT;

  // The file `basename` in the directory `prefix`/`id` (no `id` level when
  // it is empty; the directory itself when `basename` is empty). `id` and
  // `basename` must be single path components: no '/', not "." nor "..".
  // With `create` the directory and its missing parents are made with `mode`.
  Path_Conf(const std::string& prefix, const std::string& id, bool create,
            const std::string& basename, mode_t mode = 0750);

  // False when a component was refused or the directory could not be made
  // (both logged); path() is then empty.
  bool valid() const { return valid_; }
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }
  const std::string& dir() const { return dir_; }
  operator const std::string&() const { return path_; }

  // `system_path` with "$COMPONENT" expanded, under the root directory when
  // it lies in /var/opt, /etc/opt or /opt; other paths only expanded.
  static std::string map(const std::string& system_path);

  // Makes `dir` and its missing parents with `mode`. False (logged) on error.
  static bool make_dirs(const std::string& dir, mode_t mode);

 private:
  bool valid_ = false;
  std::string dir_;
  std::string path_;
};

#endif
