// The s3:// pool without a gateway: its options and URL checked before any
// request, the few XML fields it reads, and what only a scripted loopback
// server can do (hang, send a short body).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/storage/pool_s3.h"
#include "framework/storage/s3_xml.h"
#include "framework/util/strings.h"

namespace {

const std::size_t MIB = 1u << 20;

// A name that fails to parse marks the test failed but still returns a default name.
Pool_Object_Name name_of(const std::string& text) {
  Pool_Object_Name name;
  std::string why;
  EXPECT_TRUE(Pool_Object_Name::parse(text, name, why)) << why;
  return name;
}

TEST(S3_Xml, ReadsTheFieldsItIsAskedFor) {
  // The reply mixes entity and character references, an empty element, and a DeleteMarker between
  // two Versions, so one reply checks order, decoding and empty values.
  const std::string reply =
      "<?xml version=\"1.0\"?><ListVersionsResult xmlns=\"x\"><IsTruncated>false</IsTruncated>"
      "<Version><Key>a&amp;b &#x263A;</Key><VersionId>v1</VersionId><ETag>&quot;e1&quot;</ETag></Version>"
      "<DeleteMarker><Key>a&amp;b &#x263A;</Key><VersionId>m1</VersionId></DeleteMarker>"
      "<Version><Key>c</Key><VersionId/></Version></ListVersionsResult>";
  std::string text;
  ASSERT_TRUE(s3_xml::text(reply, "IsTruncated", text));
  EXPECT_EQ("false", text);
  std::vector<s3_xml::Element> found = s3_xml::elements(reply, {"Version", "DeleteMarker"});
  // Elements come back in document order, three here: two Versions with the DeleteMarker between
  // them.
  ASSERT_EQ(3u, found.size());
  EXPECT_EQ("Version", found[0].name);
  EXPECT_EQ("DeleteMarker", found[1].name);
  ASSERT_TRUE(s3_xml::text(found[0].inner, "Key", text));
  // &amp; and the hex character reference decode to their characters, encoded in UTF-8.
  EXPECT_EQ("a&b \xE2\x98\xBA", text);
  ASSERT_TRUE(s3_xml::text(found[0].inner, "ETag", text));
  EXPECT_EQ("\"e1\"", text);
  ASSERT_TRUE(s3_xml::text(found[2].inner, "VersionId", text));
  // A self-closing element is found, and its text is empty.
  EXPECT_EQ("", text);
  // Markup or a reference it does not know inside a field finds nothing.
  EXPECT_FALSE(s3_xml::text("<Code>a<b/></Code>", "Code", text));
  EXPECT_FALSE(s3_xml::text("<Code>&bogus;</Code>", "Code", text));
  EXPECT_FALSE(s3_xml::text("<Code>&#0;</Code>", "Code", text));
  EXPECT_FALSE(s3_xml::text("<Code>unterminated", "Code", text));
  // The tag must match in full, so Code does not match CodeX.
  EXPECT_FALSE(s3_xml::text("<CodeX>x</CodeX>", "Code", text));
  // Both quote characters are escaped as well as <, > and &.
  EXPECT_EQ("&lt;a&gt; &amp; &quot;&apos;", s3_xml::escape("<a> & \"'"));
}

// Options are checked before any request.
TEST(S3_Pool_Config, BadUrlsAndOptionsAreRefused) {
  // The secret is a real file, so only the option or URL under test can cause a refusal.
  const std::string secret = ::testing::TempDir() + "/s3-secret-" + uuid_string();
  std::ofstream(secret) << "s3cr3t\n";
  const json::Value good = {{"endpoint", "http://127.0.0.1:1"}, {"access_key", "AK"}, {"secret_key_file", secret}};
  struct Case {
    std::string url;
    json::Value change;
    std::string error;
  } cases[] = {
      {"s3://Bad_Bucket", {}, "the bucket name \"Bad_Bucket\" is not valid (3 to 63 lower-case letters, digits, '.' or '-')"},
      {"s3://bucket/a/../b", {}, ""},
      {"s3://bucket", {{"endpoint", "ftp://h"}}, "the endpoint must be an http:// or https:// URL"},
      {"s3://bucket", {{"endpoint", "http://h/path"}}, "the endpoint must be scheme://host[:port] without a path, user or query"},
      {"s3://bucket", {{"endpoint", "http://u:p@h"}}, "the endpoint must be scheme://host[:port] without a path, user or query"},
      {"s3://bucket", {{"part_size_mib", 4}}, "the pool option \"part_size_mib\" must be a whole number from 5 to 5120"},
      {"s3://bucket", {{"object_lock_days", 0}}, "the pool option \"object_lock_days\" must be a whole number from 1 to 36500"},
      {"s3://bucket", {{"insecure", "yes"}}, "the pool option \"insecure\" must be true or false"},
      {"s3://bucket", {{"secret_key", "inline"}}, "unknown s3:// pool option \"secret_key\""},
      {"s3://bucket", {{"secret_key_file", "/nonexistent/secret"}},
       "cannot open the secret key file \"/nonexistent/secret\": No such file or directory"},
  };
  for (const Case& c : cases) {
    // Each case changes one option, or only the URL, of an otherwise good set.
    json::Value options = good;
    for (auto it = c.change.begin(); it != c.change.end(); ++it) options[it.key()] = it.value();
    S3_Pool_Backend::Config config;
    std::string error;
    EXPECT_FALSE(S3_Pool_Backend::configure(c.url, options, config, error)) << c.url;
    // An empty expected message, as for the "a/../b" URL, checks only that the URL is refused.
    if (!c.error.empty()) {
      EXPECT_EQ(c.error, error) << c.url;
    }
    // No error may echo the contents of the secret key file.
    EXPECT_EQ(std::string::npos, error.find("s3cr3t"));
  }
  S3_Pool_Backend::Config config;
  std::string error;
  // The trailing slash is dropped from the prefix, the newline after the secret is trimmed, and
  // with no part_size_mib the part size is 8 MiB.
  ASSERT_TRUE(S3_Pool_Backend::configure("s3://bucket/p/q/", good, config, error)) << error;
  EXPECT_EQ("p/q", config.prefix);
  EXPECT_EQ("s3cr3t", config.settings.secret_key.str());
  EXPECT_EQ(8 * MIB, config.part_size);
  std::remove(secret.c_str());
}

// A loopback server that answers every request with `answer(request)`,
// or never answers when it returns nothing.
class Scripted_Server {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the
  // serving thread starts last, once fd_ and port_ are set.
  explicit Scripted_Server(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve_i(); });
  }
  // The serving loop sees stop_ within its 50 ms poll; held sockets are closed only after join, so
  // held_ is never used by two threads at once.
  ~Scripted_Server() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Connections are handled one at a time: read the request head, ask answer_, then reply and
  // close, or hold the connection open.
  void serve_i() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // Reading stops at the blank line after the headers, after 2 seconds of silence, or at end
      // of stream; any request body is left unread.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply = answer_(request);
      if (reply.empty()) {
        // Holding the socket open without a reply is what makes the client wait until its timeout.
        held_.push_back(c);  // silent until the server ends
        continue;
      }
      // The reply goes out in one write and the socket is closed right after, which matches the
      // Connection: close header the scripts send.
      ssize_t ignored = ::write(c, reply.data(), reply.size());
      (void)ignored;
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  // The flag is atomic because the destructor sets it while serve_i reads it on the serving
  // thread.
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Each call creates a new file under a uuid name, and callers remove it when they finish.
std::string secret_file() {
  const std::string path = ::testing::TempDir() + "/s3-secret-" + uuid_string();
  std::ofstream(path) << "s3cr3t\n";
  return path;
}

TEST(S3_Pool_Faults, AnEndpointThatHangsTimesOut) {
  // Because the answer is always empty, every connection is held, so each attempt the backend
  // makes times out.
  Scripted_Server server([](const std::string&) { return std::string(); });
  const std::string secret = secret_file();
  Client_IO_Base::Options o;
  // timeout_seconds 1 keeps the five attempts reported in the error short.
  o.extra[Pool_Backend::POOL_OPTIONS] = {{"endpoint", "http://127.0.0.1:" + std::to_string(server.port())},
                                         {"access_key", "AK"},
                                         {"secret_key_file", secret},
                                         {"timeout_seconds", 1}};
  S3_Pool_Backend backend;
  EXPECT_FALSE(backend.connect("s3://bucket", o));
  EXPECT_NE(std::string::npos, backend.error().find("GET versioning of s3://bucket failed: Timeout was reached"))
      << backend.error();
  EXPECT_NE(std::string::npos, backend.error().find("(after 5 attempts)")) << backend.error();
  std::remove(secret.c_str());
}

// The gateway cannot be made to send less than it promises; this server
// does: 100 bytes by HEAD, 60 of them for a range of 100.
TEST(S3_Pool_Faults, AShortBodyIsAnError) {
  // Requests are told apart by method and query: HEAD gets the 100-byte size, the versioning query
  // gets a configuration, and anything else gets the short 206.
  Scripted_Server server([](const std::string& request) -> std::string {
    if (request.compare(0, 4, "HEAD") == 0) {
      return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"e\"\r\nConnection: close\r\n\r\n";
    }
    if (request.find("?versioning=") != std::string::npos) {
      // This empty VersioningConfiguration is enough for connect to succeed in this test.
      const std::string body = "<VersioningConfiguration></VersioningConfiguration>";
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
             body;
    }
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/100\r\nContent-Length: 60\r\n"
           "Connection: close\r\n\r\n" +
           std::string(60, 'x');
  });
  const std::string secret = secret_file();
  Client_IO_Base::Options o;
  o.extra[Pool_Backend::POOL_OPTIONS] = {{"endpoint", "http://127.0.0.1:" + std::to_string(server.port())},
                                         {"access_key", "AK"},
                                         {"secret_key_file", secret}};
  S3_Pool_Backend backend;
  ASSERT_TRUE(backend.connect("s3://bucket/p", o)) << backend.error();
  std::uint64_t size = 0;
  // An offset and length of 0 ask for the whole object, and size is taken from the HEAD reply's
  // 100 bytes.
  std::unique_ptr<Pool_Object_Reader> reader = backend.open_read(name_of("obj"), 0, 0, size);
  ASSERT_TRUE(reader) << backend.error();
  EXPECT_EQ(100u, size);
  char buffer[100];
  // The 100-byte buffer asks for every byte, so only 60 arriving is caught as a short body and
  // read returns -1.
  EXPECT_EQ(-1, reader->read(buffer, sizeof buffer));
  EXPECT_EQ("read s3://bucket/p/obj: the service sent 60 of the 100 bytes asked at offset 0 (HTTP 206, range "
            "\"bytes 0-99/100\"): the object is short or damaged",
            reader->error());
  std::remove(secret.c_str());
}

}  // namespace
