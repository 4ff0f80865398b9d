#pragma once
// The SQL of the delivery history on disk (desktop/history_store.cpp): the
// layout of the file and every statement that reads or changes it. Kept
// here so that the store's tests can ask SQLite how it runs each one.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::desktop::history_sql {

// Raised when the layout of the tables changes; a file with a higher number
// was written by a newer program and is left alone.
inline constexpr int kSchemaVersion = 3;

// A new file's layout.
//
// Entries are found by id through `id_lookup` (a 64-bit hash of the id and
// the entry's seq), not through an index on `deliveries(id)`: ids are
// random, so an index on them takes every new entry at a random place and a
// write of a few hundred entries touches most of that index's pages. The
// writer adds the newest entries to `id_lookup` in bulk instead, sorted, so
// that many go into each page it touches (see HistoryStore::updateLookup);
// meta's "lookupSeq" is the highest seq it has taken in, and the entries
// after it are found by reading them, newest first.
inline constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS deliveries(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL,
  at TEXT NOT NULL,
  at_unix INTEGER NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  request_path TEXT NOT NULL,
  status_code INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  failed INTEGER NOT NULL,
  error TEXT NOT NULL,
  source TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  endpoint_id TEXT NOT NULL,
  rule TEXT NOT NULL,
  transformed INTEGER NOT NULL,
  headers TEXT,
  body TEXT NOT NULL,
  whole_body BLOB,
  body_truncated INTEGER NOT NULL,
  response TEXT,
  replay_of TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  signature TEXT NOT NULL DEFAULT '',
  edited INTEGER NOT NULL DEFAULT 0,
  resigned INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS deliveries_at ON deliveries(at_unix);
CREATE TABLE IF NOT EXISTS id_lookup(hash INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(hash, seq)) WITHOUT ROWID;
)sql";

// Brings a file of format 1 to format 2: the signature verdict and the
// marks of edited and re-signed replays (entries of before have none).
inline constexpr const char* kFrom1To2 = R"sql(
ALTER TABLE deliveries ADD COLUMN signature TEXT NOT NULL DEFAULT '';
ALTER TABLE deliveries ADD COLUMN edited INTEGER NOT NULL DEFAULT 0;
ALTER TABLE deliveries ADD COLUMN resigned INTEGER NOT NULL DEFAULT 0;
)sql";

// Brings a file of format 2 to format 3: the index on ids gives way to the
// lookup table, which the writer fills from the stored entries in bulk.
inline constexpr const char* kFrom2To3 = R"sql(
DROP INDEX IF EXISTS deliveries_id;
CREATE TABLE IF NOT EXISTS id_lookup(hash INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(hash, seq)) WITHOUT ROWID;
DELETE FROM meta WHERE key = 'lookupSeq';
)sql";

// The columns a whole entry is read from, in the order the store reads them.
#define QUILLFEN_HISTORY_COLUMNS                                                                             \
    "id, at, method, path, request_path, status_code, duration_ms, event_id, failed, error, source, endpoint, " \
    "endpoint_id, rule, transformed, headers, body, whole_body, response, replay_of, signature, edited, resigned"

// Writes `rows` entries in one statement, kInsertColumns values each: a
// batch goes in as few statements as possible, since each one costs SQLite
// a start and an end of its own. OR ROLLBACK: a row that fails ends the
// whole transaction, which the writer rolls back anyway; with the default
// (undo only the failing statement) SQLite keeps a journal of every
// multi-row INSERT, written to a temporary file once it holds a few pages.
inline constexpr int kInsertColumns = 26;
inline std::string insertRows(int rows) {
    std::string sql =
        "INSERT OR ROLLBACK INTO deliveries(id, at, at_unix, method, path, request_path, status_code, duration_ms, event_id, "
        "failed, error, source, endpoint, endpoint_id, rule, transformed, headers, body, whole_body, "
        "body_truncated, response, replay_of, bytes, signature, edited, resigned) VALUES";
    for (int r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ",(";
        for (int c = 0; c < kInsertColumns; ++c) sql += c == 0 ? "?" : ",?";
        sql += ')';
    }
    return sql;
}

// Retention: by age; by size, the oldest entries (read oldest first, only
// as far as their bytes reach the excess) up to a seq. Both removals hand
// back what they removed, for the lookup and the byte count.
inline constexpr const char* kPruneByAge = "DELETE FROM deliveries WHERE at_unix < ? RETURNING seq, id, bytes";
inline constexpr const char* kOldestSizes = "SELECT seq, bytes FROM deliveries ORDER BY seq";
inline constexpr const char* kPruneUpTo = "DELETE FROM deliveries WHERE seq <= ? RETURNING seq, id, bytes";

// The lookup: its high-water mark, the entries after it, and its rows.
inline constexpr const char* kLookupSeq = "SELECT value FROM meta WHERE key = 'lookupSeq'";
inline constexpr const char* kSetLookupSeq = "INSERT OR REPLACE INTO meta(key, value) VALUES('lookupSeq', ?)";
// Fills the lookup with the entries after the mark in one statement, in
// key order; id_hash is the store's own SQL function (idHash below).
inline constexpr const char* kLookupFill =
    "INSERT OR IGNORE INTO id_lookup(hash, seq) SELECT id_hash(id), seq FROM deliveries WHERE seq > ? ORDER BY 1, 2";
inline constexpr const char* kLastSeq = "SELECT MAX(seq) FROM deliveries";
inline constexpr const char* kBacklog = "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM deliveries WHERE seq > ?";
inline constexpr const char* kLookupRemove = "DELETE FROM id_lookup WHERE hash = ? AND seq = ?";

// An entry by id: first among the entries the lookup does not hold yet
// (the newest), then through the lookup.
inline constexpr const char* kFindRecent =
    "SELECT " QUILLFEN_HISTORY_COLUMNS " FROM deliveries WHERE seq > ?1 AND id = ?2 ORDER BY seq DESC LIMIT 1";
inline constexpr const char* kFindLookedUp =
    "SELECT " QUILLFEN_HISTORY_COLUMNS
    " FROM deliveries WHERE seq IN (SELECT seq FROM id_lookup WHERE hash = ?1) AND id = ?2 ORDER BY seq DESC LIMIT 1";

// Pages of the list.
inline constexpr const char* kCount = "SELECT COUNT(*) FROM deliveries";
inline constexpr const char* kNewestSeqs = "SELECT seq FROM deliveries ORDER BY seq DESC LIMIT ? OFFSET ?";
inline constexpr const char* kFilterColumns =
    "SELECT seq, method, path, status_code, failed, source, endpoint, endpoint_id, rule, transformed, "
    "CASE WHEN ? THEN body ELSE '' END FROM deliveries ORDER BY seq DESC";
inline constexpr const char* kRowBySeq = "SELECT " QUILLFEN_HISTORY_COLUMNS " FROM deliveries WHERE seq = ?";

#undef QUILLFEN_HISTORY_COLUMNS

// The key of an id in the lookup: 64-bit FNV-1a of its bytes. Entries whose
// ids share a key are told apart by the id itself.
inline int64_t idHash(std::string_view id) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : id) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return static_cast<int64_t>(h);
}

}  // namespace quillfen::desktop::history_sql
