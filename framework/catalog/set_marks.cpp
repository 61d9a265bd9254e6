/*
 * Reads a set's catalog marks out of a view document, and turns them into the reason, if there is
 * one, that the set may not be restored or built on.
 */
#include "framework/catalog/set_marks.h"

const char* const SET_MARKS_MEMBER = "catalog_state";

Set_Marks Set_Marks::of(const json::Value& document) {
  Set_Marks m;
  // Each mark is read on its own, so a member of the wrong type keeps its default while the others
  // still apply; "verify" is copied whatever its type.
  if (!document.is_object() || !document.contains(SET_MARKS_MEMBER)) return m;
  const json::Value& marks = document[SET_MARKS_MEMBER];
  if (!marks.is_object()) return m;
  if (marks.contains("state") && marks["state"].is_string()) m.state = marks["state"].get<std::string>();
  if (marks.contains("protected") && marks["protected"].is_boolean()) m.is_protected = marks["protected"].get<bool>();
  if (marks.contains("damaged_by") && marks["damaged_by"].is_string()) {
    m.damaged_by = marks["damaged_by"].get<std::string>();
  }
  if (marks.contains("verify")) m.verify = marks["verify"];
  return m;
}

std::string Set_Marks::unusable_because(const std::string& set_uuid) const {
  // Deletion is checked before damage, so a set that is both deleting and damaged reports only the
  // deletion.
  if (deleting()) return "set " + set_uuid + " is being deleted";
  if (!damaged()) return std::string();
  // For set "A", damaged_by "A" blames A itself, while damaged_by "B" names B as the set A builds
  // on.
  if (damaged_by == set_uuid) return "set " + set_uuid + " is damaged (verify found bad objects in it)";
  return "set " + set_uuid + " is damaged (verify found bad objects in set " + damaged_by +
         ", which it builds on)";
}
