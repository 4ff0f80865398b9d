#include "desktop/history_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "daemon/delivery.hpp"
#include "daemon/os/environment.hpp"
#include "daemon/util/files.hpp"
#include "daemon/util/rfc3339.hpp"
#include "desktop/history_sql.hpp"

namespace quillfen::desktop {

namespace {

// How long the writer lets entries gather before writing them, and how
// many make it write at once.
constexpr std::chrono::milliseconds kBatchDelay{100};
constexpr size_t kBatchSize = 1000;
// Entries written by one INSERT statement when that many are waiting.
constexpr int kRowsPerInsert = 16;
// How long deliveries must pause before the writer does its idle work.
constexpr std::chrono::milliseconds kIdleDelay{1000};
// The id lookup also takes in the newest entries once this many of their
// bytes are waiting, so finding one of them never reads much more.
constexpr int64_t kLookupBacklogBytes = 16 << 20;
// The write-ahead log is copied into the database when deliveries pause,
// and during a long burst once it holds this many pages (32 MiB).
constexpr int kAutoCheckpointPages = 2048;

using history_sql::idHash;

// The SQL function id_hash(id) of the write connection: the id's key in the lookup.
void sqlIdHash(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto n = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
    sqlite3_result_int64(ctx, idHash(std::string_view(p ? p : "", p ? n : 0)));
}

bool isPermanent(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Why an SQLite call failed, in words for the page.
std::string describe(int code, sqlite3* db) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "the history file is locked by another program (" + msg + ")";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return "the history file is damaged and is left as it is (" + msg + ")";
    case SQLITE_FULL:
        return "the disk is full (" + msg + ")";
    default:
        return msg;
    }
}

Error sqlError(int code, sqlite3* db) { return Error(describe(code, db)); }

}  // namespace

// A prepared statement, finalized with its owner.
class SqlStatement {
public:
    SqlStatement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~SqlStatement() { sqlite3_finalize(s_); }
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    int rc() const { return rc_; }
    sqlite3_stmt* get() const { return s_; }

    // Texts and blobs are bound without a copy: the caller keeps them alive
    // and unchanged until the statement has stepped.
    void bind(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
    void bind(int i, std::string&&) = delete;
    void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void bindBlob(int i, const std::string& v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    void bindBlob(int i, std::string&&) = delete;
    void bindNull(int i) { sqlite3_bind_null(s_, i); }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(s_); }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    // Ready to step again, the bindings kept.
    void rewind() { sqlite3_reset(s_); }

    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
    }
    std::optional<std::string> blob(int col) const {
        if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::nullopt;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, col)));
    }
    int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
    // A text column without a copy, valid until the next step or reset.
    std::string_view view(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* s_ = nullptr;
    int rc_;
};

namespace {

using Stmt = SqlStatement;

// Runs SQL without results; the error text on failure.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// A read transaction of a reader connection, ended with its owner: what is
// read inside it comes from one state of the file.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : db_(db), rc_(exec(db, "BEGIN")) {}
    ~ReadTransaction() {
        if (rc_ == SQLITE_OK) exec(db_, "COMMIT");
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    int rc() const { return rc_; }

private:
    sqlite3* db_;
    int rc_;
};

Result<int64_t> scalar(sqlite3* db, const char* sql) {
    Stmt st(db, sql);
    if (!st.ok()) return fail(sqlError(st.rc(), db));
    int rc = st.step();
    if (rc == SQLITE_ROW) return st.integer(0);
    if (rc == SQLITE_DONE) return int64_t{0};
    return fail(sqlError(rc, db));
}

std::shared_ptr<const daemon::HeaderTable> headersFromJson(const std::string& text) {
    if (text.empty()) return nullptr;
    auto v = json::parseObject(text);
    if (!v) return nullptr;
    daemon::HeaderTable t;
    for (const auto& [k, val] : *v)
        if (val.is_string()) t.emplace(std::string(k), std::string(val.get_string()));
    return std::make_shared<const daemon::HeaderTable>(std::move(t));
}

std::optional<LocalAnswer> answerFromJson(const std::string& text) {
    if (text.empty()) return std::nullopt;
    auto v = json::parseObject(text);
    if (!v) return std::nullopt;
    LocalAnswer a;
    (void)json::readInt64(*v, "status", a.Status);
    (void)json::readString(*v, "body", a.Body);
    (void)json::readBool(*v, "bodyTruncated", a.BodyTruncated);
    (void)json::readString(*v, "error", a.Error);
    if (const json::value* h = json::find(*v, "headers"); h && h->is_object())
        a.Headers = headersFromJson(json::write(*h));
    return a;
}

Delivery rowToDelivery(const Stmt& st, int first) {
    Delivery d;
    int c = first;
    d.ID = st.text(c++);
    d.At = st.text(c++);
    d.Method = st.text(c++);
    d.Path = st.text(c++);
    d.RequestPath = st.text(c++);
    d.StatusCode = st.integer(c++);
    d.DurationMs = st.integer(c++);
    d.EventID = st.text(c++);
    d.Failed = st.integer(c++) != 0;
    d.Error = st.text(c++);
    d.Source = st.text(c++);
    d.Endpoint = st.text(c++);
    d.EndpointID = st.text(c++);
    d.Rule = st.text(c++);
    d.Transformed = st.integer(c++) != 0;
    d.Headers = headersFromJson(st.text(c++));
    d.Body = st.text(c++);
    if (auto whole = st.blob(c++)) d.WholeBody = std::make_shared<const std::string>(std::move(*whole));
    d.Response = answerFromJson(st.text(c++));
    d.ReplayOf = st.text(c++);
    d.Signature = st.text(c++);
    d.Edited = st.integer(c++) != 0;
    d.Resigned = st.integer(c++) != 0;
    return d;
}

// The stored forms of the request headers and of the local answer, written
// straight into `out` (cleared first; empty when the entry has none): the
// same JSON as the entry's JSON form has for them.
void headersJson(std::string& out, const Delivery& d) {
    out.clear();
    if (d.Headers) json::appendTable(out, *d.Headers);
}
void responseJson(std::string& out, const Delivery& d) {
    out.clear();
    if (!d.Response) return;
    const LocalAnswer& a = *d.Response;
    json::ObjectWriter w(out);
    w.number("status", a.Status);
    if (a.Headers) {
        w.table("headers", *a.Headers);
    } else {
        w.table("headers", daemon::HeaderTable{});
    }
    w.text("body", a.Body).boolean("bodyTruncated", a.BodyTruncated).text("error", a.Error).close();
}

bool countsAsFailed(const Delivery& d) { return d.Failed || d.StatusCode >= 400 || d.StatusCode == 0; }

std::string dataDir() {
#if defined(_WIN32)
    if (auto local = os::getEnv("LOCALAPPDATA"); local && !local->empty())
        return files::join({*local, "Quillfen Desktop"});
    return files::join({files::homeDir(), "AppData", "Local", "Quillfen Desktop"});
#else
    if (auto xdg = os::getEnv("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return files::join({*xdg, "quillfen"});
    return files::join({files::homeDir(), ".local", "share", "quillfen"});
#endif
}

}  // namespace

struct HistoryStore::Command {
    std::function<Status()> fn;
    bool done = false;
    Status result;
};

json::value toJson(const HistoryState& s) {
    json::object o;
    o["kept"] = s.Kept;
    o["reason"] = s.Reason;
    o["path"] = s.Path;
    o["days"] = s.Retention.Days;
    o["maxMiB"] = s.Retention.MaxMiB;
    o["count"] = s.Count;
    o["bytes"] = s.Bytes;
    return o;
}

json::value toJson(const HistoryPage& p) {
    json::object o;
    json::array list;
    list.reserve(p.Deliveries.size());
    for (const Delivery& d : p.Deliveries) list.push_back(toJson(d));
    o["deliveries"] = std::move(list);
    o["total"] = p.Total;
    o["offset"] = p.Offset;
    return o;
}

bool filterMatches(const daemon::Matcher& f, const Delivery& d) {
    if (f.Status == "ok" && countsAsFailed(d)) return false;
    if (f.Status == "failed" && !countsAsFailed(d)) return false;
    daemon::DeliveryView view;
    view.Method = d.Method;
    view.Path = d.Path;
    view.Body = d.Body;
    view.Source = d.Source;
    view.Endpoint = d.Endpoint;
    view.EndpointID = d.EndpointID;
    view.Rule = d.Rule;
    view.Transformed = d.Transformed;
    return f.Matches(view);
}

std::string HistoryStore::defaultPath() { return files::join({dataDir(), "history.db"}); }

std::chrono::system_clock::time_point HistoryStore::now() const {
    return opt_.now ? opt_.now() : std::chrono::system_clock::now();
}

HistoryStore::HistoryStore(Options options) : opt_(std::move(options)), retention_(opt_.retention) {
    if (auto why = openDatabase()) {
        openReason_ = std::move(*why);
        reason_ = openReason_;
        insert_.reset();
        insertMany_.reset();
        if (writeDb_) sqlite3_close_v2(writeDb_);
        writeDb_ = nullptr;
        return;
    }
    usable_ = true;
    prune(true);
    writer_ = std::thread([this] { writerLoop(); });
}

std::optional<std::string> HistoryStore::openDatabase() {
    if (auto s = files::makeDirs(files::dirName(opt_.path)); !s) return (s.error().text());
    // Created by us with mode 0600 before SQLite sees it: its journal files
    // take the database file's mode.
    if (auto s = files::createPrivate(opt_.path); !s) return (s.error().text());
    int rc = sqlite3_open_v2(opt_.path.c_str(), &writeDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return (describe(rc, writeDb_));
    sqlite3_busy_timeout(writeDb_, static_cast<int>(opt_.busyTimeout.count()));
    sqlite3_create_function_v2(writeDb_, "id_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlIdHash, nullptr,
                               nullptr, nullptr);

    // Reading the version reads the file's header: a file that is not a
    // database fails here, before anything is written.
    auto version = scalar(writeDb_, "PRAGMA user_version");
    if (!version) return (version.error().text());
    using history_sql::kSchemaVersion;
    if (*version > kSchemaVersion) {
        return ("the history file was written by a newer version of Quillfen Desktop (format " +
                        std::to_string(*version) + ") and is left as it is");
    }
    if (*version == 0) {
        // Only a new file gets the layout; the page count is 0 for one.
        auto pages = scalar(writeDb_, "PRAGMA page_count");
        if (!pages) return (pages.error().text());
        if (*pages == 0 && ((rc = exec(writeDb_, "PRAGMA page_size=16384")) != SQLITE_OK ||
                            (rc = exec(writeDb_, "PRAGMA auto_vacuum=INCREMENTAL")) != SQLITE_OK))
            return (describe(rc, writeDb_));
    }
    {
        Stmt wal(writeDb_, "PRAGMA journal_mode=WAL");
        if (!wal.ok()) return (describe(wal.rc(), writeDb_));
        rc = wal.step();
        if (rc != SQLITE_ROW) return (describe(rc, writeDb_));
    }
    if ((rc = exec(writeDb_, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return (describe(rc, writeDb_));
    sqlite3_wal_autocheckpoint(writeDb_, kAutoCheckpointPages);
    if (*version < kSchemaVersion) {
        if ((rc = exec(writeDb_, "BEGIN IMMEDIATE")) != SQLITE_OK) return (describe(rc, writeDb_));
        if (*version == 0) {
            rc = exec(writeDb_, history_sql::kSchema);
        } else {
            rc = *version == 1 ? exec(writeDb_, history_sql::kFrom1To2) : SQLITE_OK;
            if (rc == SQLITE_OK) rc = exec(writeDb_, history_sql::kFrom2To3);
        }
        if (rc == SQLITE_OK) rc = exec(writeDb_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        if (rc == SQLITE_OK) rc = exec(writeDb_, "COMMIT");
        if (rc != SQLITE_OK) {
            std::string why = describe(rc, writeDb_);
            exec(writeDb_, "ROLLBACK");
            return (why);
        }
    }
    if (opt_.maxPageCount > 0)
        exec(writeDb_, ("PRAGMA max_page_count=" + std::to_string(opt_.maxPageCount)).c_str());

    // The limits the user chose last, kept in the file itself.
    {
        Stmt st(writeDb_, "SELECT key, value FROM meta WHERE key IN ('retentionDays', 'retentionMaxMiB')");
        if (!st.ok()) return (describe(st.rc(), writeDb_));
        while ((rc = st.step()) == SQLITE_ROW) {
            const std::string key = st.text(0);
            const int64_t value = st.integer(1);
            if (value <= 0) continue;
            (key == "retentionDays" ? retention_.Days : retention_.MaxMiB) = value;
        }
        if (rc != SQLITE_DONE) return (describe(rc, writeDb_));
    }
    auto bytes = scalar(writeDb_, "SELECT COALESCE(SUM(bytes), 0) FROM deliveries");
    if (!bytes) return (bytes.error().text());
    storedBytes_ = *bytes;
    // Where the id lookup stands, and what it does not hold yet.
    if (auto seq = scalar(writeDb_, history_sql::kLookupSeq); seq) {
        lookupSeq_ = *seq;
    } else {
        return (seq.error().text());
    }
    {
        Stmt st(writeDb_, history_sql::kBacklog);
        if (!st.ok()) return (describe(st.rc(), writeDb_));
        st.bind(1, lookupSeq_);
        if ((rc = st.step()) != SQLITE_ROW) return (describe(rc, writeDb_));
        lookupBacklogRows_ = st.integer(0);
        lookupBacklogBytes_ = st.integer(1);
    }
    insert_ = std::make_unique<Stmt>(writeDb_, history_sql::insertRows(1).c_str());
    if (!insert_->ok()) return (describe(insert_->rc(), writeDb_));
    insertMany_ = std::make_unique<Stmt>(writeDb_, history_sql::insertRows(kRowsPerInsert).c_str());
    if (!insertMany_->ok()) return (describe(insertMany_->rc(), writeDb_));
    return std::nullopt;
}

HistoryStore::~HistoryStore() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    insert_.reset();
    insertMany_.reset();
    if (readDb_) sqlite3_close_v2(readDb_);
    if (writeDb_) sqlite3_close_v2(writeDb_);
}

void HistoryStore::add(std::shared_ptr<const Delivery> d) {
    if (!usable_) return;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        ++queuedSeq_;
        if (queue_.size() >= opt_.maxQueued) {
            ++dropped_;
            ++writtenSeq_;
            reason_ = "writing fell behind; " + std::to_string(dropped_) + " deliveries were not kept";
            return;
        }
        queue_.push_back(std::move(d));
        // The writer is woken once per batch, not once per entry.
        if (queue_.size() != 1) return;
    }
    cv_.notify_all();
}

void HistoryStore::flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = queuedSeq_;
    if (writtenSeq_ >= target || !writer_.joinable()) return;
    ++flushWaiters_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return writtenSeq_ >= target; });
    --flushWaiters_;
}

void HistoryStore::writerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
        const auto work = [&] { return stopping_ || !queue_.empty() || !commands_.empty(); };
        // When deliveries pause with idle work to do, it is done then; a
        // delivery arriving meanwhile waits for it (at most one lookup
        // update or checkpoint), never the delivery thread.
        if (idleWorkDue() && !cv_.wait_for(lock, kIdleDelay, work)) {
            lock.unlock();
            idleWork();
            lock.lock();
            continue;
        }
        cv_.wait(lock, work);
        // Entries arriving together go into one transaction: a short wait
        // for more, cut short by a flush, a command, a full batch or the end.
        cv_.wait_for(lock, kBatchDelay, [&] {
            return stopping_ || flushWaiters_ > 0 || !commands_.empty() || queue_.size() >= kBatchSize;
        });
        if (!queue_.empty()) {
            std::vector<std::shared_ptr<const Delivery>> batch(std::make_move_iterator(queue_.begin()),
                                                               std::make_move_iterator(queue_.end()));
            queue_.clear();
            lock.unlock();
            writeBatch(batch);
            lock.lock();
            writtenSeq_ += batch.size();
            cv_.notify_all();
            continue;
        }
        if (!commands_.empty()) {
            auto cmd = commands_.front();
            commands_.pop_front();
            lock.unlock();
            Status r = cmd->fn();
            lock.lock();
            cmd->result = std::move(r);
            cmd->done = true;
            cv_.notify_all();
            continue;
        }
        if (stopping_) {
            // A clean end leaves the lookup up to date for the next start.
            lock.unlock();
            updateLookup();
            return;
        }
    }
}

void HistoryStore::idleWork() {
    updateLookup();
    if (walPending_) {
        // Copies what readers no longer need; what they still read waits
        // for the next pause (or the automatic checkpoint).
        sqlite3_wal_checkpoint_v2(writeDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        walPending_ = false;
    }
}

bool HistoryStore::finishWrite(int rc) {
    if (rc == SQLITE_DONE) rc = exec(writeDb_, "COMMIT");
    if (rc == SQLITE_DONE || rc == SQLITE_OK) return true;
    Error why = sqlError(rc, writeDb_);
    exec(writeDb_, "ROLLBACK");
    noteFailure(why);
    if (isPermanent(rc)) {
        std::lock_guard lock(mu_);
        broken_ = true;
    }
    return false;
}

void HistoryStore::updateLookup() {
    if (lookupBacklogRows_ == 0 && prunedKeys_.empty()) return;
    if (!brokenStatus()) {
        // Nothing is written to a damaged file any more.
        lookupBacklogRows_ = 0;
        prunedKeys_.clear();
        return;
    }
    int rc = exec(writeDb_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
        noteFailure(sqlError(rc, writeDb_));
        return;
    }
    int64_t top = lookupSeq_;
    if (auto last = scalar(writeDb_, history_sql::kLastSeq); last) {
        top = std::max(top, *last);
        rc = SQLITE_DONE;
    } else {
        rc = SQLITE_ERROR;
    }
    // Sorted, the keys go into the lookup's pages in order.
    std::sort(prunedKeys_.begin(), prunedKeys_.end());
    const auto apply = [&](const char* sql, const std::vector<std::pair<int64_t, int64_t>>& keys) {
        if (rc != SQLITE_DONE) return;
        Stmt st(writeDb_, sql);
        if (!st.ok()) {
            rc = st.rc();
            return;
        }
        for (const auto& [hash, seq] : keys) {
            st.bind(1, hash);
            st.bind(2, seq);
            rc = st.step();
            st.reset();
            if (rc != SQLITE_DONE) return;
        }
    };
    apply(history_sql::kLookupRemove, prunedKeys_);
    if (rc == SQLITE_DONE) {
        Stmt st(writeDb_, history_sql::kLookupFill);
        rc = st.ok() ? (st.bind(1, lookupSeq_), st.step()) : st.rc();
    }
    if (rc == SQLITE_DONE) {
        Stmt st(writeDb_, history_sql::kSetLookupSeq);
        rc = st.ok() ? (st.bind(1, top), st.step()) : st.rc();
    }
    if (!finishWrite(rc)) return;
    walPending_ = true;
    lookupSeq_ = top;
    lookupBacklogRows_ = 0;
    lookupBacklogBytes_ = 0;
    prunedKeys_.clear();
}

void HistoryStore::noteFailure(const Error& e) {
    std::lock_guard lock(mu_);
    reason_ = e.text();
}

void HistoryStore::noteSuccess() {
    std::lock_guard lock(mu_);
    if (!broken_) reason_.clear();
}

Status HistoryStore::brokenStatus() {
    std::lock_guard lock(mu_);
    if (broken_) return fail(reason_);
    return {};
}

void HistoryStore::writeBatch(const std::vector<std::shared_ptr<const Delivery>>& batch) {
    if (!brokenStatus()) return;
    int rc = exec(writeDb_, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
        noteFailure(sqlError(rc, writeDb_));
        return;
    }
    rc = SQLITE_DONE;
    int64_t added = 0;
    // Reused within the batch: the JSON texts of the rows of one statement.
    std::array<std::string, kRowsPerInsert> headerTexts;
    std::array<std::string, kRowsPerInsert> responseTexts;
    // Binds the values of `d` from parameter `first` on; its size as the
    // retention counts it.
    const auto bindRow = [&](Stmt& ins, int first, const Delivery& d, std::string& headers, std::string& response) {
        const auto at = rfc3339::parse(d.At).value_or(now());
        headersJson(headers, d);
        responseJson(response, d);
        // The body text as listed, and the whole body beside it when the
        // text is cut; past kStoredBodyLimit only the cut text stays.
        bool truncated = !d.WholeBody && d.Body.size() > daemon::kBodyTextLimit;
        const std::string* whole = nullptr;
        if (d.WholeBody) {
            if (d.WholeBody->size() <= kStoredBodyLimit) {
                whole = d.WholeBody.get();
            } else {
                truncated = true;
            }
        }
        const int64_t bytes = static_cast<int64_t>(64 + d.ID.size() + d.At.size() + d.Method.size() + d.Path.size() +
                                                   d.RequestPath.size() + d.EventID.size() + d.Error.size() +
                                                   d.Source.size() + d.Endpoint.size() + d.EndpointID.size() +
                                                   d.Rule.size() + headers.size() + d.Body.size() +
                                                   (whole ? whole->size() : 0) + response.size() + d.ReplayOf.size() +
                                                   d.Signature.size());
        int i = first;
        ins.bind(i++, d.ID);
        ins.bind(i++, d.At);
        ins.bind(i++, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count()));
        ins.bind(i++, d.Method);
        ins.bind(i++, d.Path);
        ins.bind(i++, d.RequestPath.empty() ? d.Path : d.RequestPath);
        ins.bind(i++, d.StatusCode);
        ins.bind(i++, d.DurationMs);
        ins.bind(i++, d.EventID);
        ins.bind(i++, int64_t{d.Failed});
        ins.bind(i++, d.Error);
        ins.bind(i++, d.Source);
        ins.bind(i++, d.Endpoint);
        ins.bind(i++, d.EndpointID);
        ins.bind(i++, d.Rule);
        ins.bind(i++, int64_t{d.Transformed});
        if (headers.empty()) {
            ins.bindNull(i++);
        } else {
            ins.bind(i++, headers);
        }
        ins.bind(i++, d.Body);
        if (whole) {
            ins.bindBlob(i++, *whole);
        } else {
            ins.bindNull(i++);
        }
        ins.bind(i++, int64_t{truncated});
        if (response.empty()) {
            ins.bindNull(i++);
        } else {
            ins.bind(i++, response);
        }
        ins.bind(i++, d.ReplayOf);
        ins.bind(i++, bytes);
        ins.bind(i++, d.Signature);
        ins.bind(i++, int64_t{d.Edited});
        ins.bind(i++, int64_t{d.Resigned});
        return bytes;
    };
    for (size_t k = 0; k < batch.size() && rc == SQLITE_DONE;) {
        const int rows = batch.size() - k >= kRowsPerInsert ? kRowsPerInsert : 1;
        Stmt& ins = rows == 1 ? *insert_ : *insertMany_;
        for (int r = 0; r < rows; ++r)
            added += bindRow(ins, 1 + r * history_sql::kInsertColumns, *batch[k + static_cast<size_t>(r)],
                             headerTexts[r], responseTexts[r]);
        rc = ins.step();
        // Every value is bound again before the next step.
        ins.rewind();
        k += static_cast<size_t>(rows);
    }
    if (!finishWrite(rc)) return;
    storedBytes_ += added;
    lookupBacklogRows_ += static_cast<int64_t>(batch.size());
    lookupBacklogBytes_ += added;
    walPending_ = true;
    noteSuccess();
    prune(false);
    if (lookupBacklogRows_ >= opt_.lookupBacklog || lookupBacklogBytes_ >= kLookupBacklogBytes) updateLookup();
}

void HistoryStore::prune(bool force) {
    HistoryRetention r;
    {
        std::lock_guard lock(mu_);
        r = retention_;
    }
    const auto t = now();
    const int64_t maxBytes = r.MaxMiB * 1024 * 1024;
    const bool byAge = force || t - lastAgePrune_ >= std::chrono::minutes(1);
    const bool bySize = storedBytes_ > maxBytes;
    if (!byAge && !bySize) return;
    int rc = SQLITE_OK;
    int changed = 0;
    // Runs one of the removals; what it removed from the lookup's part
    // leaves the lookup with the next update.
    const auto remove = [&](const char* sql, int64_t arg) {
        Stmt st(writeDb_, sql);
        if (!st.ok()) {
            rc = st.rc();
            return;
        }
        st.bind(1, arg);
        std::vector<std::pair<int64_t, int64_t>> keys;
        int n = 0;
        int64_t bytes = 0;
        while ((rc = st.step()) == SQLITE_ROW) {
            ++n;
            bytes += st.integer(2);
            if (const int64_t seq = st.integer(0); seq <= lookupSeq_) keys.emplace_back(idHash(st.view(1)), seq);
        }
        if (rc != SQLITE_DONE) return;
        changed += n;
        storedBytes_ = std::max<int64_t>(0, storedBytes_ - bytes);
        prunedKeys_.insert(prunedKeys_.end(), keys.begin(), keys.end());
    };
    if (byAge) {
        lastAgePrune_ = t;
        remove(history_sql::kPruneByAge,
               std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() - r.Days * 86400);
    }
    // The oldest entries, as many as the limit is exceeded by.
    if ((rc == SQLITE_OK || rc == SQLITE_DONE) && storedBytes_ > maxBytes) {
        const int64_t excess = storedBytes_ - maxBytes;
        int64_t last = 0;
        {
            Stmt st(writeDb_, history_sql::kOldestSizes);
            rc = st.ok() ? SQLITE_DONE : st.rc();
            int64_t sum = 0;
            while (st.ok() && sum < excess && (rc = st.step()) == SQLITE_ROW) {
                last = st.integer(0);
                sum += st.integer(1);
            }
            if (rc == SQLITE_ROW) rc = SQLITE_DONE;
        }
        if (rc == SQLITE_DONE && last > 0) remove(history_sql::kPruneUpTo, last);
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        noteFailure(sqlError(rc, writeDb_));
        return;
    }
    // The file gives back its free pages at most once a minute: at the size
    // limit each batch removes a little, and new entries reuse those pages.
    if (changed > 0 && byAge) exec(writeDb_, "PRAGMA incremental_vacuum");
}

Status HistoryStore::runCommand(const std::function<Status()>& fn) {
    if (!usable_ || !writer_.joinable()) return fail(openReason_.empty() ? "history is not available" : openReason_);
    auto cmd = std::make_shared<Command>();
    cmd->fn = fn;
    std::unique_lock lock(mu_);
    commands_.push_back(cmd);
    cv_.notify_all();
    cv_.wait(lock, [&] { return cmd->done; });
    return cmd->result;
}

Status HistoryStore::clear() {
    return runCommand([this]() -> Status {
        if (auto b = brokenStatus(); !b) return b;
        int rc = exec(writeDb_, "BEGIN IMMEDIATE; DELETE FROM deliveries; DELETE FROM id_lookup; COMMIT");
        if (rc != SQLITE_OK) {
            Error why = sqlError(rc, writeDb_);
            exec(writeDb_, "ROLLBACK");
            return fail(why);
        }
        storedBytes_ = 0;
        prunedKeys_.clear();
        lookupBacklogRows_ = 0;
        lookupBacklogBytes_ = 0;
        exec(writeDb_, "PRAGMA incremental_vacuum");
        // Moves the removed pages out of the write-ahead log into the file.
        sqlite3_wal_checkpoint_v2(writeDb_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        return {};
    });
}

Status HistoryStore::setRetention(HistoryRetention r) {
    if (r.Days < 1) return fail("keep history for at least 1 day");
    if (r.MaxMiB < 1) return fail("keep at least 1 MiB of history");
    if (r.Days > 3650) return fail("keep history for at most 3650 days");
    if (r.MaxMiB > 1024 * 1024) return fail("keep at most 1048576 MiB of history");
    return runCommand([this, r]() -> Status {
        if (auto b = brokenStatus(); !b) return b;
        Stmt st(writeDb_, "INSERT OR REPLACE INTO meta(key, value) VALUES('retentionDays', ?1), ('retentionMaxMiB', ?2)");
        if (!st.ok()) return fail(sqlError(st.rc(), writeDb_));
        st.bind(1, r.Days);
        st.bind(2, r.MaxMiB);
        if (int rc = st.step(); rc != SQLITE_DONE) return fail(sqlError(rc, writeDb_));
        {
            std::lock_guard lock(mu_);
            retention_ = r;
        }
        prune(true);
        return {};
    });
}

Result<sqlite3*> HistoryStore::reader() {
    if (!usable_) return fail(openReason_);
    if (readDb_) return readDb_;
    int rc = sqlite3_open_v2(opt_.path.c_str(), &readDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqlError(rc, readDb_);
        sqlite3_close_v2(readDb_);
        readDb_ = nullptr;
        return fail(e);
    }
    sqlite3_busy_timeout(readDb_, static_cast<int>(opt_.busyTimeout.count()));
    return readDb_;
}

Result<std::vector<Delivery>> HistoryStore::newest(int64_t limit) {
    auto page = query(daemon::Matcher{}, 0, limit);
    if (!page) return fail(page.error());
    return std::move(page->Deliveries);
}

Result<std::optional<Delivery>> HistoryStore::find(const std::string& id) {
    flush();
    std::lock_guard lock(readMu_);
    auto db = reader();
    if (!db) return fail(db.error());
    // One read transaction, so the lookup's mark and its rows agree.
    ReadTransaction read(*db);
    if (read.rc() != SQLITE_OK) return fail(sqlError(read.rc(), *db));
    int rc = SQLITE_OK;
    auto lookupSeq = scalar(*db, history_sql::kLookupSeq);
    if (!lookupSeq) return fail(lookupSeq.error());
    // The newest entries are not in the lookup yet: they are read first.
    for (const char* sql : {history_sql::kFindRecent, history_sql::kFindLookedUp}) {
        Stmt st(*db, sql);
        if (!st.ok()) return fail(sqlError(st.rc(), *db));
        st.bind(1, sql == history_sql::kFindRecent ? *lookupSeq : idHash(id));
        st.bind(2, id);
        rc = st.step();
        if (rc == SQLITE_ROW) return std::optional<Delivery>(rowToDelivery(st, 0));
        if (rc != SQLITE_DONE) return fail(sqlError(rc, *db));
    }
    return std::optional<Delivery>();
}

Result<HistoryPage> HistoryStore::query(const daemon::Matcher& filter, int64_t offset, int64_t limit) {
    std::lock_guard lock(readMu_);
    auto db = reader();
    if (!db) return fail(db.error());
    HistoryPage page;
    page.Offset = std::max<int64_t>(offset, 0);
    limit = std::max<int64_t>(limit, 0);
    // One read transaction, so the count and the rows agree.
    ReadTransaction read(*db);
    if (read.rc() != SQLITE_OK) return fail(sqlError(read.rc(), *db));
    int rc = SQLITE_OK;

    std::vector<int64_t> seqs;
    const bool everything = filter.IsZero();
    if (everything) {
        auto total = scalar(*db, history_sql::kCount);
        if (!total) return fail(total.error());
        page.Total = *total;
        Stmt st(*db, history_sql::kNewestSeqs);
        if (!st.ok()) return fail(sqlError(st.rc(), *db));
        st.bind(1, limit);
        st.bind(2, page.Offset);
        while ((rc = st.step()) == SQLITE_ROW) seqs.push_back(st.integer(0));
        if (rc != SQLITE_DONE) return fail(sqlError(rc, *db));
    } else {
        // Every entry is tested as the page tests it; only the columns the
        // filter looks at are read, the body only when there is a text.
        Stmt st(*db, history_sql::kFilterColumns);
        if (!st.ok()) return fail(sqlError(st.rc(), *db));
        st.bind(1, int64_t{!filter.Text.empty()});
        while ((rc = st.step()) == SQLITE_ROW) {
            Delivery d;
            d.Method = st.text(1);
            d.Path = st.text(2);
            d.StatusCode = st.integer(3);
            d.Failed = st.integer(4) != 0;
            d.Source = st.text(5);
            d.Endpoint = st.text(6);
            d.EndpointID = st.text(7);
            d.Rule = st.text(8);
            d.Transformed = st.integer(9) != 0;
            d.Body = st.text(10);
            if (!filterMatches(filter, d)) continue;
            if (page.Total >= page.Offset && page.Total < page.Offset + limit) seqs.push_back(st.integer(0));
            ++page.Total;
        }
        if (rc != SQLITE_DONE) return fail(sqlError(rc, *db));
    }
    Stmt row(*db, history_sql::kRowBySeq);
    if (!row.ok()) return fail(sqlError(row.rc(), *db));
    for (int64_t seq : seqs) {
        row.bind(1, seq);
        rc = row.step();
        if (rc == SQLITE_ROW) page.Deliveries.push_back(rowToDelivery(row, 0));
        else if (rc != SQLITE_DONE) return fail(sqlError(rc, *db));
        row.reset();
    }
    return page;
}

HistoryState HistoryStore::state() {
    HistoryState s;
    s.Path = opt_.path;
    {
        std::lock_guard lock(mu_);
        s.Kept = usable_ && reason_.empty();
        s.Reason = reason_;
        s.Retention = retention_;
    }
    if (!usable_) return s;
    std::lock_guard lock(readMu_);
    if (auto db = reader()) {
        if (auto n = scalar(*db, "SELECT COUNT(*) FROM deliveries")) s.Count = *n;
        if (auto n = scalar(*db, "SELECT COALESCE(SUM(bytes), 0) FROM deliveries")) s.Bytes = *n;
    }
    return s;
}

}  // namespace quillfen::desktop
