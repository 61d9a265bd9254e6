// The few fields read from an S3 service's XML replies (UploadId, ETag,
// error Code and Message, the versions of a key). Not a general XML parser:
// it finds elements by name in a reply that is already bounded in size,
// decodes the five predefined entities and numeric character references,
// and refuses anything it does not understand by finding nothing.
#ifndef FRAMEWORK_STORAGE_S3_XML_H
#define FRAMEWORK_STORAGE_S3_XML_H

#include <string>
#include <vector>

namespace s3_xml {

// The decoded text of the first element <name>...</name> in `xml`; false
// when there is none (or its text holds markup or a bad reference).
bool text(const std::string& xml, const std::string& name, std::string& out);

// One child element of a list reply, in document order: its name and the
// raw XML between its tags.
struct Element {
  std::string name;
  std::string inner;
};

// The elements named one of `names` in `xml`, in document order, not nested
// in one another (as <Version> and <DeleteMarker> in a listing).
std::vector<Element> elements(const std::string& xml, const std::vector<std::string>& names);

// `text` with the five XML special characters escaped, for request bodies.
std::string escape(const std::string& text);

}  // namespace s3_xml

#endif
