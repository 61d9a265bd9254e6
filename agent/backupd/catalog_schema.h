// The catalog's schema, versioned: a one-row table schema_version holds the
// version a database is at, and ordered migrations, written once per
// engine, take it from any older version to CATALOG_SCHEMA_VERSION. A
// SQLite catalog from before versioning counts as version 0.
#ifndef AGENT_BACKUPD_CATALOG_SCHEMA_H
#define AGENT_BACKUPD_CATALOG_SCHEMA_H

class Catalog_Engine;

// The version this program writes and reads.
extern const int CATALOG_SCHEMA_VERSION;

// Brings the catalog to CATALOG_SCHEMA_VERSION in one transaction, which
// other processes migrating the same catalog wait for. Refuses (false,
// logged) a catalog at a newer version than this program knows.
bool migrate_catalog(Catalog_Engine& engine);

#endif
