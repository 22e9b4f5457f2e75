// The index of recordings: an SQLite database on the card with one row per
// recording (full path, start and end time in seconds since 1970 UTC).
//
// Thread-safety: safe for concurrent use. One lock guards the handle, so no
// statement is stepped on two threads at once and Close may come at any time;
// every call after Close fails with ErrDbClosed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/interfaces.h"
#include "interfaces/thread_annotations.h"

struct sqlite3;

namespace hovar::sdcard {

// One row as kSdcardArchive answers it, shared with the web front end.
using Video = ArchiveVideo;

extern const Error ErrDbClosed;  // "sql: database is closed"
extern const Error ErrDbFull;    // "database or disk is full": the card has no room

// The table's creation statement, exactly as the database keeps it.
extern const char kCreateTable[];

class IndexDB {
 public:
  // Creates the file (mode 0644) when missing, opens it and makes the table.
  static Result<std::shared_ptr<IndexDB>> Open(const std::string& mappedPath);
  ~IndexDB();
  IndexDB(const IndexDB&) = delete;
  IndexDB& operator=(const IndexDB&) = delete;

  [[nodiscard]] Error Ping();
  [[nodiscard]] Error Insert(const std::string& path, int64_t start, int64_t end);
  [[nodiscard]] Error UpdateEnd(const std::string& path, int64_t end);
  [[nodiscard]] Error Delete(const std::string& path);
  // Rows with start >= from and end <= to, in file-name order; file names as
  // the bus answers them ("rec/..."). Unreadable rows are logged and skipped.
  Result<std::vector<Video>> Archive(Logger& log, int64_t from, int64_t to);
  // Brings the rows in line with the recordings on the card: files maps the
  // board path of each recording to its modification time (seconds).
  [[nodiscard]] Error Check(Logger& log, std::map<std::string, int64_t> files, const Zone& zone);
  [[nodiscard]] Error Close();

 private:
  explicit IndexDB(sqlite3* db) : db_(db) {}
  // Runs one statement to its end under mu_; code gets SQLite's extended result.
  Error execLocked(const char* sql, std::initializer_list<Value> params, int* code = nullptr)
      REQUIRES(mu_);
  Error exec(const char* sql, std::initializer_list<Value> params, int* code = nullptr);

  Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);  // nullptr once closed
};

// A number as the bus brings it: a double (finite, within int64, truncated),
// an int64_t or int, or decimal text with an optional sign and nothing after.
// Anything else: "type error".
Result<int64_t> I2Num(const Value& v);

}  // namespace hovar::sdcard
