#pragma once
// The delivery history on disk: every history entry (request, local answer,
// timings, the rule that chose its target, replays with the id of their
// original) kept in an SQLite database in the user's data folder, so that it
// outlives the program.
//
// Writes never run on the caller's thread: add() only queues the entry, and
// one writer thread of the store takes whatever has queued up and writes it
// in one transaction (the database runs in WAL mode, so reads on other
// threads go on meanwhile). The writer is woken once per batch, lets a
// batch gather for at most 100 ms (less when 1,000 entries are waiting), so
// an entry is in the file at most 100 ms plus one write after add(); every
// read (query, find, newest) first waits until what was queued before it
// is written, so readers never miss an entry. The destructor and flush()
// write everything queued. Entries are written in the order they were
// added.
//
// The file survives a crash of the program whole (WAL, synchronous=NORMAL:
// every committed batch is in the log before the commit returns). After a
// power loss the file is still consistent, but the batches committed since
// the last checkpoint may be missing: SQLite syncs the log only when it
// copies it into the database, which the writer does when deliveries pause
// (one second without any) and whenever the log has grown past 32 MiB.
//
// The store never makes things worse than having no store: when the database
// cannot be opened (a read-only folder, a damaged file, a file of a newer
// version, a lock held by another program) or a write fails (a full disk),
// the entries stay in memory only, state() says that history is not being
// kept and why, and nothing already in the file is removed or overwritten. A
// damaged file or one of a newer version is never written to at all.
//
// Size and age are bounded: entries older than the retention's days and, of
// what is left, the oldest beyond its size limit (the bytes of the stored
// texts and bodies) are removed, oldest first.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/matcher.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"
#include "desktop/records.hpp"

struct sqlite3;

namespace quillfen::desktop {

// Request bodies are kept whole up to this size; longer ones are cut there
// and marked as cut.
inline constexpr size_t kStoredBodyLimit = 1 << 20;

struct HistoryRetention {
    int64_t Days = 7;      // keep entries of the last Days days (at least 1)
    int64_t MaxMiB = 200;  // and at most this many MiB of them (at least 1)

    bool operator==(const HistoryRetention&) const = default;
};

// What the page shows about the store; the result of HistoryStatus.
struct HistoryState {
    bool Kept = false;       // "kept": entries are being written
    std::string Reason;      // "reason": why not, when not kept
    std::string Path;        // "path": the database file
    HistoryRetention Retention;  // "days", "maxMiB"
    int64_t Count = 0;       // "count": stored entries
    int64_t Bytes = 0;       // "bytes": their size as the retention counts it
};

// One page of the stored entries that match a filter, newest first.
struct HistoryPage {
    std::vector<Delivery> Deliveries;  // "deliveries"
    int64_t Total = 0;                 // "total": every matching entry
    int64_t Offset = 0;                // "offset": of the first one
};

json::value toJson(const HistoryState& s);
json::value toJson(const HistoryPage& p);

// True when `d` passes the delivery filter `f` as the deliveries screen
// applies it: the rule matcher's conditions (methods, transformed, endpoint,
// text or RE2 pattern over the chosen fields) and its "status" ("ok": not
// failed, "failed": failed, a status of 0 or one of 400 and above).
bool filterMatches(const daemon::Matcher& f, const Delivery& d);

class SqlStatement;

class HistoryStore {
public:
    struct Options {
        std::string path;  // the database file; its folder is created (0700)
        HistoryRetention retention;  // used until the database holds its own
        std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
        std::chrono::milliseconds busyTimeout{2000};  // waiting for another program's lock
        // At most this many entries wait for the writer; more are not kept
        // (and the state says so) instead of growing without bound.
        size_t maxQueued = 20000;
        // Caps the database at this many pages (0: no cap); SQLite then
        // fails writes as on a full disk. For tests of that case.
        int64_t maxPageCount = 0;
        // The id lookup takes in the newest entries once this many (or 16
        // MiB of them) are not in it yet, or when deliveries pause.
        int64_t lookupBacklog = 20000;
    };

    // <XDG_DATA_HOME or ~/.local/share>/quillfen/history.db on Linux,
    // <LOCALAPPDATA>\Quillfen Desktop\history.db on Windows.
    static std::string defaultPath();

    // Opens (or creates) the database and starts the writer. Never fails:
    // when the database cannot be used the store keeps nothing and says why.
    explicit HistoryStore(Options options);
    // Writes what is queued, then stops the writer.
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Queues `d` for the writer and returns at once.
    void add(std::shared_ptr<const Delivery> d);
    // Queues a copy of `d`.
    void add(const Delivery& d) { add(std::make_shared<const Delivery>(d)); }
    // Waits until everything queued before the call has been written (or
    // failed to be).
    void flush();

    // The newest `limit` entries, newest first.
    Result<std::vector<Delivery>> newest(int64_t limit);
    // The stored entries that pass `filter`, newest first, from `offset` on,
    // at most `limit` of them, with the number of all that pass.
    Result<HistoryPage> query(const daemon::Matcher& filter, int64_t offset, int64_t limit);
    // The newest stored entry with this id.
    Result<std::optional<Delivery>> find(const std::string& id);

    // Removes every stored entry now (after those queued so far are written).
    Status clear();
    // Keeps the new limits in the database and applies them at once.
    Status setRetention(HistoryRetention r);
    HistoryState state();
    bool usable() const { return usable_; }

private:
    struct Command;
    // Opens the database and sets it up; why it cannot be used, if so.
    std::optional<std::string> openDatabase();
    void writerLoop();
    void writeBatch(const std::vector<std::shared_ptr<const Delivery>>& batch);
    void prune(bool force);
    // Ends the writer's transaction: commits it when `rc` (of its last
    // statement) says all went through, else rolls it back and notes why.
    // True when committed.
    bool finishWrite(int rc);
    // Adds the entries written since the last time to the id lookup, and
    // removes those retention has removed, in one transaction.
    void updateLookup();
    // What the writer does when deliveries pause: the lookup, and copying
    // the write-ahead log into the database.
    void idleWork();
    bool idleWorkDue() const { return lookupBacklogRows_ > 0 || !prunedKeys_.empty() || walPending_; }
    Status runCommand(const std::function<Status()>& fn);
    void noteFailure(const Error& e);
    void noteSuccess();
    // Fails with the reason once the file has turned out to be damaged.
    Status brokenStatus();
    std::chrono::system_clock::time_point now() const;
    // A read connection of its own, opened on first use.
    Result<sqlite3*> reader();

    Options opt_;
    bool usable_ = false;  // set once in the constructor
    sqlite3* writeDb_ = nullptr;  // the writer thread's (and the constructor's)
    std::mutex readMu_;
    sqlite3* readDb_ = nullptr;  // readMu_

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<const Delivery>> queue_;  // mu_
    std::deque<std::shared_ptr<Command>> commands_;  // mu_
    uint64_t queuedSeq_ = 0;                    // mu_: entries ever queued
    uint64_t writtenSeq_ = 0;                   // mu_: entries handled by the writer
    bool stopping_ = false;                     // mu_
    int flushWaiters_ = 0;                      // mu_: callers of flush() waiting
    std::string reason_;                        // mu_: why nothing is kept, when so
    bool broken_ = false;                       // mu_: the file turned out damaged; no more writes
    std::string openReason_;                    // set once: why the database is unusable
    int64_t dropped_ = 0;                       // mu_: entries refused by a full queue
    HistoryRetention retention_;                // mu_
    int64_t storedBytes_ = 0;                   // writer thread: bytes counted by the retention
    std::unique_ptr<SqlStatement> insert_;      // writer thread: the prepared INSERT of one entry
    std::unique_ptr<SqlStatement> insertMany_;  // writer thread: and of kRowsPerInsert entries
    int64_t lookupSeq_ = 0;                     // writer thread: the highest seq in the id lookup
    int64_t lookupBacklogRows_ = 0;             // writer thread: entries after it
    int64_t lookupBacklogBytes_ = 0;            // writer thread: their bytes
    // writer thread: (hash, seq) of the removed entries still in the lookup
    std::vector<std::pair<int64_t, int64_t>> prunedKeys_;
    bool walPending_ = false;                   // writer thread: the log has frames to copy
    std::chrono::system_clock::time_point lastAgePrune_{};  // writer thread
    std::thread writer_;
};

}  // namespace quillfen::desktop
