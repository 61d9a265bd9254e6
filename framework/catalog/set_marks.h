// The marks the catalog keeps on a backup set besides its document: its
// state ("active", or "deleting" while retention removes it), a hand
// protection from retention, the damaged set its chain holds (itself when
// its own objects are bad) and the outcome of its last verify. backupd's
// views hand them out inside each document as the member "catalog_state"
// (docs/backupd.md); documents from a backupd without them read as active,
// unprotected and undamaged.
#ifndef FRAMEWORK_CATALOG_SET_MARKS_H
#define FRAMEWORK_CATALOG_SET_MARKS_H

#include <string>

#include "framework/json/json.h"

// The member of a view's document that holds the marks.
extern const char* const SET_MARKS_MEMBER;

struct Set_Marks {
  std::string state = "active";
  bool is_protected = false;
  std::string damaged_by;  // empty: not known to be damaged
  json::Value verify;      // the last verify's record, null when none

  // Reads the marks of a view's document; a document without them (or
  // with members of the wrong type) keeps the defaults for those.
  static Set_Marks of(const json::Value& document);

  bool deleting() const { return state == "deleting"; }
  bool damaged() const { return !damaged_by.empty(); }
  // Why set `set_uuid` must not be restored or built on, or "" when it
  // may: "set S is damaged (verify found bad objects in set D)", "set S is
  // being deleted".
  std::string unusable_because(const std::string& set_uuid) const;
};

#endif
