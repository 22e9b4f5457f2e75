/*
 * Keeps the table of recordings in SQLite and reconciles it with the files found on the card. Open
 * creates the file and table; single-row changes then go through exec, which takes the lock and
 * runs one statement to its end, while Archive and Check step their own statements under the same
 * lock. Check first reads all rows, then adds or repairs what the card has, and last removes rows
 * whose file is gone. I2Num stands apart and turns loosely typed values into integers.
 */
#include "services/sdcard/sdcard_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "interfaces/fmt.h"
#include "interfaces/thread_annotations.h"

namespace hovar::sdcard {
namespace {

constexpr char kRecDir[] = "/tmp/sd/rec/";
// The archive's names keep the directory part of "/tmp/sd/rec": every
// leading character of this set goes.
constexpr std::string_view kTrimSet = "/tmp/sd";
// The start of a file whose name is no time: the zero time point,
// 0001-01-01 00:00:00 UTC.
constexpr int64_t kZeroTime = -62135596800;

constexpr char kInsert[] =
    "INSERT INTO videofiles (file_name, time_start, time_end) \n\t\t\tVALUES (?,?,?)\n\t\t\t;";
constexpr char kRepairEnd[] =
    "UPDATE videofiles\n\t\t\t\t\tSET time_end = ?\n\t\t\t\t\tWHERE file_name = ?\n\t\t\t\t\t;";
constexpr char kRemove[] = "DELETE FROM videofiles WHERE file_name IN (?);";
constexpr char kNewFile[] =
    "INSERT INTO videofiles (file_name, time_start, time_end) \n\t\tVALUES (?,?,?);";
constexpr char kFinalise[] =
    "UPDATE videofiles\n\t\t\t\tSET time_end = ?\n\t\t\t\tWHERE file_name = ?\n\t\t\t\t;";
constexpr char kDeleteOldest[] = "DELETE FROM videofiles WHERE file_name = ?";
constexpr char kReadAll[] = "SELECT * FROM videofiles";
constexpr char kArchive[] =
    "SELECT *\n\t\tFROM videofiles\n\t\tWHERE videofiles.time_start >= ?\n\t\tAND "
    "videofiles.time_end <= ?\n\t\tORDER BY videofiles.file_name\n\t\t;";

Error DbError(sqlite3* db) { return Error::New(sqlite3_errmsg(db)); }

// A statement that finalises itself.
struct Stmt {
  // Every Stmt is declared after the lock of its scope or inside a call that requires it, so it is
  // finalised while the lock is still held. Close relies on this: sqlite3_close refuses a handle
  // with open statements.
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

Error Bind(sqlite3* db, sqlite3_stmt* s, std::initializer_list<Value> params) {
  // SQLite counts parameters from 1.
  int i = 1;
  for (const Value& v : params) {
    int rc = SQLITE_OK;
    if (const auto* n = v.As<int64_t>()) {
      rc = sqlite3_bind_int64(s, i, *n);
    } else if (const auto* t = v.As<std::string>()) {
      // SQLITE_TRANSIENT makes SQLite copy the text. Check needs that: its parameter list is gone
      // when Bind returns, before the statement is stepped.
      rc = sqlite3_bind_text(s, i, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      return Error::New("unsupported parameter type " + v.TypeName());
    }
    if (rc != SQLITE_OK) return DbError(db);
    ++i;
  }
  return Error();
}

// The start time a recording's name holds, in zone: "2006_01_02-15_04_05".
std::optional<int64_t> NameTime(std::string_view name, const Zone& zone) {
  struct tm t {};
  int n = 0;
  std::string s(name);
  // %n isn't counted among the six results; it stores how many characters were used. Together with
  // the length of 19 it refuses trailing text and shortened fields such as a one-digit month.
  if (sscanf(s.c_str(), "%4d_%2d_%2d-%2d_%2d_%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
             &t.tm_min, &t.tm_sec, &n) != 6 ||
      static_cast<size_t>(n) != s.size() || s.size() != 19) {
    return std::nullopt;
  }
  if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
      t.tm_min > 59 || t.tm_sec > 59) {
    return std::nullopt;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // timegm reads the fields as UTC, so the zone's offset comes off afterwards:
  // "2026_01_01-10_00_00" at GMT+3 gives 1767261600 - 10800 = 1767250800.
  return static_cast<int64_t>(timegm(&t)) - zone.offsetSec;
}

}  // namespace

const Error ErrDbClosed = Error::New("sql: database is closed");
const Error ErrDbFull = Error::New("database or disk is full");
const char kCreateTable[] =
    "\n\t\tCREATE TABLE IF NOT EXISTS videofiles (\n\t\t\tfile_name TEXT PRIMARY KEY UNIQUE NOT "
    "NULL,\n\t\t\ttime_start INTEGER NOT NULL,\n\t\t\ttime_end INTEGER NOT NULL\n\t\t);";

Result<std::shared_ptr<IndexDB>> IndexDB::Open(const std::string& path) {
  // The file is made here because SQLite is opened without SQLITE_OPEN_CREATE; this is also where
  // its mode is set.
  if (access(path.c_str(), F_OK) != 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
    close(fd);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed, in that
    // order. Only when SQLite couldn't allocate one is db null.
    Error err = Error::New(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return err;
  }
  // Check tells a duplicate key from other constraint failures by the extended code.
  sqlite3_extended_result_codes(db, 1);
  std::shared_ptr<IndexDB> out(new IndexDB(db));
  if (Error e = out->exec(kCreateTable, {})) {
    (void)out->Close();
    return e;
  }
  return out;
}

// An earlier explicit Close does no harm, since a second one finds db_ null and returns no error.
IndexDB::~IndexDB() { (void)Close(); }

Error IndexDB::execLocked(const char* sql, std::initializer_list<Value> params, int* code) {
  if (db_ == nullptr) return ErrDbClosed;
  Stmt st;
  if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) return DbError(db_);
  if (Error e = Bind(db_, st.s, params)) return e;
  int rc = sqlite3_step(st.s);
  while (rc == SQLITE_ROW) rc = sqlite3_step(st.s);
  // code is written only once the statement has been stepped; a failure to prepare or bind leaves
  // the caller's value as it was.
  if (code) *code = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_extended_errcode(db_);
  // The low byte of an extended code is the primary one, so each variety of SQLITE_FULL ends up as
  // ErrDbFull.
  if (rc != SQLITE_DONE && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL) return ErrDbFull;
  if (rc != SQLITE_DONE) return DbError(db_);
  return Error();
}

Error IndexDB::exec(const char* sql, std::initializer_list<Value> params, int* code) {
  MutexLock lock(mu_);
  return execLocked(sql, params, code);
}

Error IndexDB::Ping() {
  MutexLock lock(mu_);
  return db_ ? Error() : ErrDbClosed;
}

// A path that already has a row breaks the primary key and comes back as an error; the old row
// stays.
Error IndexDB::Insert(const std::string& path, int64_t start, int64_t end) {
  return exec(kNewFile, {path, start, end});
}

// The parameters follow the order of the placeholders, end before path. A path without a row
// changes nothing and is no error.
Error IndexDB::UpdateEnd(const std::string& path, int64_t end) {
  return exec(kFinalise, {end, path});
}

Error IndexDB::Delete(const std::string& path) { return exec(kDeleteOldest, {path}); }

Result<std::vector<Video>> IndexDB::Archive(Logger& log, int64_t from, int64_t to) {
  MutexLock lock(mu_);
  if (db_ == nullptr) return ErrDbClosed;
  Stmt st;
  if (sqlite3_prepare_v2(db_, kArchive, -1, &st.s, nullptr) != SQLITE_OK) return DbError(db_);
  if (Error e = Bind(db_, st.s, {from, to})) return e;
  std::vector<Video> out;
  int rc;
  // rc outlives the loop so that the check below can tell the end of the rows from a read that
  // failed; in the latter case the rows gathered so far are not returned.
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    if (sqlite3_column_type(st.s, 0) != SQLITE_TEXT) {
      log.Errorf("%s", "can't scan a row: file_name is not text");
      continue;
    }
    std::string_view name(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(st.s, 0)));
    // "/tmp/sd/rec/a.mp4" loses characters up to the "r", the first one outside the set, and
    // becomes "rec/a.mp4". A name made only of characters from the set becomes empty.
    size_t keep = name.find_first_not_of(kTrimSet);
    name.remove_prefix(keep == std::string_view::npos ? name.size() : keep);
    // The name is copied here because SQLite's text pointer is good only until the next step.
    out.push_back(
        {std::string(name), sqlite3_column_int64(st.s, 1), sqlite3_column_int64(st.s, 2)});
  }
  if (rc != SQLITE_DONE) return DbError(db_);
  return out;
}

// files is taken by value and used up as a work list: a row that is in order strikes its file out,
// and whatever remains is inserted or repaired. The lock is released between the three stages, so
// other calls may run in between.
Error IndexDB::Check(Logger& log, std::map<std::string, int64_t> files, const Zone& zone) {
  std::vector<std::string> removal;
  {
    MutexLock lock(mu_);
    if (db_ == nullptr) return ErrDbClosed;
    Stmt st;
    if (sqlite3_prepare_v2(db_, kReadAll, -1, &st.s, nullptr) != SQLITE_OK) return DbError(db_);
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
      if (sqlite3_column_type(st.s, 0) != SQLITE_TEXT) {
        log.Errorf("can't scan db row: %s", "file_name is not text");
        continue;
      }
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(st.s, 0)));
      auto it = files.find(name);
      if (it == files.end()) {
        // Rows without a file are only noted here and deleted after the read has ended, so the
        // table doesn't change under the running SELECT.
        removal.push_back(name);
      } else if (sqlite3_column_int64(st.s, 2) > sqlite3_column_int64(st.s, 1)) {
        // A row whose end isn't after its start, say 100 and 100, is unfinished. Its file stays in
        // the list, the insert below hits the existing key, and the end becomes the file's
        // modification time.
        files.erase(it);
      }
    }
    if (rc != SQLITE_DONE) log.Errorf("%s", DbError(db_));
  }
  for (const auto& [path, mtime] : files) {
    // Paths must begin with kRecDir: only its length is used, and substr throws on a path shorter
    // than that.
    std::string base = path.substr(std::strlen(kRecDir));
    std::string_view stem(base);
    if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".mp4") stem.remove_suffix(4);
    std::optional<int64_t> start = NameTime(stem, zone);
    if (!start) {
      log.Errorf("parsing time %q as %q: cannot parse", std::string(stem), kLayoutFileName);
      // A file with an unreadable name still gets a row, so that it stays in the index.
      start = kZeroTime;
    }
    int code = 0;
    Error err = exec(kInsert, {path, *start, mtime}, &code);
    if (!err) continue;
    if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE) {
      if (Error e = exec(kRepairEnd, {mtime, path})) log.Errorf("can't update time end: %v", e);
    } else {
      log.Errorf("failed to insert into DB: %s", err);
    }
  }
  if (!removal.empty()) {
    MutexLock lock(mu_);
    if (db_ == nullptr) return ErrDbClosed;
    Stmt st;
    if (sqlite3_prepare_v2(db_, kRemove, -1, &st.s, nullptr) != SQLITE_OK) return DbError(db_);
    for (const std::string& path : removal) {
      // A statement that has been stepped must be reset before SQLite accepts new parameters; on
      // the first round this changes nothing.
      sqlite3_reset(st.s);
      if (Error e = Bind(db_, st.s, {path})) return e;
      if (sqlite3_step(st.s) != SQLITE_DONE) return DbError(db_);
    }
    log.Warnf("An entry in the database about the file was not found. Removal %v row(s) from DB",
              removal.size());
  }
  log.Info("Check DB complete");
  return Error();
}

Error IndexDB::Close() {
  MutexLock lock(mu_);
  if (db_ == nullptr) return Error();
  // Taking the lock first means that no other method is in the middle of a statement.
  int rc = sqlite3_close(db_);
  Error err = rc == SQLITE_OK ? Error() : DbError(db_);
  db_ = nullptr;
  return err;
}

Result<int64_t> I2Num(const Value& v) {
  if (const auto* d = v.As<double>()) {
    // 2^63 itself is out of range; a cast of NaN, Inf or beyond is undefined.
    constexpr double kLimit = 9223372036854775808.0;
    // The fraction is cut before the limits are tested, so 3.9 gives 3 and -3.9 gives -3. -2^63
    // itself is a valid int64_t, hence the strict comparison on that side.
    if (!std::isfinite(*d) || std::trunc(*d) >= kLimit || std::trunc(*d) < -kLimit) {
      return Error::New("type error");
    }
    return static_cast<int64_t>(std::trunc(*d));
  }
  if (const auto* n = v.As<int64_t>()) return *n;
  if (const auto* n = v.As<int>()) return int64_t{*n};
  if (const auto* t = v.As<std::string>()) {
    std::string_view s(*t);
    // from_chars knows no plus sign, so one is removed: "+5" gives 5. "+-5" keeps its plus and is
    // refused, and "++5" fails on the second one.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The end pointer catches text such as "12a", and ec catches numbers beyond int64_t. Testing
    // for empty first keeps front() off an empty view.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.front() == '+') {
      return Error::New("type error");
    }
    return out;
  }
  return Error::New("type error");
}

}  // namespace hovar::sdcard
