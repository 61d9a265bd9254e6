/*
 * Builds a throwaway agent home for tests: a private directory from mkdtemp, an agent.json in it
 * whose root_dir lies inside and whose mode is 0600, installed through Agent_Config::init and set
 * as the servants' default program, module and config. The destructor walks the tree depth first
 * without following symbolic links, so files go before their directories. The other members are
 * thin path and file helpers below dir_.
 */
#include "servant/process_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/agent/agent_config.h"
#include "framework/servant/servant.h"

namespace {

// nftw stops its walk at the first non-zero return, so a failed remove leaves the rest in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

Process_Fixture::Process_Fixture(const std::string& module) {
  char tmpl[] = "/tmp/cloudos-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  config_ = write("agent.json",
                  json::dump(json::Object{{"host_uuid", "host-1"},
                                          {"agent_uuid", "agent-1"},
                                          {"access_key", "test-access-key"},
                                          {"private_key_file", "agent.key"},
                                          {"backupd", json::Object{{"host", "127.0.0.1"}, {"port", 9}}},
                                          {"root_dir", dir_ + "/root"}}));
  ::chmod(config_.c_str(), 0600);
  Agent_Config::init(config_);
  Servant::default_program(CLOUDOS_SERVANT_PATH);
  Servant::default_module(module);
  Servant::default_config(config_);
}

Process_Fixture::~Process_Fixture() {
  ::nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string Process_Fixture::make_dir(const std::string& name) const {
  std::string path = dir_ + "/" + name;
  ::mkdir(path.c_str(), 0700);
  return path;
}

std::string Process_Fixture::write(const std::string& name, const std::string& text) const {
  std::string path = dir_ + "/" + name;
  std::ofstream(path.c_str(), std::ios::binary) << text;
  return path;
}

bool Process_Fixture::exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void Process_Fixture::touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) ::close(fd);
}

std::string Process_Fixture::read(const std::string& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
