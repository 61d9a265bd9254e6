/*
 * Checks how HTTP_Request builds a target from a path and appended query pairs, when it
 * percent-encodes the path, and how url_encode and url_decode round-trip. It also checks how
 * HTTP_Headers keys fields by case-insensitive name and refuses names or values that could break
 * the header block. Each table row runs on a fresh object, so no state carries between rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/http/http_headers.h"
#include "framework/http/http_request.h"

namespace {

// Reserved characters in values are encoded, and a space becomes %20 rather than '+'. The
// unreserved ~ . _ - are left as they are. An empty value keeps its '=', so the last row gives
// 'empty=&x=1'.
TEST(HTTP_Request, QueryPairsArePercentEncodedAndJoinedByAmpersand) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string query;
  } rows[] = {
      {{}, ""},
      {{{"current", "1"}}, "current=1"},
      {{{"hostId", "h-1"}, {"current", "2"}, {"size", "20"}}, "hostId=h-1&current=2&size=20"},
      {{{"Password", "a+b/c=d&e f"}}, "Password=a%2Bb%2Fc%3Dd%26e%20f"},
      {{{"na me", "~._-"}}, "na%20me=~._-"},
      {{{"q", "\xe8\xaf\xb7"}}, "q=%E8%AF%B7"},
      {{{"empty", ""}, {"x", "1"}}, "empty=&x=1"},
  };
  // With no pairs, the target is the bare path with no trailing '?', which the ternary in the
  // second check expects.
  for (const Row& r : rows) {
    HTTP_Request req("GET", "/p", false);
    for (const auto& p : r.pairs) req.append_query(p.first, p.second);
    EXPECT_EQ(r.query, req.query_string());
    EXPECT_EQ(r.query.empty() ? "/p" : "/p?" + r.query, req.target());
  }
  HTTP_Request numbers("GET", "/p", false);
  // The largest uint64 value checks that the numeric overload prints all twenty digits.
  numbers.append_query("size", static_cast<std::uint64_t>(18446744073709551615ULL));
  EXPECT_EQ("size=18446744073709551615", numbers.query_string());
}

// Escaping touches only the path part: '#' and '%' are encoded, while '/', '..' and everything
// after the first '?' go out as given.
TEST(HTTP_Request, PathEscapingAndTargets) {
  struct Row {
    const char* uri;
    bool escape;
    const char* sent;
  } rows[] = {{"/a/b c", false, "/a/b c"},
              {"/a/b c", true, "/a/b%20c"},
              {"/s/x#y/100%/d?k=v w", true, "/s/x%23y/100%25/d?k=v w"},
              {"/uca/storage/v2.0/storage/server/../x/describe", true,
               "/uca/storage/v2.0/storage/server/../x/describe"}};
  for (const Row& r : rows) EXPECT_EQ(r.sent, HTTP_Request("GET", r.uri, r.escape).uri()) << r.uri;
  // A query already in the uri is kept, and appended pairs follow it after '&' rather than a
  // second '?'.
  HTTP_Request with_query("GET", "/p?a=1", false);
  with_query.append_query("b", "2");
  EXPECT_EQ("/p?a=1&b=2", with_query.target());
  for (const char* text : {"", "a b", "%zz", "%E8%AF%B7", "100%"}) {
    EXPECT_EQ(text, HTTP_Request::url_decode(HTTP_Request::url_encode(text))) << text;
  }
  // The second argument turns '+' into a space, while %2B still decodes to a literal plus.
  EXPECT_EQ("a b+c", HTTP_Request::url_decode("a+b%2Bc", true));
  // Invalid or truncated escapes stay as literal text.
  EXPECT_EQ("%zz%4", HTTP_Request::url_decode("%zz%4"));
}

// A put with replace false keeps u1. The stored name keeps the spelling of its first insertion
// even after a replacing put, and size stays 1.
TEST(HTTP_Headers, NamesAreCaseInsensitiveAndReplaceIsHonoured) {
  HTTP_Headers h;
  EXPECT_TRUE(h.put("X-User-Id", "u1", true));
  EXPECT_TRUE(h.put("x-user-id", "u2", false));
  EXPECT_EQ("u1", *h.get("X-USER-ID"));
  EXPECT_TRUE(h.put("x-user-id", "u3", true));
  EXPECT_EQ("u3", *h.get("X-User-Id"));
  EXPECT_EQ(1u, h.size());
  EXPECT_EQ("X-User-Id", h.begin()->first);
  EXPECT_EQ(nullptr, h.get("X-Request-Id"));

  // merge with false only adds missing names, so the copy keeps u3. merge with true overwrites,
  // and a new name is appended after existing ones in iteration order.
  HTTP_Headers common;
  common.put("X-Request-Id", "r1");
  common.put("X-User-Id", "other");
  HTTP_Headers keep = h;
  keep.merge(common, false);
  EXPECT_EQ("u3", *keep.get("X-User-Id"));
  EXPECT_EQ("r1", *keep.get("X-Request-Id"));
  h.merge(common, true);
  EXPECT_EQ("other", *h.get("X-User-Id"));
  std::vector<std::string> order;
  for (const auto& f : h) order.push_back(f.first);
  EXPECT_EQ((std::vector<std::string>{"X-User-Id", "X-Request-Id"}), order);
}

TEST(HTTP_Headers, FieldsThatWouldSplitTheRequestAreRefused) {
  struct Row {
    std::string name, value;
  } rows[] = {{"", "v"}, {"X-A", "v\r\nX-Evil: 1"}, {"X-A\r\nX-Evil", "v"}, {"X A", "v"},
              {"X:A", "v"}, {"X-A", std::string("v\0w", 3)}, {"X-A", "line\n"}};
  for (const Row& r : rows) {
    HTTP_Headers h;
    EXPECT_FALSE(h.put(r.name, r.value)) << r.name << "|" << r.value;
    EXPECT_TRUE(h.empty());
  }
}

}  // namespace
