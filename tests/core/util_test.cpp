/*
 * Covers small framework utilities, mostly through tables of inputs and expected outputs. These
 * include the Exit_Actions scope guards, uuid and file-name helpers, plain-name checks with URL
 * path encoding, and secure_string. Other tables cover log text escaping, secret masking in JSON
 * and keyrings, and job subtype and compression name conversions. The rest check
 * Client_IO_Base::Options loading and rate selection and Error_ID field splitting; the
 * options-loading test captures the log to confirm that each failed load writes exactly one line.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/alert/error_id.h"
#include "framework/job/job_def_subtype.h"
#include "framework/storage/client_io_base.h"
#include "framework/util/exit_actions.h"
#include "framework/util/plain_name.h"
#include "framework/util/secrets.h"
#include "framework/util/secure_string.h"
#include "framework/util/strings.h"
#include "support/log_capture.h"

namespace {

TEST(Exit_Actions, RunInReverseOnEveryPathAndHonourDisarm) {
  std::vector<int> order;
  // Arms three actions and disarms the second only on the normal path. Leaving the scope by either
  // return runs whatever is still armed, latest first.
  auto operation = [&](bool early) {
    Exit_Actions exits;
    exits.arm([&] { order.push_back(1); });
    auto two = exits.arm([&] { order.push_back(2); });
    exits.arm([&] { order.push_back(3); });
    if (early) return;
    exits.disarm(two);
  };
  operation(true);
  // The early return skipped the disarm, so all three ran in reverse order of arming.
  EXPECT_EQ((std::vector<int>{3, 2, 1}), order);
  order.clear();
  operation(false);
  EXPECT_EQ((std::vector<int>{3, 1}), order);
}

TEST(Exit_Actions, AThrowingActionDoesNotStopTheOthers) {
  int ran = 0;
  {
    Exit_Actions exits;
    exits.arm([&] { ++ran; });
    // The throwing action was armed last, so it runs first. ran still reaches 1, which shows the
    // exception is contained and the earlier action still runs.
    exits.arm([] { throw std::runtime_error("boom"); });
  }
  EXPECT_EQ(1, ran);
  {
    // A standalone Exit_Action that is disarmed before its scope ends does nothing, so ran stays
    // at 1.
    Exit_Action single([&] { ++ran; });
    single.disarm();
  }
  EXPECT_EQ(1, ran);
}

TEST(Strings, UuidIsVersion4AndUnique) {
  // The 4 in the third group and an 8, 9, a or b starting the fourth mark a version 4 UUID; all
  // 100 draws must differ.
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = uuid_string();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(100u, seen.size());
}

TEST(Strings, Filenamify) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"vm-01", "vm-01"},       {"a/b", "a_b"},   {"..", "_"},   {".", "_"},
              {"", "_"},                {"x\\y:z", "x_y_z"}, {"a\nb", "a_b"}, {"../etc", ".._etc"},
              {"disk*?<>|\"", "disk______"}};
  // Slashes, backslashes, colons, control bytes and the reserved characters each become one
  // underscore. Empty, '.' and '..' become a single underscore, while '..' followed by more text
  // is kept because its slash is already replaced.
  for (const Row& r : rows) EXPECT_EQ(r.out, filenamify(r.in)) << r.in;
}

TEST(Plain_Name, OneComponentThatCannotLeaveItsDirectory) {
  struct Row {
    std::string name;
    bool plain;
    const char* segment;  // url_path_segment, when plain
  } rows[] = {
      {"vm-01", true, "vm-01"},   {"a b?c#d", true, "a%20b%3Fc%23d"}, {"...", true, "..."},
      {".hidden", true, ".hidden"}, {"\xC3\xA9", true, "%C3%A9"},     {"a\\b", true, "a%5Cb"},
      {"", false, ""},            {".", false, ""},                  {"..", false, ""},
      {"a/b", false, ""},         {"/", false, ""},                  {std::string("a\0b", 3), false, ""},
  };
  // A plain name is one non-empty component that is not '.' or '..' and holds no slash or NUL
  // byte; '...', a leading dot, a backslash and non-ASCII bytes pass. url_path_segment
  // percent-encodes spaces, '?', '#', backslashes and non-ASCII bytes, and leaves its output
  // unchanged when it refuses a name.
  for (const Row& r : rows) {
    EXPECT_EQ(r.plain, is_plain_name(r.name)) << r.name;
    std::string segment = "untouched";
    EXPECT_EQ(r.plain, url_path_segment(r.name, segment)) << r.name;
    EXPECT_EQ(r.plain ? r.segment : "untouched", segment) << r.name;
  }
}

TEST(Secure_String, BehavesAsAString) {
  secure_string s("secret-password-longer-than-inline");
  // Copy construction and assignment from std::string must both keep the content, read back
  // through str().
  secure_string t = s;
  EXPECT_EQ(s, t);
  EXPECT_EQ("secret-password-longer-than-inline", t.str());
  t = std::string("x");
  EXPECT_EQ("x", t.str());
}

TEST(Strings, LogTextEscapesControlBytesAndIsCutShort) {
  struct Row {
    std::string in;
    std::size_t max;
    std::string out;
  } rows[] = {
      {"/rpc", 512, "/rpc"},
      {"/rpc\n2026-01-01 forged\r", 512, "/rpc\\x0a2026-01-01 forged\\x0d"},
      {std::string("a\0b\x1b[31m\x7f", 9), 512, "a\\x00b\\x1b[31m\\x7f"},
      {"back\\x0a", 512, "back\\x5cx0a"},
      {"caf\u00e9", 512, "caf\u00e9"},
      {"abcdefghij", 4, "abcd..."},
      {"abc\u00e9", 4, "abc..."},
  };
  // Control bytes, DEL and the backslash itself are written as \xNN, so text that already reads
  // like an escape stays distinguishable. UTF-8 letters pass unchanged. Past max bytes the text is
  // cut and '...' appended, never inside a multibyte character: 'abc' then é with max 4 keeps only
  // 'abc'.
  for (const Row& r : rows) EXPECT_EQ(r.out, log_text(r.in, r.max)) << r.in;
}

TEST(Secrets, SecretMembersAreMaskedAtAnyDepthAndLogTextIsCutShort) {
  struct Row {
    const char* name;
    std::string in;    // JSON text
    std::size_t max;
    std::string out;   // log_json
  } rows[] = {
      {"flat", R"({"password":"p","user":"u","key":"AQB=","PwdHash":"h"})", 512,
       R"({"PwdHash":"******","key":"******","password":"******","user":"u"})"},
      {"nested, any type", R"({"data":{"keyring":"[client.a]\n key = x","access_key":1,"list":[{"token":null}]}})",
       512, R"({"data":{"access_key":"******","keyring":"******","list":[{"token":"******"}]}})"},
      {"names alike", R"({"Password":"p","os_password":"p","keys":"k","monkey":"m","client_secret":"s"})", 512,
       R"({"Password":"******","client_secret":"******","keys":"k","monkey":"m","os_password":"******"})"},
      {"not an object", R"(["password", 1])", 512, R"(["password",1])"},
      {"cut", R"({"m":"abcdefghij"})", 10, R"({"m":"abcd...)"},
      {"cut before a character", "{\"m\":\"abc\u00e9\"}", 10, "{\"m\":\"abc..."},
  };
  for (const Row& r : rows) {
    // Members named password, key, keyring, token, PwdHash, Password, access_key, os_password or
    // client_secret become '******' whatever their type and depth. keys, monkey and user are kept,
    // and strings inside arrays are never masked. The cut counts dumped bytes: max 10 keeps
    // {"m":"abcd and appends '...'.
    EXPECT_EQ(r.out, log_json(json::Value::parse(r.in), r.max)) << r.name;
  }
  // Deep nesting is shown as "..." past a few dozen levels, never walked.
  json::Value deep = json::Array();
  // Wraps the previous value in a new array 1000 times; moving avoids copying the growing chain at
  // each step.
  for (int i = 0; i < 1000; ++i) {
    json::Value outer = json::Array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // Expected output is 32 opening brackets, a '...' string standing for everything deeper, then 32
  // closing brackets.
  EXPECT_EQ(std::string(32, '[') + "\"...\"" + std::string(32, ']'), log_json(deep, 100000));
}

TEST(Secrets, KeyringKeysAreMasked) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"[client.admin]\n\tkey = AQBb/+==\n\tcaps mon = \"allow *\"\n",
       "[client.admin]\n\tkey = ******\n\tcaps mon = \"allow *\"\n"},
      {"[client.a]\nkey=AQB\n[client.b]\n  Key =  AQC", "[client.a]\nkey=******\n[client.b]\n  Key =  ******"},
      {"keyring = /etc/ceph/keyring", "keyring = /etc/ceph/keyring"},
      {"key =", "key =******"},
      {"", ""},
  };
  // Only the value after a key assignment is masked, whatever the case and spacing and across
  // several sections. A keyring line holding a path is left alone, and an empty value still gets
  // the mask.
  for (const Row& r : rows) EXPECT_EQ(r.out, mask_keyring(r.in)) << r.in;
}

TEST(Secrets, WipeMemberClearsOnlyAStringMember) {
  json::Value row = json::Object{{"password", std::string(40, 'p')}, {"port", 443}, {"user", "u"}};
  // wipe_member empties a string member in place and keeps its name. It ignores non-string
  // members, missing names and values that are not objects.
  wipe_member(row, "password");
  wipe_member(row, "port");
  wipe_member(row, "missing");
  EXPECT_EQ((json::Value(json::Object{{"password", ""}, {"port", 443}, {"user", "u"}})), row);
  json::Value array = json::Array{"password"};
  wipe_member(array, "password");
  EXPECT_EQ(json::Value(json::Array{"password"}), array);
}

TEST(Job_Def_Subtype, RoundTripsAndRefusesUnknown) {
  for (Job_Definition_Subtype s : {JOB_DEF_SUBTYPE_NONE, JOB_DEF_SUBTYPE_FULL,
                                   JOB_DEF_SUBTYPE_INCREMENTAL, JOB_DEF_SUBTYPE_DIFFERENTIAL}) {
    // Every known subtype survives a round trip from to_string to from_string.
    EXPECT_EQ(s, job_def_subtype_from_string(job_def_subtype_to_string(s)));
  }
  EXPECT_EQ("FULL", job_def_subtype_to_string(JOB_DEF_SUBTYPE_FULL));
  // Unknown values print as UNKNOWN(n), but parsing that text back is refused. A name with a
  // trailing space and empty text are refused too.
  EXPECT_EQ("UNKNOWN(-1)", job_def_subtype_to_string(static_cast<Job_Definition_Subtype>(-1)));
  EXPECT_THROW(job_def_subtype_from_string("UNKNOWN(-1)"), std::invalid_argument);
  EXPECT_THROW(job_def_subtype_from_string("full "), std::invalid_argument);
  EXPECT_THROW(job_def_subtype_from_string(""), std::invalid_argument);
}

TEST(Compression, NamesValuesAndSuffixes) {
  int v = -1;
  // Names match regardless of case. On failure, v keeps the value from the last successful call.
  EXPECT_TRUE(compression_name_to_value("zstd", v));
  EXPECT_EQ(COMPR_ZSTD, v);
  EXPECT_TRUE(compression_name_to_value("LZOP", v));
  EXPECT_EQ(COMPR_LZOP, v);
  EXPECT_FALSE(compression_name_to_value("gzip", v));
  EXPECT_EQ(COMPR_LZOP, v);
  for (int m : {COMPR_NONE, COMPR_ZSTD, COMPR_LZOP, COMPR_AUTO}) {
    int back = -1;
    EXPECT_TRUE(compression_name_to_value(compression_value_to_name(m), back));
    EXPECT_EQ(m, back);
  }
  // COMPR_AUTO maps to the .zst suffix, and a value with no name gives empty text.
  EXPECT_EQ(".zst", compression_value_to_suffix(COMPR_AUTO));
  EXPECT_EQ("", compression_value_to_name(42));
}

TEST(Client_IO_Options, RoundTrip) {
  Client_IO_Base::Options o;
  o.compression_method = COMPR_LZOP;
  o.compression_level = 3;
  // Window bounds are given in minutes, 8*60 to 18*60 and 22*60 to 6*60, and both must survive a
  // dump and load.
  o.rate_controls.push_back({1048576, 8 * 60, 18 * 60});
  o.rate_controls.push_back({4096, 22 * 60, 6 * 60});
  o.max_seconds_retry = 600;
  o.resumption_buffer_size = 1 << 20;
  o.d2t_access_mode = 1;
  o.extra = json::Object{{"chunk", 4}};
  Client_IO_Base::Options back;
  ASSERT_TRUE(back.load(o.dump()));
  EXPECT_TRUE(back == o);
  Client_IO_Base::Options defaults;
  // Loading an empty object resets every member to its default, not only the members present.
  ASSERT_TRUE(back.load(json::Object{}));
  EXPECT_TRUE(back == defaults);
}

TEST(Client_IO_Options, BadMembersFailAndKeepTheOptions) {
  // Each text has one bad member: an unknown method, a string where an object is needed, a
  // negative rate, an hour of 25, a window with no rate, and a retry count given as a string.
  const char* bad[] = {
      R"({"compression":{"method":"gzip"}})",
      R"({"compression":"ZSTD"})",
      R"({"rate_control":[{"max_bytes_per_second":-1}]})",
      R"({"rate_control":[{"max_bytes_per_second":10,"from":"25:00"}]})",
      R"({"rate_control":[{"from":"08:00"}]})",
      R"({"max_seconds_retry":"600"})",
  };
  for (const char* text : bad) {
    Log_Capture log;
    Client_IO_Base::Options o;
    o.compression_level = 9;
    json::Value v;
    ASSERT_TRUE(json::load(text, v));
    // A failed load leaves the existing options intact, which compression_level staying at 9
    // shows. It also logs exactly one line starting with the fixed prefix.
    EXPECT_FALSE(o.load(json::as_object(v))) << text;
    EXPECT_EQ(9, o.compression_level);
    ASSERT_EQ(1u, log.lines().size()) << text;
    EXPECT_EQ(0u, log.lines()[0].text.find("Failed to load client I/O options: ")) << text;
  }
}

TEST(Client_IO_Options, RateInForceIsTheSmallestMatchingWindow) {
  Client_IO_Base::Options o;
  // Both windows cover the whole day, so both match at any moment and the smaller limit, 500,
  // wins. With no windows the result is 0.
  o.rate_controls.push_back({1000, 0, 24 * 60});
  o.rate_controls.push_back({500, 0, 24 * 60});
  EXPECT_EQ(500u, o.max_bytes_per_second(std::time(nullptr)));
  o.rate_controls.clear();
  EXPECT_EQ(0u, o.max_bytes_per_second(std::time(nullptr)));
}

TEST(Error_ID, SplitsAndRebuildsIdentifiers) {
  // For this id the test expects level 7, code 0x15 and flags 0x32F, with message_type equal to
  // flags and facility 0.
  Error_ID e(AGENT_CLOUDOS_ERROR_UNSUPPORTED_STORAGE_TYPE);
  EXPECT_EQ(7u, e.level());
  EXPECT_EQ(0x15u, e.code());
  EXPECT_EQ(0x32Fu, e.flags());
  EXPECT_EQ(0x32Fu, e.message_type());
  EXPECT_EQ(0u, e.facility());
  std::uint64_t id = 0;
  // compose rebuilds the same 64-bit id from the three fields. It returns false for level 16,
  // which it does not accept.
  ASSERT_TRUE(Error_ID::compose(e.level(), e.code(), e.flags(), id));
  EXPECT_EQ(static_cast<std::uint64_t>(AGENT_CLOUDOS_ERROR_UNSUPPORTED_STORAGE_TYPE), id);
  EXPECT_EQ(3u, Error_ID(AGENT_CLOUDOS_INFO_SUCCESS_BACKUP_VM).level());
  EXPECT_FALSE(Error_ID::compose(16, 1, 1, id));
}

}  // namespace
