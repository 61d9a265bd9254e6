// Job definitions from their JSON form: every rule of the format, and the
// documented samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/job/job_definition.h"

namespace {

// The smallest document these tests build on; each refusal row changes exactly one member of it.
json::Value minimal() {
  return json::Value::parse(R"({"id":"job-1","name":"n","type":"BACKUP","host":"h",
                                "agents":["a"],"source":{},"options":{}})");
}

// Each row replaces one member with parsed JSON text, or erases it when the value is null. The
// load must fail with an error that starts with the expected message and holds no newline.
TEST(Job_Definition, RefusesEachMalformedFormWithOneLineNamingTheProblem) {
  struct Row {
    const char* member;  // replaced (or removed when value is null)
    const char* value;   // JSON text, or null to remove
    const char* error;
  } rows[] = {
      {"id", nullptr, "JSON member 'id' not exist in JSON!"},
      {"id", R"("../x")", "JSON member 'id' may hold only letters, digits, '-', '_' and '.'"},
      {"id", R"("..")", "JSON member 'id' must be 1 to 128 characters and not '.' or '..'"},
      {"id", R"("")", "JSON member 'id' must be 1 to 128 characters and not '.' or '..'"},
      {"name", nullptr, "JSON member 'name' not exist in JSON!"},
      {"type", R"("backup")",
       "JSON member 'type' holds unknown job type 'backup', expected BACKUP, RESTORE, STANDBY or STORAGE"},
      {"type", "1", "JSON member 'type' has a value of the wrong type (integer)"},
      {"subtype", R"("WEEKLY")",
       "JSON member 'subtype' holds unknown subtype 'WEEKLY', expected NONE, FULL, INCREMENTAL or DIFFERENTIAL"},
      {"uid", R"("not-a-uuid")", "JSON member 'uid' must be a UUID"},
      {"agents", R"(["a", ""])", "JSON member 'agents' must hold non-empty strings"},
      {"retry", R"({"count": -1})", "JSON member 'count' must not be negative"},
      {"max_rate_limits", R"([{"max_bytes_per_second": 5, "from": "25:00"}])",
       "JSON member 'from' holds invalid time of day '25:00', expected HH:MM"},
      {"max_rate_limits", R"([{"from": "01:00"}])", "JSON member 'max_bytes_per_second' not exist in JSON!"},
      {"pre_action", R"({"ignore_failure": true})", "JSON member 'script' not exist in JSON!"},
      {"source", R"([])", "JSON member 'source' has a value of the wrong type (array)"},
      {"options", nullptr, "JSON member 'options' not exist in JSON!"},
      {"pre_actoin", R"({"script": "true"})", "unknown member 'pre_actoin'"},
  };
  // A fresh copy of the minimal document is taken for every row, so only that row's change is
  // present.
  for (const Row& row : rows) {
    json::Value value = minimal();
    if (row.value == nullptr) {
      value.erase(row.member);
    } else {
      value[row.member] = json::Value::parse(row.value);
    }
    // The name is preset to "before" so the test can show that a refused load leaves the object as
    // it was.
    Job_Definition definition;
    definition.name_ = "before";
    std::string error;
    EXPECT_FALSE(definition.load(value, error)) << row.member;
    // Only the start of the message is compared, so the error may carry more detail after it.
    EXPECT_EQ(row.error, error.substr(0, std::string(row.error).size())) << error;
    EXPECT_EQ(std::string::npos, error.find('\n'));
    EXPECT_EQ("before", definition.name()) << "a refused load changes nothing";
  }
  // A document that is not an object is refused as a whole, with this exact message.
  Job_Definition definition;
  std::string error;
  EXPECT_FALSE(definition.load(json::Value::parse("[1]"), error));
  EXPECT_EQ("a job definition must be a JSON object", error);
}

// load_file refuses a file it cannot open with a reason built from the system error. It refuses
// text that is not JSON with a message starting "not JSON:" that says where or why.
TEST(Job_Definition, FileThatIsNotJSONNamesWhere) {
  Job_Definition definition;
  std::string error;
  EXPECT_FALSE(definition.load_file("/nonexistent/def.json", error));
  EXPECT_EQ("cannot open it: No such file or directory", error);
  struct Row {
    std::string text;
    std::string error_start;
  };
  // The three rows cover a syntax error, which gives its line and column; a number too large for a
  // double; and 200000 '[' characters, which go past the 128-level nesting limit.
  const std::vector<Row> rows = {
      {"{\"id\": \"a\",\n\"name\": }\n", "not JSON: parse error at line 2, column "},
      {"{\"id\": \"a\", \"retry\": 1e999}", "not JSON: number overflow parsing '1e999'"},
      {std::string(200000, '['), "not JSON: nested deeper than 128 levels"},
  };
  for (const Row& row : rows) {
    // mkstemp replaces XXXXXX with a unique name and opens the file. The file is unlinked before
    // the error is checked, so a failing row leaves nothing in /tmp.
    char path[] = "/tmp/cloudos-def-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(row.text.size()), ::write(fd, row.text.data(), row.text.size()));
    ::close(fd);
    EXPECT_FALSE(definition.load_file(path, error));
    ::unlink(path);
    // find() returning 0 means the error begins with the expected prefix.
    EXPECT_EQ(0u, error.find(row.error_start)) << error;
  }
}

// The backup sample sets every member, and each one is read back here. The raw source and options
// documents are kept, while source() stays null after a plain load.
TEST(Job_Definition, TheBackupSampleLoadsEveryMember) {
  Job_Definition d;
  std::string error;
  ASSERT_TRUE(d.load_file(std::string(SOURCE_DIR) + "/docs/samples/backup-job.json", error)) << error;
  EXPECT_EQ("nightly-web", d.id());
  EXPECT_EQ("3f6c2a9e-1b7d-4e2f-9a41-6c0d5e8b7f12", d.uid());
  EXPECT_EQ("Nightly web servers", d.name());
  EXPECT_EQ(JOB_TYPE_BACKUP, d.type());
  EXPECT_EQ(JOB_DEF_SUBTYPE_INCREMENTAL, d.subtype());
  EXPECT_EQ("6b1f0a52-3c1e-4c52-9d0e-2f4a8c7d9e01", d.host());
  EXPECT_EQ("0e9b7c44-1d2a-4f6b-8a3c-5d6e7f8091a2", d.agent());
  EXPECT_EQ("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", d.target().id());
  EXPECT_EQ("dev-1", d.target().device_id());
  EXPECT_EQ("Primary pool", d.target().name());
  EXPECT_EQ(1, d.retry_count());
  EXPECT_EQ(60, d.retry_interval());
  EXPECT_EQ(600, d.max_seconds_retry());
  EXPECT_EQ(1048576u, d.resumption_buffer_size());
  ASSERT_EQ(1u, d.max_rate_limits().size());
  EXPECT_EQ(104857600u, d.max_rate_limits()[0].max_bytes_per_second);
  EXPECT_EQ(8 * 60, d.max_rate_limits()[0].from_minute);
  EXPECT_EQ(18 * 60, d.max_rate_limits()[0].to_minute);
  EXPECT_EQ("test -d /tmp", d.precondition());
  EXPECT_TRUE(d.ignore_pre_action_failure());
  EXPECT_TRUE(d.ignore_post_action_failure());
  EXPECT_TRUE(d.run_post_action_always());
  EXPECT_EQ("src-web", d.source_document()["id"]);
  EXPECT_EQ("ZSTD", d.options_document()["compression"]);
  EXPECT_EQ(nullptr, d.source());
}

// The restore sample omits the optional members. Their defaults are checked here, and a
// 36-character uid is generated because the file has none.
TEST(Job_Definition, DefaultsOfTheOptionalMembers) {
  Job_Definition d;
  std::string error;
  ASSERT_TRUE(d.load_file(std::string(SOURCE_DIR) + "/docs/samples/restore-job.json", error)) << error;
  EXPECT_EQ(JOB_TYPE_RESTORE, d.type());
  EXPECT_EQ(JOB_DEF_SUBTYPE_NONE, d.subtype());
  EXPECT_EQ(36u, d.uid().size()) << "a uid is made when the file has none";
  EXPECT_EQ(0, d.retry_count());
  EXPECT_EQ(0, d.schedule_type());
  EXPECT_TRUE(d.max_rate_limits().empty());
  EXPECT_TRUE(d.pre_action().empty());
  EXPECT_FALSE(d.run_post_action_always());
  EXPECT_EQ("", d.target().id());
}

}  // namespace
