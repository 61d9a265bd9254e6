/*
 * Places the system's absolute paths under the configured root and builds directory and file paths
 * from them, creating directories on request. The constructor maps the prefix, appends the
 * plain-name id and basename, and calls make_dirs when asked. map reads root_dir from
 * Agent_Config::current() on each call.
 */
#include "framework/agent/path_conf.h"

#include <sys/stat.h>

#include <cerrno>

#include <ace/Log_Msg.h>

#include "framework/agent/agent_config.h"
#include "framework/util/plain_name.h"

const char* const Path_Conf::COMPONENT = "cloudos";

namespace {

// A prefix test on whole path components: "/opt" and "/opt/x" are under "/opt", "/optional" is
// not.
bool under(const std::string& path, const std::string& top) {
  return path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

}  // namespace

Path_Conf::Path_Conf(const std::string& prefix, const std::string& id, bool create,
                     const std::string& basename, mode_t mode) {
  if ((!id.empty() && !is_plain_name(id)) || (!basename.empty() && !is_plain_name(basename))) {
    ACE_ERROR((LM_ERROR, "Refused path: '%s' and '%s' must be plain names.\n", id.c_str(),
               basename.c_str()));
    return;
  }
  // For example, prefix "/var/opt/$COMPONENT/", id "j1", basename "def.json" and root "/tmp/lab"
  // give dir "/tmp/lab/var/opt/cloudos/j1" and path "/tmp/lab/var/opt/cloudos/j1/def.json".
  std::string dir = map(prefix);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!id.empty()) dir += "/" + id;
  if (create && !make_dirs(dir, mode)) return;
  dir_ = dir;
  path_ = basename.empty() ? dir : dir + "/" + basename;
  valid_ = true;
}

std::string Path_Conf::map(const std::string& system_path) {
  std::string path = system_path;
  static const std::string var = "$COMPONENT";
  for (std::string::size_type at = path.find(var); at != std::string::npos;
       at = path.find(var, at)) {
    path.replace(at, var.size(), COMPONENT);
    // Skips past the inserted text so the search resumes after it.
    at += std::char_traits<char>::length(COMPONENT);
  }
  if (!(under(path, "/var/opt") || under(path, "/etc/opt") || under(path, "/opt"))) return path;
  std::string root = Agent_Config::current()->root_dir;
  if (root.empty() || root == "/") return path;
  return root + path;
}

bool Path_Conf::make_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  // Each prefix ending before a '/' after the first character is made in turn: "/a/b/c" makes
  // "/a", then "/a/b", then "/a/b/c".
  for (std::string::size_type at = 1; at != std::string::npos;) {
    at = dir.find('/', at + 1);
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      ACE_ERROR((LM_ERROR, "Failed to create directory %s: %m\n", part.c_str()));
      return false;
    }
  }
  struct stat st;
  // EEXIST is accepted above even for a plain file, so the final path must be checked to be a
  // directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ACE_ERROR((LM_ERROR, "Failed to create directory %s: not a directory.\n", dir.c_str()));
    return false;
  }
  return true;
}
