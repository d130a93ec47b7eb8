#include "daemon/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "daemon/hash_cache.h"
#include "support/durable_file.h"
#include "support/error.h"
#include "support/files.h"
#include "support/helper_thread.h"
#include "support/logger.h"

namespace tavel {

namespace {

constexpr const char* kFileName = "state.db";
// The layout of the file below; a file of version 1 is brought to it, one of
// any other is set aside.
constexpr int kVersion = 2;
// A batch gathers the marks queued this long after the first one, so that
// a burst is written in few transactions.
constexpr auto kGather = std::chrono::milliseconds(2);
// Marks that nobody waits for wait for an owed batch to join, and are
// flushed on their own at the first quiet moment (nothing queued for this
// long) or after a second at most: a power cut then sends again only the
// files delivered in its last moments, and a burst's deliveries, which come
// close together, still share their flushes.
constexpr auto kQuietMoment = std::chrono::milliseconds(50);
constexpr auto kLazy = std::chrono::seconds(1);
// How long the daemon's store waits for the file's lock when another
// program holds it (a backup, sqlite3 by hand), before it keeps the batch
// for a later try: alarms must not wait on someone else's transaction.
// `send`, which writes one mark and ends, waits longer.
constexpr int kBusyMs = 200;
constexpr int kBusyMsWithoutThread = 5000;
// Between tries while writes fail.
constexpr auto kRetry = std::chrono::seconds(1);

// Made in one transaction: a file is either complete or has no tables.
constexpr const char* kSchema =
    "PRAGMA auto_vacuum=INCREMENTAL;"
    "BEGIN;"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE files(path TEXT PRIMARY KEY NOT NULL, digest TEXT NOT NULL,"
    " size INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, owed INTEGER NOT NULL) WITHOUT ROWID;"
    "PRAGMA user_version=2;";

// Version 1 kept the files in a rowid table with an index on the path: two
// trees to write for every mark. The entries are kept, in one transaction.
constexpr const char* kFromVersion1 =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE files2(path TEXT PRIMARY KEY NOT NULL, digest TEXT NOT NULL,"
    " size INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, owed INTEGER NOT NULL) WITHOUT ROWID;"
    "INSERT INTO files2 SELECT path, digest, size, mtime, ctime, inode, owed FROM files"
    " WHERE path IS NOT NULL AND path <> '';"
    "DROP TABLE files;"
    "ALTER TABLE files2 RENAME TO files;"
    "PRAGMA user_version=2;"
    "COMMIT;";

// The clock the file system stamps files with: a file changed after this
// moment never has an older change time.
std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Error SqlError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Status Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  Error e(std::string(message ? message : sqlite3_errmsg(db)));
  sqlite3_free(message);
  return e;
}

struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

Result<Stmt> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return SqlError(db, "prepare");
  }
  return Stmt(s);
}

std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
              : std::string();
}

Result<std::int64_t> SingleInteger(sqlite3* db, const char* sql) {
  Result<Stmt> s = Prepare(db, sql);
  if (!s.ok()) return s.error();
  if (sqlite3_step(s->get()) != SQLITE_ROW) return SqlError(db, sql);
  return static_cast<std::int64_t>(sqlite3_column_int64(s->get(), 0));
}

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// Whether the last failure on `db` was about the file's content (damaged,
// not a database, not our layout) rather than the system refusing (no
// descriptor, no memory, no permission, a read error), which must not cost
// the file.
bool ContentError(sqlite3* db) {
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_ERROR:
    case SQLITE_MISMATCH:
    case SQLITE_SCHEMA:
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

// `damaged`: set when the failure is the file's content.
Result<Db> OpenDb(const std::string& file, int flags, bool& damaged) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return SqlError(raw, "open " + file);
  sqlite3_busy_timeout(raw, kBusyMsWithoutThread);
  // A small page cache: the marks of a burst touch few pages (paths that
  // arrive together sort together), and the default 2 MiB would be most of
  // what the store adds to the daemon's memory.
  if (Status s = Exec(raw, "PRAGMA cache_size=-256; PRAGMA journal_mode=WAL;"); !s.ok()) {
    damaged = ContentError(raw);
    return Error("open " + file + ": " + s.error().text());
  }
  return db;
}

Status ReadChecked(sqlite3* db, std::int64_t& createdNs, std::vector<StateEntry>& entries,
                   bool& damaged) {
  // Whether a failure is the file's content is read off the connection at
  // once: finishing any statement afterwards clears what it says.
  auto failed = [&](Error e) -> Status {
    if (!damaged) damaged = ContentError(db);
    return e;
  };
  Result<Stmt> check = Prepare(db, "PRAGMA quick_check(1);");
  if (!check.ok()) return failed(check.error());
  if (sqlite3_step(check->get()) != SQLITE_ROW) return failed(SqlError(db, "check"));
  if (std::string verdict = ColumnText(check->get(), 0); verdict != "ok") {
    damaged = true;
    return Error("damaged: " + verdict);
  }
  check->reset();
  Result<std::int64_t> version = SingleInteger(db, "PRAGMA user_version;");
  if (!version.ok()) return failed(version.error());
  if (*version == 1) {
    if (Status s = Exec(db, kFromVersion1); !s.ok()) {
      Status refused = failed(Error("bring version 1 up to date: " + s.error().text()));
      (void)Exec(db, "ROLLBACK;");
      return refused;
    }
    version = kVersion;
  }
  if (*version != kVersion) {
    damaged = true;
    return Error("unknown version " + std::to_string(*version));
  }
  Result<Stmt> created = Prepare(db, "SELECT value FROM meta WHERE key='created';");
  if (!created.ok()) return failed(created.error());
  const int step = sqlite3_step(created->get());
  // Every file we make has the row: one without it is damaged, whereas a
  // read error is the system's and must not cost the file.
  if (step == SQLITE_DONE) {
    damaged = true;
    return Error("no creation time");
  }
  if (step != SQLITE_ROW) return failed(SqlError(db, "read the creation time"));
  createdNs = sqlite3_column_int64(created->get(), 0);
  Result<Stmt> rows =
      Prepare(db, "SELECT path, digest, size, mtime, ctime, inode, owed FROM files;");
  if (!rows.ok()) return failed(rows.error());
  int rc;
  while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
    sqlite3_stmt* s = rows->get();
    StateEntry e;
    e.path = ColumnText(s, 0);
    if (e.path.empty()) continue;
    e.digest = ColumnText(s, 1);
    e.stamp = {sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 4),
               sqlite3_column_int64(s, 5)};
    e.owed = sqlite3_column_int64(s, 6) != 0;
    entries.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return failed(SqlError(db, "read"));
  return {};
}

// Checks the file's integrity and version and reads it whole. `damaged`:
// set when the failure is the file's content.
Status ReadAll(sqlite3* db, std::int64_t& createdNs, std::vector<StateEntry>& entries,
               bool& damaged) {
  Status s = ReadChecked(db, createdNs, entries, damaged);
  if (!s.ok() && !damaged) damaged = ContentError(db);
  return s;
}

Status Create(sqlite3* db, std::int64_t createdNs) {
  const std::string sql = std::string(kSchema) + "INSERT INTO meta(key, value) VALUES('created', " +
                          std::to_string(createdNs) + ");COMMIT;";
  return Exec(db, sql.c_str());
}

// Renames the file and its log out of the way; the new name is returned.
std::string SetAside(const std::string& file) {
  const std::string aside = file + ".damaged-" +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  ::rename(file.c_str(), aside.c_str());
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = file + suffix;
    ::rename(side.c_str(), (aside + suffix).c_str());
  }
  // The renames, before a new file takes the old name.
  (void)SyncDir(ParentDir(file));
  return aside;
}

}  // namespace

std::optional<std::string> OpenStateDir(const std::string& dir) {
  auto unusable = [&dir](const Error& cause) -> std::optional<std::string> {
    logger().Warn("State directory unusable, running without state",
                  {{"dir", dir}, {"error", cause}});
    return std::nullopt;
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return unusable(PosixError("mkdir", dir, errno));
  }
  // Flushed into its parent at every start, before anything in it is
  // counted on: a directory made by a run that was killed before it could
  // flush it would otherwise go with the next power cut, and everything in
  // it with it, the next start taken for a first one.
  if (Status s = SyncDir(ParentDir(dir)); !s.ok() && s.error().sys_errno() != EINVAL) {
    return unusable(s.error());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return unusable(PosixError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return unusable(PosixError("open", dir, ENOTDIR));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return unusable(PosixError("access", dir, errno));
  return dir;
}

Result<std::unique_ptr<StateStore>> StateStore::Open(const std::string& dir) {
  const std::string file = dir + "/" + kFileName;
  struct stat st {};
  const bool existed = ::lstat(file.c_str(), &st) == 0;
  if (existed) {
    bool damaged = false;
    Result<Db> db = OpenDb(file, SQLITE_OPEN_READWRITE, damaged);
    std::int64_t createdNs = 0;
    std::vector<StateEntry> entries;
    Status read = db.ok() ? ReadAll(db->get(), createdNs, entries, damaged) : Status(db.error());
    // A file the system would not let us read is kept for a later start.
    if (!read.ok() && !damaged) return read.error();
    if (read.ok()) {
      std::unique_ptr<StateStore> store(new StateStore(db->release(), file, false, true));
      store->createdNs_ = createdNs;
      store->entries_ = std::move(entries);
      return store;
    }
    db = Db();
    const std::string aside = SetAside(file);
    logger().Warn("State file unusable, set aside; starting a new one",
                  {{"file", file}, {"moved_to", aside}, {"error", read.error()}});
  }
  bool damaged = false;
  Result<Db> db = OpenDb(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, damaged);
  if (!db.ok()) return db.error();
  const std::int64_t createdNs = NowNs();
  if (Status s = Create(db->get(), createdNs); !s.ok()) {
    db = Db();
    ::unlink(file.c_str());
    return Error("create " + file + ": " + s.error().text());
  }
  std::unique_ptr<StateStore> store(new StateStore(db->release(), file, true, true));
  store->createdNs_ = createdNs;
  return store;
}

std::unique_ptr<StateStore> StateStore::OpenExisting(const std::string& dir) {
  const std::string file = dir + "/" + kFileName;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  bool damaged = false;
  Result<Db> db = OpenDb(file, SQLITE_OPEN_READWRITE, damaged);
  if (!db.ok()) return nullptr;
  Result<std::int64_t> version = SingleInteger(db->get(), "PRAGMA user_version;");
  if (!version.ok() || *version != kVersion) return nullptr;
  return std::unique_ptr<StateStore>(new StateStore(db->release(), file, false, false));
}

void RecordDelivered(const std::string& dir, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::unique_ptr<StateStore> store = StateStore::OpenExisting(dir);
  if (!store) return;
  for (const std::string& path : paths) {
    Result<FileSnapshot> read = snapshotFile(path, 0);
    if (read.ok()) store->Record(path, read->digest, read->stamp);
  }
}

StateStore::StateStore(sqlite3* db, std::string file, bool fresh, bool threaded)
    : db_(db), file_(std::move(file)), fresh_(fresh) {
  // Every batch is flushed: an owed mark must survive a power cut once its
  // request starts, and so must the end of a job, or a cut sends the file
  // again at every start.
  (void)Exec(db_, "PRAGMA synchronous=FULL;");
  if (!threaded) return;
  sqlite3_busy_timeout(db_, kBusyMs);
  Result<std::thread> t = StartHelperThread([this] { Run(); });
  // Without its thread the store writes on the caller's thread.
  if (t.ok()) thread_ = std::move(t).value();
}

StateStore::~StateStore() {
  Close();
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

std::uint64_t StateStore::Queue(Op op) {
  const bool owed = op.kind == OpKind::kOwe || op.kind == OpKind::kOweUnread;
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++lastTicket_;
  if (!thread_.joinable() || exited_) {
    // No thread (send, one refused, or the store closed): written here
    // and now.
    std::vector<Op> one;
    one.push_back(std::move(op));
    const Status s = WriteBatch(one);
    Written(s, ticket, lock);
    return ticket;
  }
  const bool wake = queue_.empty() || (owed && !owedQueued_);
  lastQueued_ = std::chrono::steady_clock::now();
  if (queue_.empty()) lazySince_ = lastQueued_;
  owedQueued_ |= owed;
  queue_.push_back(std::move(op));
  queuedUpTo_ = ticket;
  lock.unlock();
  if (wake) wake_.notify_one();
  return ticket;
}

std::uint64_t StateStore::Owe(const std::string& path, const std::string& digest,
                              const FileStamp& stamp) {
  {
    std::lock_guard lock(mu_);
    ++inHand_[path];
  }
  return Queue(Op{OpKind::kOwe, path, digest, stamp});
}

void StateStore::OweUnread(const std::string& path) { Queue(Op{OpKind::kOweUnread, path, {}, {}}); }

void StateStore::Finish(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    auto it = inHand_.find(path);
    if (it != inHand_.end() && --it->second > 0) return;
    if (it != inHand_.end()) inHand_.erase(it);
  }
  Queue(Op{OpKind::kFinish, path, {}, {}});
}

void StateStore::Record(const std::string& path, const std::string& digest,
                        const FileStamp& stamp) {
  Queue(Op{OpKind::kRecord, path, digest, stamp});
}

void StateStore::Forget(const std::string& path) { Queue(Op{OpKind::kForget, path, {}, {}}); }

void StateStore::Compact() { Queue(Op{OpKind::kCompact, {}, {}, {}}); }

boost::asio::awaitable<void> StateStore::Durable(std::uint64_t ticket) {
  auto initiate = [this, ticket](auto handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    std::unique_lock lock(mu_);
    if (ticket > durableUpTo_ && !failing_ && !waitsStopped_ && !exited_ && thread_.joinable()) {
      waiters_.emplace_back(ticket, std::move(executor), std::move(handler));
      return;
    }
    lock.unlock();
    // Never inline: the coroutine is still suspending.
    boost::asio::post(executor, std::move(handler));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      initiate, boost::asio::use_awaitable);
}

void StateStore::WaitDurable(std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  durable_.wait(lock, [&] {
    return ticket <= durableUpTo_ || failing_ || waitsStopped_ || exited_ || !thread_.joinable();
  });
}

void StateStore::StopWaits() {
  std::vector<Waiter> waiting;
  {
    std::lock_guard lock(mu_);
    waitsStopped_ = true;
    waiting.swap(waiters_);
  }
  durable_.notify_all();
  for (Waiter& w : waiting) boost::asio::post(w.executor, std::move(w.resume));
}

void StateStore::Publish(std::string path, std::string content) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable() || exited_) {
    lock.unlock();
    if (Status s = WriteFileAtomic(path, content, 0644, Durability::kDataFlushed); !s.ok()) {
      logger().Debug("Figures not written", {{"path", path}, {"error", s.error()}});
    }
    return;
  }
  const bool wake = !figures_;
  figures_.emplace(std::move(path), std::move(content));
  lock.unlock();
  if (wake) wake_.notify_one();
}

void StateStore::Close() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StateStore::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  for (;;) {
    // Marks that nobody waits for (a job finished, a file gone) join the
    // next owed batch when one comes soon, so that a burst commits once per
    // batch of new files. While writes fail, what is kept waits for the
    // next try, or for an owed mark, which is tried at once.
    const Clock::time_point due =
        failing_ ? retryAt_ : std::min(lazySince_ + kLazy, lastQueued_ + kQuietMoment);
    const bool batchDue = !queue_.empty() && (stopping_ || owedQueued_ || Clock::now() >= due);
    if (batchDue) {
      if (owedQueued_ && !stopping_) {
        lock.unlock();
        std::this_thread::sleep_for(kGather);
        lock.lock();
      }
      // Two vectors taking turns keep their room from batch to batch.
      writing_.swap(queue_);
      owedQueued_ = false;
      const std::uint64_t upTo = queuedUpTo_;
      lock.unlock();
      const Status s = WriteBatch(writing_);
      lock.lock();
      if (!s.ok() && !stopping_) {
        // Kept, in front of what was queued meanwhile; the order matters
        // (a job's end, then the next job of the same path).
        for (Op& op : queue_) writing_.push_back(std::move(op));
        queue_.swap(writing_);
        retryAt_ = Clock::now() + kRetry;
      }
      writing_.clear();
      Written(s, upTo, lock);
      continue;
    }
    if (figures_) {
      WriteFigures(lock);
      continue;
    }
    if (stopping_) break;
    if (queue_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || figures_; });
    } else {
      wake_.wait_until(lock, due, [this] { return stopping_ || owedQueued_ || figures_; });
    }
  }
  exited_ = true;
  std::vector<Waiter> waiting;
  waiting.swap(waiters_);
  durable_.notify_all();
  lock.unlock();
  for (Waiter& w : waiting) boost::asio::post(w.executor, std::move(w.resume));
}

void StateStore::WriteFigures(std::unique_lock<std::mutex>& lock) {
  std::pair<std::string, std::string> figures = std::move(*figures_);
  figures_.reset();
  lock.unlock();
  if (Status s = WriteFileAtomic(figures.first, figures.second, 0644, Durability::kDataFlushed);
      !s.ok()) {
    logger().Debug("Figures not written", {{"path", figures.first}, {"error", s.error()}});
  }
  lock.lock();
}

void StateStore::Written(const Status& status, std::uint64_t upTo,
                         std::unique_lock<std::mutex>& lock) {
  if (!status.ok() && !failing_) {
    failing_ = true;
    logger().Warn("State not written", {{"file", file_}, {"error", status.error()}});
  } else if (status.ok() && failing_) {
    failing_ = false;
    logger().Info("State written again", {{"file", file_}});
  }
  durableUpTo_ = std::max(durableUpTo_, upTo);
  // While writes fail nobody waits: uploads never wait on a failing disk.
  std::vector<Waiter> due;
  std::vector<Waiter> waiting;
  waiting.swap(waiters_);
  for (Waiter& w : waiting) {
    if (w.ticket <= durableUpTo_ || failing_) {
      due.push_back(std::move(w));
    } else {
      waiters_.push_back(std::move(w));
    }
  }
  lock.unlock();
  durable_.notify_all();
  for (Waiter& w : due) boost::asio::post(w.executor, std::move(w.resume));
  lock.lock();
}

Status StateStore::WriteBatch(const std::vector<Op>& ops) {
  if (Status s = Exec(db_, "BEGIN IMMEDIATE;"); !s.ok()) return s;
  static constexpr const char* kSql[] = {
      // kOwe
      "INSERT INTO files(path, digest, size, mtime, ctime, inode, owed) VALUES(?1,?2,?3,?4,?5,?6,1)"
      " ON CONFLICT(path) DO UPDATE SET digest=?2, size=?3, mtime=?4, ctime=?5, inode=?6, owed=1;",
      // kOweUnread
      "INSERT INTO files(path, digest, size, mtime, ctime, inode, owed) VALUES(?1,'',0,0,0,0,1)"
      " ON CONFLICT(path) DO UPDATE SET owed=1;",
      // kFinish
      "UPDATE files SET owed=0 WHERE path=?1;",
      // kRecord
      "INSERT INTO files(path, digest, size, mtime, ctime, inode, owed) VALUES(?1,?2,?3,?4,?5,?6,0)"
      " ON CONFLICT(path) DO UPDATE SET digest=?2, size=?3, mtime=?4, ctime=?5, inode=?6, owed=0;",
      // kForget
      "DELETE FROM files WHERE path=?1;",
      // kCompact
      "PRAGMA incremental_vacuum;",
  };
  static_assert(std::size(kSql) == static_cast<std::size_t>(OpKind::kCount));
  Status result;
  for (const Op& op : ops) {
    sqlite3_stmt*& st = statements_[static_cast<int>(op.kind)];
    if (st == nullptr) {
      Result<Stmt> p = Prepare(db_, kSql[static_cast<int>(op.kind)]);
      if (!p.ok()) {
        result = p.error();
        break;
      }
      st = p->release();
    }
    if (op.kind == OpKind::kCompact) {
      while (sqlite3_step(st) == SQLITE_ROW) {
      }
      sqlite3_reset(st);
      continue;
    }
    sqlite3_bind_text(st, 1, op.path.data(), static_cast<int>(op.path.size()), SQLITE_STATIC);
    if (op.kind == OpKind::kOwe || op.kind == OpKind::kRecord) {
      sqlite3_bind_text(st, 2, op.digest.data(), static_cast<int>(op.digest.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, op.stamp.size);
      sqlite3_bind_int64(st, 4, op.stamp.mtimeNs);
      sqlite3_bind_int64(st, 5, op.stamp.ctimeNs);
      sqlite3_bind_int64(st, 6, op.stamp.inode);
    }
    if (sqlite3_step(st) != SQLITE_DONE) result = SqlError(db_, "write");
    // Reset at once: a kept statement must not hold the transaction's
    // read of the file, nor point at the op's text, past this loop.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (!result.ok()) break;
  }
  if (result.ok()) result = Exec(db_, "COMMIT;");
  // A failed commit (a full disk) may leave its transaction open.
  if (!result.ok() && sqlite3_get_autocommit(db_) == 0) (void)Exec(db_, "ROLLBACK;");
  return result;
}

Result<std::uint64_t> CountNoLongerMissed(const std::string& dir,
                                          const std::vector<std::string>& paths) {
  const std::string file = dir + "/" + kFileName;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto fail = [&](int rc) -> Error {
    Error e("read " + file + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  };
  if (opened != SQLITE_OK) return fail(opened);
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* find = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT size, mtime, ctime, inode, owed FROM files WHERE path=?;",
                              -1, &find, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  std::uint64_t done = 0;
  for (const std::string& path : paths) {
    Result<FileStamp> now = StampOf(path);
    if (!now.ok()) {
      if (now.error().IsNotFound()) ++done;
      continue;
    }
    sqlite3_reset(find);
    sqlite3_bind_text(find, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    rc = sqlite3_step(find);
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) {
      sqlite3_finalize(find);
      return fail(rc);
    }
    const FileStamp recorded{sqlite3_column_int64(find, 0), sqlite3_column_int64(find, 1),
                             sqlite3_column_int64(find, 2), sqlite3_column_int64(find, 3)};
    if (sqlite3_column_int(find, 4) == 0 && recorded == *now) ++done;
  }
  sqlite3_finalize(find);
  sqlite3_close(db);
  return done;
}

Result<std::uint64_t> CountOwed(const std::string& dir) {
  const std::string file = dir + "/" + kFileName;
  if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) return std::uint64_t{0};
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto fail = [&](int rc) -> Error {
    Error e("read " + file + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return e;
  };
  if (opened != SQLITE_OK) return fail(opened);
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* count = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM files WHERE owed=1;", -1, &count, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  rc = sqlite3_step(count);
  if (rc != SQLITE_ROW) {
    sqlite3_finalize(count);
    return fail(rc);
  }
  const auto owed = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
  sqlite3_finalize(count);
  sqlite3_close(db);
  return owed;
}

}  // namespace tavel
