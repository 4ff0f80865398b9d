// The delivery history on disk: entries written by the store's writer and
// read back whole (also from a file of the first format), every queued entry
// on disk after a restart, entries found by id before and after they join
// the id lookup, every statement on an index, paging and filters over the
// stored rows, retention by age and by size, clearing, and the files it must
// not touch or cannot use (a damaged file, one of a newer version, a locked
// one, a full database, a read-only folder).
#include "desktop/history_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "daemon/delivery.hpp"
#include "daemon/util/files.hpp"
#include "daemon/util/rfc3339.hpp"
#include "desktop/history_sql.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_home.hpp"

#if !defined(_WIN32)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quillfen;
using namespace quillfen::desktop;
using namespace std::chrono_literals;
using quillfen::testing::TempHome;

namespace {

using Clock = std::chrono::system_clock;
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1741940813));

std::shared_ptr<const daemon::HeaderTable> headers(daemon::HeaderTable t) {
    return std::make_shared<const daemon::HeaderTable>(std::move(t));
}

Delivery entry(std::string id, Clock::time_point at, std::string path = "/hooks/pay") {
    Delivery d;
    d.ID = std::move(id);
    d.Method = "POST";
    d.Path = path;
    d.RequestPath = path;
    d.StatusCode = 200;
    d.DurationMs = 12;
    d.EventID = "evt_" + d.ID;
    d.At = rfc3339::formatLocal(at);
    return d;
}

std::vector<std::string> ids(const std::vector<Delivery>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.ID);
    return out;
}

class HistoryStoreTest : public ::testing::Test {
protected:
    TempHome home;
    std::atomic<int64_t> clockSec{0};

    std::string dbPath() const { return files::join({home.path(), "data", "quillfen", "history.db"}); }

    HistoryStore::Options options() {
        HistoryStore::Options o;
        o.path = dbPath();
        o.now = [this] { return kT0 + std::chrono::seconds(clockSec.load()); };
        o.busyTimeout = 200ms;
        return o;
    }
    std::unique_ptr<HistoryStore> open() { return std::make_unique<HistoryStore>(options()); }

    // Writes `bytes` as the database file (the folder made first).
    void plantFile(const std::string& bytes) {
        ASSERT_TRUE(files::makeDirs(files::dirName(dbPath())));
        TempHome::writeFile(dbPath(), bytes);
    }
};

TEST_F(HistoryStoreTest, EntriesComeBackWholeAfterReopening) {
    Delivery d = entry("evt_1-1", kT0, "/shown/path");
    d.RequestPath = "/hooks/pay?x=1";
    d.Source = "stripe";
    d.Endpoint = "Payments";
    d.EndpointID = "ep_1";
    d.Rule = "to-staging";
    d.Transformed = true;
    // A value that needs escaping comes back as it went in.
    d.Headers = headers({{"Content-Type", "application/json"},
                         {"X-Note", "a \"quoted\" \\ value\twith \u00fcml\u00e4ut and \x01"},
                         {"X-Quillfen-Path", "/shown/path"}});
    d.Body = R"({"type":"charge.succeeded"})";
    d.Response = LocalAnswer{.Status = 201,
                             .Headers = headers({{"Location", "/charges/7"}}),
                             .Body = "created",
                             .BodyTruncated = true};
    Delivery failed = entry("evt_2-1", kT0 + 1s);
    failed.Failed = true;
    failed.StatusCode = 0;
    failed.Error = "dial tcp 127.0.0.1:3000: connection refused";
    failed.Response = LocalAnswer{.Error = failed.Error};
    d.Signature = "signature valid";
    Delivery replay = entry("r17-1", kT0 + 2s);
    replay.ReplayOf = "evt_1-1";
    // An edited, re-signed replay keeps its marks and its verdict.
    replay.Edited = true;
    replay.Resigned = true;
    replay.Signature = "signature valid";
    {
        auto store = open();
        ASSERT_TRUE(store->state().Kept) << store->state().Reason;
        store->add(d);
        store->add(failed);
        store->add(replay);
    }  // the destructor writes what is queued
    auto store = open();
    auto list = store->newest(10);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(ids(*list), (std::vector<std::string>{"r17-1", "evt_2-1", "evt_1-1"}));
    // The JSON the page gets is the same as before the restart.
    EXPECT_EQ(json::write(toJson((*list)[2])), json::write(toJson(d)));
    EXPECT_EQ(json::write(toJson((*list)[1])), json::write(toJson(failed)));
    EXPECT_EQ(json::write(toJson((*list)[0])), json::write(toJson(replay)));
    EXPECT_EQ((*list)[2].RequestPath, "/hooks/pay?x=1");

    auto found = store->find("evt_2-1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((**found).Error, failed.Error);
    auto missing = store->find("nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(store->state().Count, 3);
}

TEST_F(HistoryStoreTest, BodiesAreKeptWholeUpToTheLimitAndCutBeyond) {
    const std::string big(300 * 1024, 'a');        // longer than the body text, kept whole beside it
    const std::string huge(kStoredBodyLimit + 1, 'b');  // past the limit: only the cut text
    Delivery a = entry("big", kT0);
    a.Body = daemon::deliveryBodyText(big);
    a.WholeBody = std::make_shared<const std::string>(big);
    Delivery b = entry("huge", kT0);
    b.Body = daemon::deliveryBodyText(huge);  // the tunnel keeps no whole body this long
    auto store = open();
    store->add(a);
    store->add(b);
    store->flush();
    auto gotA = store->find("big");
    auto gotB = store->find("huge");
    ASSERT_TRUE(gotA && *gotA && gotB && *gotB);
    ASSERT_TRUE((**gotA).WholeBody);
    EXPECT_EQ(*(**gotA).WholeBody, big);
    EXPECT_EQ((**gotA).Body, a.Body);
    EXPECT_FALSE((**gotB).WholeBody);
    EXPECT_EQ((**gotB).Body, b.Body);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, body_truncated FROM deliveries ORDER BY seq", -1, &st, nullptr);
    std::vector<std::pair<std::string, int>> marks;
    while (sqlite3_step(st) == SQLITE_ROW)
        marks.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(marks, (std::vector<std::pair<std::string, int>>{{"big", 0}, {"huge", 1}}));
}

TEST_F(HistoryStoreTest, PagesAndFiltersRunOverEveryStoredEntry) {
    auto store = open();
    for (int i = 1; i <= 120; ++i) {
        Delivery d = entry("e" + std::to_string(i), kT0 + std::chrono::seconds(i),
                           i % 3 == 0 ? "/hooks/orders/" + std::to_string(i) : "/hooks/pay");
        d.Method = i % 2 ? "POST" : "put";
        d.StatusCode = i % 10 == 0 ? 500 : 200;
        d.Body = i == 7 ? R"({"title":"Refund ORDER"})" : "{}";
        d.Endpoint = i % 4 == 0 ? "Shop" : "Payments";
        d.EndpointID = i % 4 == 0 ? "EP_SHOP" : "ep_pay";
        d.Transformed = i % 5 == 0;
        store->add(d);
    }
    store->flush();

    struct Case {
        const char* name;
        daemon::Matcher filter;
        int64_t offset;
        int64_t total;
        std::vector<std::string> first;  // the page's first ids
        size_t pageSize;
    };
    const Case cases[] = {
        {"everything, page 1", {}, 0, 120, {"e120", "e119"}, 50},
        {"everything, page 3", {}, 100, 120, {"e20", "e19"}, 20},
        {"past the end", {}, 200, 120, {}, 0},
        {"text ignores case", {.Text = "refund order"}, 0, 1, {"e7"}, 1},
        {"RE2 over the path", {.Text = "^/hooks/orders/(3|6)$", .Regex = true}, 0, 2, {"e6", "e3"}, 2},
        {"bad pattern matches nothing", {.Text = "(", .Regex = true}, 0, 0, {}, 0},
        {"search only in the body", {.Text = "orders", .Fields = {"body"}}, 0, 0, {}, 0},
        {"methods ignore case", {.Methods = {"PUT"}}, 0, 60, {"e120", "e118"}, 50},
        {"failed ones", {.Status = "failed"}, 0, 12, {"e120", "e110"}, 12},
        {"ok ones, page 2", {.Status = "ok"}, 50, 108, {"e64", "e63"}, 50},
        {"endpoint id ignores case", {.Endpoint = "ep_shop"}, 0, 30, {"e120", "e116"}, 30},
        {"transformed", {.Transformed = "yes"}, 0, 24, {"e120", "e115"}, 24},
        {"all together", {.Methods = {"put"}, .Status = "failed", .Transformed = "yes", .Endpoint = "EP_SHOP"},
         0, 6, {"e120", "e100"}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = store->query(c.filter, c.offset, 50);
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_EQ(page->Total, c.total);
        EXPECT_EQ(page->Offset, c.offset);
        ASSERT_EQ(page->Deliveries.size(), c.pageSize);
        for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(page->Deliveries[i].ID, c.first[i]);
        for (const Delivery& d : page->Deliveries) EXPECT_TRUE(filterMatches(c.filter, d)) << d.ID;
    }
}

TEST_F(HistoryStoreTest, RetentionRemovesTheOldestByAgeAndBySize) {
    {
        auto store = open();
        for (int day = 0; day < 10; ++day) store->add(entry("day" + std::to_string(day), kT0 + std::chrono::hours(24 * day)));
        store->flush();
    }
    clockSec = 10 * 86400;  // ten days after the first
    {
        // On opening, entries older than the 7 days kept are gone.
        auto store = open();
        auto list = store->newest(100);
        ASSERT_TRUE(list);
        EXPECT_EQ(ids(*list), (std::vector<std::string>{"day9", "day8", "day7", "day6", "day5", "day4", "day3"}));
        ASSERT_TRUE(store->setRetention({.Days = 2, .MaxMiB = 200}));
        list = store->newest(100);
        EXPECT_EQ(ids(*list), (std::vector<std::string>{"day9", "day8"}));
    }
    // The limits stay with the file.
    auto store = open();
    EXPECT_EQ(store->state().Retention, (HistoryRetention{.Days = 2, .MaxMiB = 200}));

    // By size: three entries of 600 KiB each do not fit into 1 MiB together;
    // the oldest go first, the newest stays.
    ASSERT_TRUE(store->setRetention({.Days = 30, .MaxMiB = 1}));
    for (const char* id : {"big1", "big2", "big3"}) {
        Delivery d = entry(id, kT0 + std::chrono::hours(24 * 10));
        d.Body = daemon::deliveryBodyText(std::string(600 * 1024, 'x'));
        d.WholeBody = std::make_shared<const std::string>(600 * 1024, 'x');
        store->add(d);
        store->flush();
    }
    auto list = store->newest(100);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"big3"}));
    EXPECT_LE(store->state().Bytes, 1024 * 1024);

    EXPECT_EQ(store->setRetention({.Days = 0, .MaxMiB = 5}).error().text(), "keep history for at least 1 day");
    EXPECT_EQ(store->setRetention({.Days = 5, .MaxMiB = 0}).error().text(), "keep at least 1 MiB of history");
}

TEST_F(HistoryStoreTest, ClearEmptiesTheStoreAndWritingGoesOn) {
    auto store = open();
    for (int i = 0; i < 5; ++i) store->add(entry("a" + std::to_string(i), kT0));
    ASSERT_TRUE(store->clear());  // also takes what was queued before it
    EXPECT_EQ(store->state().Count, 0);
    store->add(entry("after", kT0));
    store->flush();
    auto list = store->newest(10);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), std::vector<std::string>{"after"});
}

TEST_F(HistoryStoreTest, TheFileAndFolderAreTheOwnersOnly) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps no mode bits";
#else
    auto store = open();
    store->add(entry("x", kT0));
    store->flush();
    EXPECT_EQ(TempHome::mode(files::dirName(dbPath())), 0700u);
    EXPECT_EQ(TempHome::mode(dbPath()), 0600u);
    EXPECT_EQ(TempHome::mode(dbPath() + "-wal"), 0600u);
#endif
}

// Files the store cannot use: nothing is written to them, and the reason is
// said in words.
TEST_F(HistoryStoreTest, ADamagedFileIsLeftAsItIs) {
    const std::string garbage = std::string(4096, 'Q') + "not a database";
    plantFile(garbage);
    auto store = open();
    HistoryState s = store->state();
    EXPECT_FALSE(s.Kept);
    EXPECT_EQ(s.Reason, "the history file is damaged and is left as it is (file is not a database)");
    store->add(entry("x", kT0));
    store->flush();
    EXPECT_FALSE(store->newest(10));
    EXPECT_FALSE(store->clear());
    store.reset();
    EXPECT_EQ(TempHome::readFile(dbPath()), garbage);
}

TEST_F(HistoryStoreTest, AFileOfANewerVersionIsLeftAsItIs) {
    {
        auto store = open();
        store->add(entry("kept", kT0));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=9; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string before = TempHome::readFile(dbPath());

    auto store = open();
    EXPECT_FALSE(store->state().Kept);
    EXPECT_EQ(store->state().Reason,
              "the history file was written by a newer version of Quillfen Desktop (format 9) and is left as it is");
    store->add(entry("new", kT0));
    store.reset();
    EXPECT_EQ(TempHome::readFile(dbPath()), before);
}

TEST_F(HistoryStoreTest, AFileOfTheFirstFormatIsBroughtUpToDateKeepingItsEntries) {
    // The first format's table, without the signature verdict and the marks
    // of edited and re-signed replays.
    ASSERT_TRUE(files::makeDirs(files::dirName(dbPath())));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    const char* firstFormat = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE deliveries(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, at TEXT NOT NULL,
  at_unix INTEGER NOT NULL, method TEXT NOT NULL, path TEXT NOT NULL, request_path TEXT NOT NULL,
  status_code INTEGER NOT NULL, duration_ms INTEGER NOT NULL, event_id TEXT NOT NULL, failed INTEGER NOT NULL,
  error TEXT NOT NULL, source TEXT NOT NULL, endpoint TEXT NOT NULL, endpoint_id TEXT NOT NULL, rule TEXT NOT NULL,
  transformed INTEGER NOT NULL, headers TEXT, body TEXT NOT NULL, whole_body BLOB, body_truncated INTEGER NOT NULL,
  response TEXT, replay_of TEXT NOT NULL, bytes INTEGER NOT NULL);
CREATE INDEX deliveries_id ON deliveries(id);
CREATE INDEX deliveries_at ON deliveries(at_unix);
INSERT INTO deliveries(id, at, at_unix, method, path, request_path, status_code, duration_ms, event_id, failed,
  error, source, endpoint, endpoint_id, rule, transformed, headers, body, whole_body, body_truncated, response,
  replay_of, bytes)
  VALUES('old-1', '2025-03-14T08:26:53Z', 1741940813, 'POST', '/hooks/pay', '/hooks/pay', 200, 12, 'evt_old', 0,
  '', '', '', '', '', 0, NULL, '{}', NULL, 0, NULL, '', 100);
PRAGMA user_version=1;
)sql";
    ASSERT_EQ(sqlite3_exec(db, firstFormat, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    Delivery edited = entry("r18-1", kT0 + 1s);
    edited.ReplayOf = "old-1";
    edited.Edited = true;
    {
        auto store = open();
        ASSERT_TRUE(store->state().Kept) << store->state().Reason;
        store->add(edited);
    }
    auto store = open();
    ASSERT_TRUE(store->state().Kept) << store->state().Reason;
    auto list = store->newest(10);
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(ids(*list), (std::vector<std::string>{"r18-1", "old-1"}));
    EXPECT_TRUE((*list)[0].Edited);
    EXPECT_EQ((*list)[0].ReplayOf, "old-1");
    EXPECT_FALSE((*list)[1].Edited);
    EXPECT_EQ((*list)[1].Signature, "");
    EXPECT_EQ((*list)[1].EventID, "evt_old");
    // The entry of before is found by id, and the file has the current layout.
    auto found = store->find("old-1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((**found).EventID, "evt_old");
    store.reset();
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM sqlite_schema WHERE name = 'deliveries_id'), "
                                     "(SELECT COUNT(*) FROM id_lookup), user_version FROM pragma_user_version",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    EXPECT_EQ(sqlite3_column_int(st, 1), 2);
    EXPECT_EQ(sqlite3_column_int(st, 2), history_sql::kSchemaVersion);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Runs `sql` on the file and returns the first column of its first row.
int64_t countIn(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

TEST_F(HistoryStoreTest, EverythingQueuedIsOnDiskAfterARestartInOrder) {
    // More than one batch's worth, queued at once, and the store closed
    // at once: the destructor writes all of it, in the order it came.
    // Every entry differs in each kind of value, so that a value written
    // into another entry's row would show.
    constexpr int kEntries = 2500;
    const auto numbered = [](int i) {
        const std::string n = std::to_string(i);
        Delivery d = entry("q" + n, kT0 + std::chrono::seconds(i));
        d.Body = "body " + n;
        d.Headers = headers({{"X-N", n}});
        d.DurationMs = i;
        d.Failed = i % 3 == 0;
        d.Response = LocalAnswer{.Status = 200 + i % 100, .Body = "answer " + n};
        return d;
    };
    {
        auto store = open();
        for (int i = 1; i <= kEntries; ++i) store->add(numbered(i));
    }
    auto store = open();
    EXPECT_EQ(store->state().Count, kEntries);
    auto page = store->query(daemon::Matcher{}, 0, kEntries);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->Deliveries.size(), size_t{kEntries});
    for (int i = 0; i < kEntries; ++i)
        ASSERT_EQ(json::write(toJson(page->Deliveries[i])), json::write(toJson(numbered(kEntries - i)))) << i;
    for (const char* id : {"q1", "q1000", "q1001", "q2500"}) {
        auto found = store->find(id);
        ASSERT_TRUE(found && *found) << id;
        EXPECT_EQ((**found).ID, id);
    }
}

TEST_F(HistoryStoreTest, EntriesAreFoundByIdBeforeAndAfterTheLookupTakesThemIn) {
    auto o = options();
    o.lookupBacklog = 100;  // the lookup takes in every 100 entries
    auto store = std::make_unique<HistoryStore>(o);
    // In batches of 50: the lookup takes in the first 200 or so, the rest
    // are read from the newest entries when asked for.
    const auto addAll = [&](int from, int to) {
        for (int i = from; i <= to; ++i) {
            store->add(entry("e" + std::to_string(i), kT0));
            if (i % 50 == 0) store->flush();
        }
        store->flush();
    };
    Delivery older = entry("twice", kT0);
    older.Body = "older";
    store->add(older);
    addAll(1, 250);
    Delivery newer = entry("twice", kT0 + 1s);
    newer.Body = "newer";
    store->add(newer);
    store->flush();

    const auto expectFound = [&](const std::vector<std::string>& present) {
        for (const std::string& id : present) {
            auto found = store->find(id);
            ASSERT_TRUE(found) << found.error().text();
            ASSERT_TRUE(*found) << id;
            EXPECT_EQ((**found).ID, id);
        }
        auto missing = store->find("e0");
        ASSERT_TRUE(missing);
        EXPECT_FALSE(*missing);
        // Of two entries with one id, the newer is found.
        auto twice = store->find("twice");
        ASSERT_TRUE(twice && *twice);
        EXPECT_EQ((**twice).Body, "newer");
    };
    expectFound({"e1", "e150", "e199", "e200", "e250"});
    // After a restart the entries the lookup did not hold are read again.
    store = std::make_unique<HistoryStore>(o);
    expectFound({"e1", "e150", "e199", "e200", "e250"});
    // Once the newer "twice" is in the lookup too, it is still the one found.
    addAll(251, 400);
    expectFound({"e1", "e250", "e399", "e400"});

    // Entries removed by retention leave the lookup with them.
    clockSec = 3 * 86400;
    store->add(entry("late", kT0 + std::chrono::seconds(clockSec.load())));
    ASSERT_TRUE(store->setRetention({.Days = 1, .MaxMiB = 200}));
    auto gone = store->find("e1");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto late = store->find("late");
    ASSERT_TRUE(late && *late);
    store.reset();  // a clean end brings the lookup up to date
    EXPECT_EQ(countIn(dbPath(), "SELECT COUNT(*) FROM deliveries"), 1);
    EXPECT_EQ(countIn(dbPath(), "SELECT COUNT(*) FROM id_lookup"), 1);
}

TEST_F(HistoryStoreTest, EveryStatementOfTheStoreRunsOnAnIndex) {
    // What SQLite's plan must say for each statement; a plain "SCAN" of
    // the entries is right only where every entry is read in order anyway.
    struct Case {
        const char* sql;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {history_sql::kFindRecent, {"SEARCH deliveries USING INTEGER PRIMARY KEY (rowid>?)"}},
        {history_sql::kFindLookedUp,
         {"SEARCH deliveries USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH id_lookup USING PRIMARY KEY (hash=?)"}},
        {history_sql::kRowBySeq, {"SEARCH deliveries USING INTEGER PRIMARY KEY (rowid=?)"}},
        {history_sql::kNewestSeqs, {"SCAN deliveries"}},
        {history_sql::kCount, {"SCAN deliveries USING COVERING INDEX deliveries_at"}},
        {history_sql::kFilterColumns, {"SCAN deliveries"}},
        {history_sql::kPruneByAge, {"SEARCH deliveries USING COVERING INDEX deliveries_at (at_unix<?)"}},
        {history_sql::kOldestSizes, {"SCAN deliveries"}},
        {history_sql::kPruneUpTo, {"SEARCH deliveries USING INTEGER PRIMARY KEY (rowid<?)"}},
        // The lookup's new keys are sorted on purpose: they go into its pages in order.
        {history_sql::kLookupFill,
         {"SEARCH deliveries USING INTEGER PRIMARY KEY (rowid>?)", "USE TEMP B-TREE FOR ORDER BY"}},
        {history_sql::kLastSeq, {"SEARCH deliveries"}},
        {history_sql::kBacklog, {"SEARCH deliveries USING INTEGER PRIMARY KEY (rowid>?)"}},
        {history_sql::kLookupSeq, {"SEARCH meta USING INDEX sqlite_autoindex_meta_1 (key=?)"}},
        {history_sql::kLookupRemove, {"SEARCH id_lookup USING PRIMARY KEY (hash=? AND seq=?)"}},
    };
    { auto store = open(); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    // The store's own function, as its connection has it.
    sqlite3_create_function_v2(
        db, "id_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
            sqlite3_result_int64(ctx, history_sql::idHash(reinterpret_cast<const char*>(sqlite3_value_text(argv[0]))));
        },
        nullptr, nullptr, nullptr);
    for (const Case& c : cases) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + c.sql).c_str(), -1, &st, nullptr),
                  SQLITE_OK)
            << c.sql << ": " << sqlite3_errmsg(db);
        std::vector<std::string> plan;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
            // Subqueries' headings say nothing about how rows are found.
            if (detail.rfind("SEARCH", 0) == 0 || detail.rfind("SCAN", 0) == 0 || detail.rfind("USE TEMP", 0) == 0)
                plan.push_back(detail);
        }
        sqlite3_finalize(st);
        std::sort(plan.begin(), plan.end());
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(plan, expected) << c.sql;
    }
    sqlite3_close(db);
}

TEST_F(HistoryStoreTest, AFileLockedByAnotherProgramIsNotUsed) {
    {
        auto store = open();
        store->add(entry("kept", kT0));
    }
    // Another program holds the write lock of a file in rollback mode: no
    // one else can even read it.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; DELETE FROM meta;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    {
        auto store = open();
        EXPECT_FALSE(store->state().Kept);
        EXPECT_EQ(store->state().Reason, "the history file is locked by another program (database is locked)");
    }
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    auto store = open();
    EXPECT_TRUE(store->state().Kept);
    auto list = store->newest(10);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), std::vector<std::string>{"kept"});
}

TEST_F(HistoryStoreTest, AFullDatabaseKeepsWhatItHasAndRecoversWhenThereIsRoom) {
    auto o = options();
    {
        auto store = std::make_unique<HistoryStore>(o);
        store->add(entry("kept", kT0));
    }
    // SQLite fails a write past its page cap exactly as on a full disk.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr);
    sqlite3_step(st);
    const int64_t pages = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);

    o.maxPageCount = pages;
    auto store = std::make_unique<HistoryStore>(o);
    ASSERT_TRUE(store->state().Kept) << store->state().Reason;
    Delivery big = entry("too-big", kT0);
    big.Body = std::string(64 * 1024, 'z');
    store->add(big);
    store->flush();
    HistoryState s = store->state();
    EXPECT_FALSE(s.Kept);
    EXPECT_EQ(s.Reason, "the disk is full (database or disk is full)");
    auto list = store->newest(10);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), std::vector<std::string>{"kept"});
    // A small entry fits in the free room again: keeping resumes.
    store->add(entry("small", kT0));
    store->flush();
    EXPECT_TRUE(store->state().Kept) << store->state().Reason;
}

#if !defined(_WIN32)
// Runs `fn` on a thread without the power to ignore file modes (which a
// test run as root has), so a read-only folder is read-only to it.
template <class Fn>
void withoutFileOverride(Fn fn) {
    std::thread t([&] {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        syscall(SYS_capget, &hdr, data);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[0].effective &= ~(1u << cap);
        syscall(SYS_capset, &hdr, data);
        fn();
    });
    t.join();
}
#endif

TEST_F(HistoryStoreTest, AReadOnlyFolderKeepsNothingAndSaysWhy) {
#if defined(_WIN32)
    GTEST_SKIP() << "folder modes are a Linux matter";
#else
    const std::string dir = files::dirName(dbPath());
    ASSERT_TRUE(files::makeDirs(dir));
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    withoutFileOverride([&] {
        auto store = open();
        EXPECT_FALSE(store->state().Kept);
        EXPECT_EQ(store->state().Reason, "open " + dbPath() + ": Permission denied");
        store->add(entry("x", kT0));
        EXPECT_FALSE(store->newest(1));
    });
    ::chmod(dir.c_str(), 0700);
    EXPECT_FALSE(TempHome::exists(dbPath()));
#endif
}

TEST_F(HistoryStoreTest, ReadersSeeWholeBatchesWhileTheWriterWrites) {
    auto store = open();
    constexpr int kEntries = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= kEntries; ++i) store->add(entry("w" + std::to_string(i), kT0));
        store->flush();
        done = true;
    });
    int64_t lastTotal = 0;
    int reads = 0;
    while (!done || reads == 0) {
        auto page = store->query(daemon::Matcher{}, 0, 50);
        ASSERT_TRUE(page) << page.error().text();
        // Totals only grow, and the newest entry is always the total's number.
        EXPECT_GE(page->Total, lastTotal);
        lastTotal = page->Total;
        if (page->Total > 0) {
            ASSERT_FALSE(page->Deliveries.empty());
            EXPECT_EQ(page->Deliveries.front().ID, "w" + std::to_string(page->Total));
        }
        auto filtered = store->query(daemon::Matcher{.Text = "w1"}, 0, 10);
        ASSERT_TRUE(filtered) << filtered.error().text();
        ++reads;
    }
    writer.join();
    EXPECT_EQ(store->state().Count, kEntries);
    EXPECT_TRUE(store->state().Kept);
}

TEST_F(HistoryStoreTest, TheDefaultPlaceIsTheUsersDataFolder) {
#if defined(_WIN32)
    home.setLocalAppData(home.path() + "\\Local");
    EXPECT_EQ(HistoryStore::defaultPath(), home.path() + "\\Local\\Quillfen Desktop\\history.db");
#else
    const auto saved = quillfen::testing::getEnv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(HistoryStore::defaultPath(), home.path() + "/.local/share/quillfen/history.db");
    ::setenv("XDG_DATA_HOME", (home.path() + "/xdg").c_str(), 1);
    EXPECT_EQ(HistoryStore::defaultPath(), home.path() + "/xdg/quillfen/history.db");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(HistoryStore::defaultPath(), home.path() + "/.local/share/quillfen/history.db");
    quillfen::testing::restoreEnv("XDG_DATA_HOME", saved);
#endif
}

}  // namespace
