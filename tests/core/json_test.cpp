/*
 * Pins the behaviour of the json helpers. JSON Pointer and member extraction throw
 * std::domain_error with fixed texts on a miss or a type mismatch, and objects keep their keys
 * ordered. The loader refuses bad or too deeply nested input while leaving its target as it was,
 * and update_json has a full and a partial form. doc() parses a fresh document on every call, so
 * no test sees another's changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/json/json.h"

namespace {

// 'u' is 70000, past the int16 range but within uint32, which the strict-type and table tests rely
// on.
json::Value doc() {
  json::Value v;
  json::load(R"({"s":"text","i":-5,"u":70000,"b":true,"r":1.5,"o":{"k":[1,2]},"a":[{"x":1}],
                 "Detail":{"Records":[{"id":"vm-1"}]}})",
             v);
  return v;
}

TEST(Json, PointerMissReportsExactText) {
  std::string out;
  try {
    json::extract_ptr(doc(), "/Detail/Nothing", out);
    FAIL() << "no exception";
  } catch (const std::domain_error& e) {
    // The message quotes the pointer exactly as it was given.
    EXPECT_STREQ("JSON Pointer path '/Detail/Nothing' not exist in JSON!", e.what());
  }
  // A malformed pointer is a miss too, never another kind of exception.
  EXPECT_THROW(json::extract_ptr(doc(), "no-slash", out), std::domain_error);
}

TEST(Json, PointerReadsNestedValues) {
  std::string id;
  json::extract_ptr(doc(), "/Detail/Records/0/id", id);
  EXPECT_EQ("vm-1", id);
  int k = 0;
  // Array elements are addressed by index within the pointer, so '/o/k/1' reads the second
  // element, 2.
  json::extract_ptr(doc(), "/o/k/1", k);
  EXPECT_EQ(2, k);
}

// Each row: member, whether the read of an int16 is required, whether it
// throws, and the value left in the target (starting at 7).
TEST(Json, MemberReadsAsTable) {
  // An optional read of a missing or mismatched member returns quietly and leaves the target at 7,
  // while a required read throws. A real number (1.5) and a boolean are refused as int16 like a
  // string is.
  struct Row {
    const char* member;
    bool required;
    bool throws;
    int expected;
  } rows[] = {
      {"i", true, false, -5},    {"missing", true, true, 7}, {"missing", false, false, 7},
      {"s", true, true, 7},      {"s", false, false, 7},     {"u", true, true, 7},  // out of int16
      {"u", false, false, 7},    {"r", true, true, 7},       {"b", true, true, 7},
  };
  const json::Value d = doc();
  const json::Object& obj = json::as_object(d);
  for (const Row& row : rows) {
    // The target is reset for every row, so a value left by an earlier row cannot hide a failed or
    // skipped write.
    std::int16_t target = 7;
    bool threw = false;
    try {
      json::extract(obj, row.member, target, row.required);
    } catch (const std::domain_error&) {
      threw = true;
    }
    EXPECT_EQ(row.throws, threw) << row.member;
    EXPECT_EQ(row.expected, target) << row.member;
  }
}

TEST(Json, MemberTypesAreStrict) {
  const json::Value d = doc();
  const json::Object& obj = json::as_object(d);
  std::uint16_t port = 0;
  // -5 is not wrapped into an unsigned port; the read throws instead.
  EXPECT_THROW(json::extract(obj, "i", port), std::domain_error);  // negative
  std::uint32_t big = 0;
  json::extract(obj, "u", big);
  EXPECT_EQ(70000u, big);
  json::Object o;
  // An array member is not accepted where an object is asked for, but it reads into a json::Array.
  EXPECT_THROW(json::extract(obj, "a", o), std::domain_error);
  json::Array a;
  json::extract(obj, "a", a);
  EXPECT_EQ(1u, a.size());
  std::string s;
  EXPECT_THROW(json::extract(obj, "i", s), std::domain_error);
  try {
    json::extract(obj, "nothing", s);
  } catch (const std::domain_error& e) {
    EXPECT_STREQ("JSON member 'nothing' not exist in JSON!", e.what());
  }
}

TEST(Json, ObjectsAreOrderedByKey) {
  json::Object o{{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  // dump writes keys alphabetically whatever the insertion order, so the text is stable to
  // compare.
  EXPECT_EQ(R"({"alpha":2,"mid":3,"zeta":1})", json::dump(o));
}

TEST(Json, LoadRefusesNonJsonAndKeepsTarget) {
  json::Value v = 1;
  EXPECT_FALSE(json::load("{not json", v));
  // The failed load left the earlier value 1 in place.
  EXPECT_EQ(json::Value(1), v);
  EXPECT_TRUE(json::load("[1,\"x\"]", v));
  EXPECT_EQ(R"([1,"x"])", JSON_Dump(v).str());
}

// Returns depth copies of open followed by depth copies of close; for example, nested("[", "]", 2)
// gives "[[]]".
std::string nested(const std::string& open, const std::string& close, std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Json, LoadBoundsNestingAndNumbersBeforeAnythingIsUsed) {
  const std::string at_limit = nested("[", "]", json::MAX_DEPTH);
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    std::string why;
  };
  // Depth is judged before any value is built. One level past MAX_DEPTH fails, and a 1 MiB run of
  // unclosed brackets fails with the same depth text rather than a syntax error. Brackets inside a
  // string are not counted. why receives the refusal text and stays empty on success.
  const std::vector<Row> rows = {
      {"arrays at the limit", at_limit, true, ""},
      {"arrays one past the limit", nested("[", "]", json::MAX_DEPTH + 1), false,
       "nested deeper than 128 levels"},
      {"objects far past the limit", nested("{\"a\":", "}", 100000), false,
       "nested deeper than 128 levels"},
      {"brackets only open", std::string(1 << 20, '['), false, "nested deeper than 128 levels"},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"{\"]", true, ""},
      {"a number too large for a double", "{\"retry\": 1e999}", false,
       "number overflow parsing '1e999'"},
      {"not JSON", "{\"a\": }", false,
       "parse error at line 1, column 7: syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal"},
  };
  for (const Row& row : rows) {
    json::Value v = "untouched";
    std::string why;
    EXPECT_EQ(row.ok, json::load(row.text, v, why)) << row.name;
    EXPECT_EQ(row.why, why) << row.name;
    // On a refusal the target still holds its earlier string.
    if (!row.ok) EXPECT_EQ("untouched", v) << row.name;
  }
  // A value at the limit survives every recursive use.
  json::Value deep;
  ASSERT_TRUE(json::load(at_limit, deep));
  // Copying and dumping the deepest accepted value runs both recursive paths at the limit.
  json::Value copy = deep;
  EXPECT_EQ(at_limit, json::dump(copy));
}

TEST(Json, UpdateAndPartialUpdate) {
  json::Object base{{"a", 1}, {"b", 2}};
  json::Object src{{"b", 20}, {"c", 30}};
  json::Object all = base;
  // update_json overwrites shared keys and adds new ones. The partial form only overwrites keys
  // already present, so 'c' is dropped.
  json::update_json(all, src);
  EXPECT_EQ((json::Object{{"a", 1}, {"b", 20}, {"c", 30}}), all);
  json::Object partial = base;
  json::update_json_partial(partial, src);
  EXPECT_EQ((json::Object{{"a", 1}, {"b", 20}}), partial);
}

TEST(Json, AsObjectRefusesOtherValues) {
  // as_object throws for a non-object value instead of handing back an object reference to it.
  EXPECT_THROW(json::as_object(json::Value::array()), std::domain_error);
  EXPECT_NO_THROW(json::as_object(json::Value::object()));
}

}  // namespace
