// A bound on the nesting of JSON text, checked on the raw text before it is
// parsed, so a deeply nested document costs one pass over its bytes and
// nothing more.
#ifndef AGENT_CLOUDOS_WEBSVC_JSON_DEPTH_H
#define AGENT_CLOUDOS_WEBSVC_JSON_DEPTH_H

#include <string>

// True when no array or object in `text` lies deeper than `max_depth`
// levels (a top-level array is level 1). Brackets inside strings do not
// count. The text need not be valid JSON: this only bounds the parser's
// work, the parser still judges the text.
bool json_depth_within(const std::string& text, unsigned max_depth);

#endif
