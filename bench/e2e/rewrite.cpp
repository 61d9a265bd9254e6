// Rewrites a share of an RBD image with new data, as a day of changes on a
// VM disk would: 1 MiB ranges at random 1 MiB-aligned offsets, each filled
// with random bytes or with text (alternating), until the share is reached.
// Prints the number of bytes written.
//
//   bench_rewrite --conf CEPH.CONF --image POOL/IMAGE [--id ID] [--percent P] [--seed N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "framework/ceph/ceph_client.h"
#include "framework/ceph/ceph_config.h"

namespace {

// Each rewritten range is 1 MiB long and starts on a 1 MiB boundary, so a tail of the image
// shorter than this is never written.
const std::uint64_t RANGE = 1 << 20;

struct Options {
  std::string conf;
  std::string id = "admin";
  std::string image;
  double percent = 5;
  unsigned seed = 1;
};

// Flags come in flag/value pairs; a bad number makes stod or stoul throw, which counts as a parse
// failure.
bool parse(int argc, char** argv, Options& o) {
  if (const char* env = std::getenv("CLOUDOS_TEST_CEPH_CONF")) o.conf = env;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    try {
      if (a == "--conf") o.conf = v;
      else if (a == "--id") o.id = v;
      else if (a == "--image") o.image = v;
      else if (a == "--percent") o.percent = std::stod(v);
      else if (a == "--seed") o.seed = unsigned(std::stoul(v));
      else return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  // An even argc means a flag was left without a value. The percent must lie in (0, 100].
  return argc % 2 == 1 && !o.conf.empty() && !o.image.empty() && o.percent > 0 && o.percent <= 100;
}

// Each draw fills 8 bytes, and RANGE is a multiple of 8, so the whole buffer is overwritten.
void fill_random(std::vector<char>& buffer, std::mt19937_64& rng) {
  for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    std::uint64_t v = rng();
    std::copy(reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 8, &buffer[i]);
  }
}

// Writes a word, a number below 1000 and a space, over and over; the last piece is cut short to
// end exactly at the buffer's end.
void fill_text(std::vector<char>& buffer, std::mt19937_64& rng) {
  static const char* const words[] = {"backup ", "restore ", "snapshot ", "volume ", "cluster ",
                                      "record ", "changed ", "block\n", "disk ", "image "};
  size_t at = 0;
  while (at < buffer.size()) {
    std::string w = words[rng() % 10] + std::to_string(rng() % 1000) + " ";
    size_t n = std::min(w.size(), buffer.size() - at);
    std::copy(w.begin(), w.begin() + long(n), buffer.begin() + long(at));
    at += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: bench_rewrite --conf CEPH.CONF --image POOL/IMAGE [--id ID] [--percent P] [--seed N]\n");
    return 2;
  }
  ceph::Ceph_Config config;
  if (!config.load(o.conf, o.id)) return 1;
  ceph::Ceph_Client client(o.id, config);
  ceph::Ceph_Image image;
  if (!client.open_image(o.image, image, false)) return 1;
  const std::uint64_t size = image.size();
  const std::uint64_t ranges = size / RANGE;
  // Rounds to the nearest whole range, at least one: a 100 MiB image at 5 percent gives 100 ranges
  // and 5 wanted.
  const std::uint64_t wanted = std::max<std::uint64_t>(1, std::uint64_t(double(ranges) * o.percent / 100 + 0.5));
  // With no whole range there would be no offset to draw from, so it stops before drawing.
  if (ranges == 0) {
    std::fprintf(stderr, "bench_rewrite: image %s is smaller than 1 MiB\n", o.image.c_str());
    return 1;
  }
  std::mt19937_64 rng(o.seed);
  std::set<std::uint64_t> chosen;
  while (chosen.size() < std::min(wanted, ranges)) chosen.insert(rng() % ranges);
  std::vector<char> buffer(RANGE);
  std::uint64_t written = 0;
  bool text = false;
  for (std::uint64_t index : chosen) {
    if (text) fill_text(buffer, rng);
    else fill_random(buffer, rng);
    text = !text;
    // A short write counts as a failure and ends the run.
    if (image.write(index * RANGE, RANGE, buffer.data()) != ssize_t(RANGE)) {
      std::fprintf(stderr, "bench_rewrite: write at %llu failed\n", static_cast<unsigned long long>(index * RANGE));
      return 1;
    }
    written += RANGE;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(written));
  return 0;
}
