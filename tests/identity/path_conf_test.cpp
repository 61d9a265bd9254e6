#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "framework/agent/agent_config.h"
#include "framework/agent/path_conf.h"
#include "identity/temp_dir.h"
#include "support/log_capture.h"

namespace {

struct Root_Guard {
  std::shared_ptr<const Agent_Config> saved = Agent_Config::current();
  explicit Root_Guard(const std::string& root) {
    Agent_Config c = *saved;
    c.root_dir = root;
    Agent_Config::install(c);
  }
  ~Root_Guard() { Agent_Config::install(*saved); }
};

TEST(Path_Conf, MapsSystemDirectoriesUnderTheRoot) {
  struct Row {
    std::string root, system_path, mapped;
  };
  const std::vector<Row> rows = {
      {"/srv/lab", "/var/opt/lumetra/quorvel3/$COMPONENT/act/cloudos",
       "/srv/lab/var/opt/lumetra/quorvel3/cloudos/act/cloudos"},
      {"/srv/lab", "/etc/opt/lumetra/quorvel3/$COMPONENT/servant",
       "/srv/lab/etc/opt/lumetra/quorvel3/cloudos/servant"},
      {"/srv/lab", "/opt/lumetra/quorvel3/cloudos/7.1/lib64", "/srv/lab/opt/lumetra/quorvel3/cloudos/7.1/lib64"},
      {"/srv/lab", "/opt", "/srv/lab/opt"},
      // only the three system trees move
      {"/srv/lab", "/optional/x", "/optional/x"},
      {"/srv/lab", "/var/lib/x", "/var/lib/x"},
      {"/srv/lab", "/tmp/$COMPONENT", "/tmp/cloudos"},
      {"/", "/var/opt/a/$COMPONENT/$COMPONENT", "/var/opt/a/cloudos/cloudos"},
  };
  for (const Row& row : rows) {
    Root_Guard guard(row.root);
    EXPECT_EQ(row.mapped, Path_Conf::map(row.system_path)) << row.system_path;
  }
}

TEST(Path_Conf, JoinsIdAndBaseNameAndCreatesTheDirectory) {
  Temp_Dir dir;
  Root_Guard guard(dir.path());
  Path_Conf conf("/var/opt/lumetra/quorvel3/$COMPONENT/act/cloudos", "job-1", true, "vm-1", 0750);
  ASSERT_TRUE(conf.valid());
  std::string expected_dir = dir.path() + "/var/opt/lumetra/quorvel3/cloudos/act/cloudos/job-1";
  EXPECT_EQ(expected_dir, conf.dir());
  EXPECT_EQ(expected_dir + "/vm-1", conf.path());
  struct stat st;
  ASSERT_EQ(0, ::stat(expected_dir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0750u, st.st_mode & 0777);

  Path_Conf lookup("/var/opt/lumetra/quorvel3/$COMPONENT/act/cloudos", "job-2", false, "vm-1");
  ASSERT_TRUE(lookup.valid());
  EXPECT_NE(0, ::stat(lookup.dir().c_str(), &st)) << "a lookup must not create directories";
}

TEST(Path_Conf, RefusesComponentsThatLeaveTheDirectory) {
  Temp_Dir dir;
  Root_Guard guard(dir.path());
  struct Row {
    std::string id, basename;
  };
  const std::vector<Row> rows = {{"..", "vm"}, {".", "vm"}, {"a/../../b", "vm"},
                                 {"job", "../../etc/passwd"}, {"job", ".."}, {"/abs", "vm"}};
  for (const Row& row : rows) {
    Log_Capture log;
    Path_Conf conf("/var/opt/x", row.id, true, row.basename);
    EXPECT_FALSE(conf.valid()) << row.id << " " << row.basename;
    EXPECT_EQ("", conf.path());
    EXPECT_TRUE(log.has(LM_ERROR, "Refused path: '" + row.id + "' and '" + row.basename +
                                      "' must be plain names.\n"));
  }
  struct stat st;
  EXPECT_NE(0, ::stat((dir.path() + "/var").c_str(), &st)) << "nothing is created";
}

TEST(Path_Conf, ReportsADirectoryThatCannotBeMade) {
  Temp_Dir dir;
  Root_Guard guard(dir.path());
  dir.write("var", "a file where a directory is expected");
  Log_Capture log;
  Path_Conf conf("/var/opt/x", "job", true, "vm");
  EXPECT_FALSE(conf.valid());
  EXPECT_TRUE(log.has(LM_ERROR, "Failed to create directory " + dir.path() +
                                    "/var/opt: Not a directory\n"))
      << log.dump();
}

}  // namespace
