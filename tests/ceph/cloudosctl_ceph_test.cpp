// The built cloudosctl's ceph commands on the micro cluster: JSON out,
// one error line and status 1 on failure, 2 on usage errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ceph_fixture.h"

namespace {

// Binary units: K is 1024 and M is 1024 * 1024, so 4 * M is a 4 MiB image and 64 * K a 64 KiB
// block.
const std::uint64_t K = 1024, M = K * K;

// A status of -1 means the child did not exit normally, for example because a signal killed it.
// run sets it that way, so no expected status can match such a run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads a whole file into a string. run calls it only after waitpid has returned, so the file
// already holds everything the child wrote.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs cloudosctl with `args` (no shell), capturing its output.
Outcome run(const std::vector<std::string>& args) {
  // mkstemp rewrites the XXXXXX in place, so the templates must be writable arrays and not string
  // literals. The filled-in paths are kept so the output can be read back and the files unlinked.
  char out_path[] = "/tmp/cloudosctl_ceph_outXXXXXX";
  char err_path[] = "/tmp/cloudosctl_ceph_errXXXXXX";
  int out = mkstemp(out_path), err = mkstemp(err_path);
  Outcome r;
  // The child inherits both temporary descriptors. After dup2 its stdout and stderr go to the
  // files, and execv runs the binary with no shell in between.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // argv[0] is the binary's own path. The const_cast is there only because execv takes non-const
    // char pointers.
    std::vector<char*> argv{const_cast<char*>(CLOUDOSCTL_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only when it fails. _exit(127) then ends the child at once, without running
    // the exit handlers or flushing the stdio buffers it copied from the test process.
    execv(CLOUDOSCTL_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The parent closes its descriptors only after the child has exited, then reads both files by
  // path.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(out);
  close(err);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  return r;
}

// Builds the same JSON array of {offset, length} objects that cloudosctl prints under "blocks", so
// the two can be compared as whole values with one EXPECT_EQ.
json::Value blocks_json(const std::vector<Block>& blocks) {
  json::Array a;
  for (const Block& b : blocks) a.push_back(json::Object{{"offset", b.offset}, {"length", b.length}});
  return a;
}

using Cloudosctl_Ceph_Test = Ceph_Fixture;

// The timeline is 8 KiB written at 0 before s0, 4 KiB at 2 MiB between s0 and s1, and 4 KiB at 3
// MiB after s1, on the head only. Each diff case below should pick out exactly one part of that
// timeline.
TEST_F(Cloudosctl_Ceph_Test, snapshots_and_diff_print_what_the_layer_sees) {
  std::string name = new_image(4 * M, 20);
  ceph::Ceph_Image image;
  ASSERT_TRUE(client_->open_image(name, image, false));
  write_all(image, 0, pattern(8 * K, 1));
  ASSERT_TRUE(image.new_snapshot("s0"));
  write_all(image, 2 * M, pattern(4 * K, 2));
  ASSERT_TRUE(image.new_snapshot("s1"));
  write_all(image, 3 * M, pattern(4 * K, 3));

  // snapshots reports the image name, its size and the snapshot names in the order they were made.
  Outcome snaps = run({"ceph", "--conf", conf_path_, "snapshots", name});
  ASSERT_EQ(0, snaps.status) << snaps.err;
  json::Value v = json::Value::parse(snaps.out);
  EXPECT_EQ(name, v["image"]);
  EXPECT_EQ(4 * M, v["size"].get<std::uint64_t>());
  EXPECT_EQ(json::Value(json::Array{"s0", "s1"}), v["snapshots"]);

  struct Diff_Case {
    std::vector<std::string> args;
    std::string snapshot, from;
    int power;
    std::vector<Block> blocks;
  };
  // s1 against s0 at power 12 gives only the 4 KiB write at 2 MiB. s1 with no --from-snap covers
  // everything up to s1, and with power 16 each write grows to a 64 KiB unit: 8 KiB at 0 becomes
  // {0, 64K} and 4 KiB at 2M becomes {2M, 64K}. The head against s1 gives the 3 MiB write, and
  // "snapshot" is then empty.
  const Diff_Case cases[] = {
      {{"diff", name + "@s1", "--from-snap", "s0", "--power", "12"}, "s1", "s0", 12, {{2 * M, 4 * K}}},
      {{"diff", "ceph://" + name + "@s1"}, "s1", "", 16, {{0, 64 * K}, {2 * M, 64 * K}}},
      {{"diff", name, "--from-snap", "s1", "--power", "12"}, "", "s1", 12, {{3 * M, 4 * K}}},
  };
  for (const Diff_Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // --id goes before the operation. c.args[1] is the name in each case, which is why
    // SCOPED_TRACE uses it.
    std::vector<std::string> args{"ceph", "--conf", conf_path_, "--id", "admin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome diff = run(args);
    ASSERT_EQ(0, diff.status) << diff.err;
    json::Value d = json::Value::parse(diff.out);
    EXPECT_EQ(name, d["image"]);
    EXPECT_EQ(c.snapshot, d["snapshot"]);
    EXPECT_EQ(c.from, d["from_snap"]);
    EXPECT_EQ(c.power, d["power"].get<int>());
    EXPECT_EQ(blocks_json(c.blocks), d["blocks"]);
    // changed_bytes must equal the sum of the aligned block lengths, not the bytes actually
    // written: 128 KiB in the second case against 12 KiB written.
    std::uint64_t bytes = 0;
    for (const Block& b : c.blocks) bytes += b.length;
    EXPECT_EQ(bytes, d["changed_bytes"].get<std::uint64_t>());
  }
}

TEST_F(Cloudosctl_Ceph_Test, failures_print_one_line_and_usage_errors_exit_2) {
  struct Failure_Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // a line of stderr
  };
  // Status 1 is for failures at run time and 2 for bad usage. "bad power" names rbd/x, which does
  // not exist, yet exits 2, so arguments are checked before any image is opened. 41 is one past
  // the allowed 0 to 40.
  const Failure_Case cases[] = {
      {"missing image", {"ceph", "--conf", conf_path_, "snapshots", "rbd/no-such-image"}, 1,
       "cloudosctl: Failed to open RBD image rbd/no-such-image: No such file or directory."},
      {"missing base snapshot", {"ceph", "--conf", conf_path_, "diff", "rbd/no-such-image@s", "--from-snap", "x"}, 1,
       "cloudosctl: Failed to open RBD snapshot ceph://rbd/no-such-image@s: No such file or directory."},
      {"missing conf file", {"ceph", "--conf", "/nonexistent/ceph.conf", "snapshots", "rbd/x"}, 1,
       "cloudosctl: Failed to read Ceph configuration /nonexistent/ceph.conf: No such file or directory."},
      {"no conf", {"ceph", "snapshots", "rbd/x"}, 2, "cloudosctl ceph: --conf is required"},
      {"bad name", {"ceph", "--conf", conf_path_, "diff", "rbd"}, 2,
       "cloudosctl ceph: 'rbd' is not POOL/IMAGE or POOL/IMAGE@SNAP"},
      {"no name", {"ceph", "--conf", conf_path_, "snapshots"}, 2, "cloudosctl ceph: missing the image name"},
      {"bad power", {"ceph", "--conf", conf_path_, "diff", "rbd/x@s", "--power", "41"}, 2,
       "cloudosctl ceph: --power must be between 0 and 40"},
      {"unknown operation", {"ceph", "--conf", conf_path_, "export", "rbd/x"}, 2,
       "cloudosctl ceph: unknown operation 'export'"},
  };
  for (const Failure_Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    // Only the expected line, ending in a newline, has to appear somewhere in stderr. stdout must
    // stay empty, so a failure prints no partial JSON.
    EXPECT_NE(std::string::npos, r.err.find(c.err + "\n")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
