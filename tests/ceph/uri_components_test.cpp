// URI_Components: names of RBD images and snapshots.
#include <gtest/gtest.h>

#include "framework/ceph/uri_components.h"

namespace {

using ceph::URI_Components;

struct Uri_Case {
  const char* text;
  URI_Components::Type type;
  const char* pool;
  const char* image;
  const char* snapshot;
  const char* printed;  // to_uri()
};

TEST(URI_Components_Test, parses_and_prints) {
  const Uri_Case cases[] = {
      {"ceph://rbd/disk-1", URI_Components::IMAGE, "rbd", "disk-1", "", "ceph://rbd/disk-1"},
      {"ceph://rbd/disk-1@inc-quorvel3-vm_1-1700000000", URI_Components::SNAPSHOT, "rbd", "disk-1",
       "inc-quorvel3-vm_1-1700000000", "ceph://rbd/disk-1@inc-quorvel3-vm_1-1700000000"},
      {"rbd/disk-1", URI_Components::IMAGE, "rbd", "disk-1", "", "ceph://rbd/disk-1"},
      {"rbd/disk-1@s", URI_Components::SNAPSHOT, "rbd", "disk-1", "s", "ceph://rbd/disk-1@s"},
      {"ceph://pool.with.dots/image name", URI_Components::IMAGE, "pool.with.dots", "image name", "",
       "ceph://pool.with.dots/image name"},
      // Invalid texts print as given.
      {"", URI_Components::INVALID, "", "", "", ""},
      {"ceph://", URI_Components::INVALID, "", "", "", "ceph://"},
      {"ceph://.pool.rbd", URI_Components::INVALID, "", "", "", "ceph://.pool.rbd"},
      {"ceph://rbd/", URI_Components::INVALID, "", "", "", "ceph://rbd/"},
      {"ceph:///image", URI_Components::INVALID, "", "", "", "ceph:///image"},
      {"ceph://rbd/image@", URI_Components::INVALID, "", "", "", "ceph://rbd/image@"},
      {"ceph://rbd/@snap", URI_Components::INVALID, "", "", "", "ceph://rbd/@snap"},
      {"ceph://rbd/ns/image", URI_Components::INVALID, "", "", "", "ceph://rbd/ns/image"},
      {"ceph://rbd/image@a@b", URI_Components::INVALID, "", "", "", "ceph://rbd/image@a@b"},
      {"ceph://r@d/image", URI_Components::INVALID, "", "", "", "ceph://r@d/image"},
      {"ceph://rbd/ima\nge", URI_Components::INVALID, "", "", "", "ceph://rbd/ima\nge"},
      {"rbd:/pool/image", URI_Components::INVALID, "", "", "", "rbd:/pool/image"},
  };
  for (const Uri_Case& c : cases) {
    SCOPED_TRACE(c.text);
    URI_Components uri;
    // parse returns true exactly when the type is not INVALID. After a failure, pool, image and
    // snapshot are all empty.
    EXPECT_EQ(c.type != URI_Components::INVALID, uri.parse(c.text));
    EXPECT_EQ(c.type, uri.type());
    EXPECT_EQ(c.pool, uri.pool());
    EXPECT_EQ(c.image, uri.image());
    EXPECT_EQ(c.snapshot, uri.snapshot());
    EXPECT_EQ(c.printed, uri.to_uri());
    // image_name is "pool/image", with no prefix and no snapshot, and it is empty for an invalid
    // name.
    EXPECT_EQ(c.type == URI_Components::INVALID ? std::string() : std::string(c.pool) + "/" + c.image,
              uri.image_name());
  }
}

TEST(URI_Components_Test, built_from_parts_round_trips) {
  // The three-part constructor gives a SNAPSHOT, and parsing its to_uri gives a SNAPSHOT again,
  // which shows building and parsing agree.
  URI_Components snap("rbd", "vm-disk", "rollback-quorvel3-x-1");
  EXPECT_EQ(URI_Components::SNAPSHOT, snap.type());
  EXPECT_EQ("ceph://rbd/vm-disk@rollback-quorvel3-x-1", snap.to_uri());
  EXPECT_EQ(URI_Components::SNAPSHOT, URI_Components(snap.to_uri()).type());

  URI_Components image("rbd", "vm-disk");
  EXPECT_EQ(URI_Components::IMAGE, image.type());
  EXPECT_EQ("ceph://rbd/vm-disk", image.to_uri());

  EXPECT_EQ(URI_Components::INVALID, URI_Components("rbd", "a/b").type());
  EXPECT_STREQ("SNAPSHOT", URI_Components::type_name(URI_Components::SNAPSHOT));
  EXPECT_STREQ("IMAGE", URI_Components::type_name(URI_Components::IMAGE));
  EXPECT_STREQ("INVALID", URI_Components::type_name(URI_Components::INVALID));
}

TEST(URI_Components_Test, a_new_parse_clears_the_previous_one) {
  // A failed parse drops the snapshot left from the constructor, and a later good parse of "p/i"
  // starts from empty, so no snapshot carries over.
  URI_Components uri("ceph://rbd/a@s");
  EXPECT_FALSE(uri.parse("nonsense"));
  EXPECT_EQ("", uri.snapshot());
  EXPECT_EQ("", uri.pool());
  EXPECT_TRUE(uri.parse("p/i"));
  EXPECT_EQ("", uri.snapshot());
}

}  // namespace
