// The application over the history on disk: deliveries written as they come,
// listed again by a new App (as after a restart) with their answers and
// replays, searched and paged over the whole store, sent again from disk,
// saved as test cases, cleared, with secret headers masked in what goes out;
// and the same operations from memory when no history is kept.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/util/files.hpp"
#include "daemon/testcase.hpp"
#include "desktop/emitter.hpp"
#include "desktop/redaction.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/http_test_server.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using namespace quillfen::testing;

namespace {

// Feeds deliveries through a uiEmitter into an App whose HistoryStore writes to a file in the
// temporary home, then reads them back through the App's history calls. Most tests follow one
// path: restart() to attach a store, an emitter in its own block to add entries, and often another
// restart() to prove that the result comes from disk. An entry's id is its event id, a dash and
// the emitter's running number, so evt_b sent second is evt_b-2. The last two tests run without a
// usable store and expect the same calls to work from memory.
class AppHistoryTest : public DesktopFixture {
protected:
    std::string dbPath() const { return files::join({home.path(), "data", "history.db"}); }
    // Owned here and lent to the App as a plain pointer, so an App that uses it has to go before
    // the store is replaced.
    std::unique_ptr<HistoryStore> store;

    // On the fixture's wall clock, which dates the entries.
    void openStore() {
        store = std::make_unique<HistoryStore>(HistoryStore::Options{.path = dbPath(), .now = deps().wallNow});
    }
    // A new App on a new store over the same file: what a restart sees.
    void restart(DesktopConfig cfg = {}) {
        // The order matters. The App holds a pointer to the store, so it goes first. The old store
        // is then closed before openStore() opens the same file; assigning the new one directly
        // would have both open for a moment.
        app.reset();
        store.reset();
        openStore();
        auto d = deps();
        d.history = store.get();
        restartApp(std::move(cfg), std::move(d));
    }

    // Sends one finished delivery through the emitter. A status of 0 stands for no answer at all
    // and becomes a Failed event with a dial error; any other status becomes a Delivered event
    // answered with {"ok":true}. The request body repeats the path, so a replay can be traced to
    // its delivery by the body alone.
    void deliver(uiEmitter& em, const std::string& eventID, const std::string& path, int status) {
        namespace event = daemon::event;
        const daemon::event::DeliveryRequest request{
            .Method = "POST",
            .Path = path,
            .EventID = eventID,
            .Headers = std::make_shared<const daemon::HeaderTable>(daemon::HeaderTable{{"Content-Type", "application/json"}}),
            .Body = R"({"path":")" + path + R"("})"};
        if (status)
            em.Emit(event::Delivered{.Request = request, .StatusCode = status, .ResponseBody = R"({"ok":true})"});
        else
            em.Emit(event::Failed{.Request = request, .Err = Error("dial tcp: connection refused")});
    }
};

TEST_F(AppHistoryTest, DeliveriesOutliveARestartWithTheirAnswers) {
    restart();
    {
        // The block ends the emitter before restart() destroys the App it was built on.
        uiEmitter em(*app);
        deliver(em, "evt_a", "/orders/1", 201);
        deliver(em, "evt_b", "/refunds/2", 0);
    }
    restart();
    auto recent = app->RecentDeliveries(0);
    ASSERT_EQ(recent.size(), 2u);
    // Newest first, so the failed second delivery leads the list.
    EXPECT_EQ(recent[0].ID, "evt_b-2");
    EXPECT_TRUE(recent[0].Failed);
    EXPECT_EQ(recent[0].Error, "dial tcp: connection refused");
    EXPECT_EQ(recent[1].ID, "evt_a-1");
    ASSERT_TRUE(recent[1].Response);
    EXPECT_EQ(recent[1].Response->Body, R"({"ok":true})");
    // Not counted again as delivered by this run.
    EXPECT_EQ(app->Status().Delivered, 0);

    // The text search ignores case: REFUND finds /refunds/2 and nothing else.
    auto page = app->QueryHistory(daemon::Matcher{.Text = "REFUND"}, 0, 50);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->Total, 1);
    ASSERT_EQ(page->Deliveries.size(), 1u);
    EXPECT_EQ(page->Deliveries[0].ID, "evt_b-2");
    // The failed delivery is left out, so only the one answered with 201 counts as ok.
    page = app->QueryHistory(daemon::Matcher{.Status = "ok"}, 0, 50);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 1);

    HistoryState s = app->HistoryStatus();
    EXPECT_TRUE(s.Kept);
    EXPECT_EQ(s.Count, 2);
    EXPECT_EQ(s.Path, dbPath());
}

TEST_F(AppHistoryTest, OlderEntriesThanTheMemoryHoldsAreReplayedFromDisk) {
    // Only /orders/0 is answered with 202, so that status in the replay shows that the request
    // went to the right path.
    HttpTestServer local([](const TestHttpRequest& r) {
        return TestHttpReply{.status = r.target == "/orders/0" ? 202 : 404, .body = "again"};
    });
    DesktopConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = local.port();
    restart(cfg);
    {
        uiEmitter em(*app);
        // The bound is inclusive, so this sends one delivery more than memory holds: evt_0 to
        // evt_1000, which is 1001 entries with ids from evt_0-1 to evt_1000-1001. The first is the
        // one pushed out of memory.
        for (size_t i = 0; i <= App::kHistoryLimit; ++i) deliver(em, "evt_" + std::to_string(i), "/orders/" + std::to_string(i), 200);
    }
    restart(cfg);
    EXPECT_EQ(app->RecentDeliveries(0).size(), App::kHistoryLimit);
    // Offset 1000 of 1001 entries, newest first, leaves just the oldest on the page although up to
    // 50 were asked for. Total counts all matches, not the size of the page.
    auto page = app->QueryHistory(daemon::Matcher{}, 1000, 50);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 1001);
    ASSERT_EQ(page->Deliveries.size(), 1u);
    EXPECT_EQ(page->Deliveries[0].ID, "evt_0-1");

    // Only on disk now, and still found by its id and sent again.
    auto found = app->GetDelivery("evt_0-1");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->Path, "/orders/0");
    EXPECT_EQ(app->GetDelivery("nope").error().text(), "no delivery \"nope\" in the history");
    auto replay = app->ReplayDelivery("evt_0-1");
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ(replay->StatusCode, 202);
    EXPECT_EQ(replay->ReplayOf, "evt_0-1");
    ASSERT_EQ(local.requestCount(), 1u);
    // The stored body was sent unchanged; the edited replay below replaces it.
    EXPECT_EQ(local.requests()[0].body, R"({"path":"/orders/0"})");

    // An edited replay of it as well.
    auto edited = app->ReplayEdited("evt_0-1", json::object{{"body", R"({"path":"/orders/0","n":2})"}});
    ASSERT_TRUE(edited) << edited.error().text();
    EXPECT_TRUE(edited->Edited);
    ASSERT_EQ(local.requestCount(), 2u);
    EXPECT_EQ(local.requests()[1].body, R"({"path":"/orders/0","n":2})");

    // The replays are kept too, the edited one with its mark.
    restart(cfg);
    // The two newest entries are the replays, the edited one first because it was sent last. Both
    // name the original in ReplayOf, and Body holds the edited text, not the original's.
    auto recent = app->RecentDeliveries(2);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].ReplayOf, "evt_0-1");
    EXPECT_TRUE(recent[0].Edited);
    EXPECT_EQ(recent[0].Body, R"({"path":"/orders/0","n":2})");
    EXPECT_EQ(recent[1].ReplayOf, "evt_0-1");
    EXPECT_FALSE(recent[1].Edited);
}

TEST_F(AppHistoryTest, SaveAsTestCaseAndExportHarAndClear) {
    restart();
    {
        uiEmitter em(*app);
        deliver(em, "evt_a", "/orders/1", 201);
        deliver(em, "evt_b", "/other", 200);
    }
    const std::string folder = files::join({home.path(), "cases"});
    // The true asks for the whole answer body as the expectation, which is why expect.body is
    // filled in below although a field is named as well. The last argument is whether to reveal
    // secret headers.
    auto path = app->SaveTestCase("evt_a-1", folder, true, {"/ok"}, false);
    ASSERT_TRUE(path) << path.error().text();
    auto cases = daemon::decodeTestCases(quillfen::testing::TempHome::readFile(*path));
    ASSERT_TRUE(cases) << cases.error().text();
    EXPECT_EQ((*cases)[0].request.path, "/orders/1");
    EXPECT_EQ((*cases)[0].expect.status, 201);
    EXPECT_EQ((*cases)[0].expect.body, R"({"ok":true})");

    // Without ids the matcher chooses the entries: "orders" is in the path of evt_a but not in
    // that of evt_b.
    auto filtered = app->ExportHar(daemon::Matcher{.Text = "orders"}, {}, false);
    ASSERT_TRUE(filtered);
    auto har = json::parse(*filtered);
    ASSERT_TRUE(har);
    EXPECT_EQ(har->at("log").at("entries").as_array().size(), 1u);
    // With ids given, those deliveries are exported. The url is put together from the default host
    // and port and the delivery's path.
    auto chosen = app->ExportHar(daemon::Matcher{}, {"evt_b-2", "evt_a-1"}, false);
    ASSERT_TRUE(chosen);
    har = json::parse(*chosen);
    ASSERT_EQ(har->at("log").at("entries").as_array().size(), 2u);
    EXPECT_EQ(har->at("log").at("entries").as_array()[0].at("request").at("url").as_string(),
              "http://localhost:3000/other");

    ASSERT_TRUE(app->ClearHistory());
    EXPECT_TRUE(app->RecentDeliveries(0).empty());
    EXPECT_EQ(app->HistoryStatus().Count, 0);
    // The list was already empty in memory; opening the file again shows that the entries are gone
    // from disk too.
    restart();
    EXPECT_TRUE(app->RecentDeliveries(0).empty());
}

TEST_F(AppHistoryTest, SeveralDeliveriesBecomeTestCasesAllOrNone) {
    restart();
    {
        uiEmitter em(*app);
        deliver(em, "evt_a", "/orders/1", 201);
        deliver(em, "evt_b", "/refunds/2", 0);
        deliver(em, "evt_c", "/orders/3", 200);
    }
    const std::string folder = files::join({home.path(), "cases"});
    // The paths come back in the order of the ids, so [0] belongs to evt_c and [1] to evt_a. With
    // false the answer's body is not expected as a whole, only the named field /ok.
    auto paths = app->SaveTestCases({"evt_c-3", "evt_a-1"}, folder, false, {"/ok"}, false);
    ASSERT_TRUE(paths) << paths.error().text();
    ASSERT_EQ(paths->size(), 2u);
    // The name is built from the method, path and event id in lower case, with slashes and
    // underscores turned into dashes: POST, /orders/3 and evt_c give post-orders-3-evt-c.
    EXPECT_EQ((*paths)[0], files::join({folder, "post-orders-3-evt-c.json"}));
    auto first = daemon::decodeTestCases(quillfen::testing::TempHome::readFile((*paths)[1]));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)[0].request.path, "/orders/1");
    EXPECT_EQ((*first)[0].expect.status, 201);
    ASSERT_EQ((*first)[0].expect.fields.size(), 1u);

    // One that cannot be a test case stops the others before any file is written.
    const std::string other = files::join({home.path(), "other"});
    // One refused selection: the ids and fields passed in, and the error expected from both
    // SaveTestCases() and TestCaseFile().
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> fields;
        std::string error;
    };
    // In the first and third case evt_a-1 is fine by itself and comes before the bad id, so saving
    // one at a time would already have written its file. An error about a delivery's content
    // begins with its method and path; an unknown id or an empty selection has no such prefix.
    for (const Case& c : {
             Case{{"evt_a-1", "evt_b-2"}, {}, "POST /refunds/2: delivery \"evt_b-2\" has no answer of the local server to expect"},
             Case{{"evt_a-1", "evt_c-3"}, {"/missing"}, "POST /orders/1: the answer has no /missing"},
             Case{{"evt_a-1", "nope"}, {}, "no delivery \"nope\" in the history"},
             Case{{}, {}, "choose at least one delivery"},
         }) {
        auto r = app->SaveTestCases(c.ids, other, false, c.fields, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        auto file = app->TestCaseFile(c.ids, false, c.fields, false);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text(), c.error);
    }
    // This is the name evt_a-1 would have been saved under, so its absence shows that checking
    // comes before writing.
    EXPECT_FALSE(files::readAll(files::join({other, "post-orders-1-evt-a.json"})));

    // Without a folder: the file's name and text, one case or an array of them.
    auto one = app->TestCaseFile({"evt_a-1"}, true, {}, false);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->at("name").as_string(), "post-orders-1-evt-a.json");
    auto back = daemon::decodeTestCases(one->at("text").as_string());
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].expect.body, R"({"ok":true})");
    // With more than one delivery no single request can name the file, so a fixed name is used.
    // The text is then an array, which decodeTestCases() reads as readily as the single case
    // above.
    auto both = app->TestCaseFile({"evt_a-1", "evt_c-3"}, false, {"/ok"}, false);
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->at("name").as_string(), "quillfen-test-cases.json");
    back = daemon::decodeTestCases(both->at("text").as_string());
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[1].request.path, "/orders/3");
    EXPECT_EQ((*back)[1].expect.status, 200);
}

// Every output that hands a delivery on masks its secret headers (and the
// signing setup's own signature header) unless the user revealed them; the
// history keeps them whole.
TEST_F(AppHistoryTest, SecretHeadersAreMaskedInEveryOutputUnlessRevealed) {
    DesktopConfig cfg;
    // Names X-Shop-Hmac as a signature header. The test expects it to be masked along with the
    // well-known secret headers.
    cfg.Signing = {{"", "hmac-sha256", "X-Shop-Hmac"}};
    restart(cfg);
    {
        uiEmitter em(*app);
        // Each secret value is different and appears in one header only, so a failed search tells
        // which header was not handled. Content-Type is the ordinary header that has to stay
        // readable.
        const daemon::event::DeliveryRequest request{
            .Method = "POST",
            .Path = "/hooks/shop",
            .EventID = "evt_s",
            .Headers = std::make_shared<const daemon::HeaderTable>(daemon::HeaderTable{
                {"Authorization", "Bearer tok-1"},
                {"Cookie", "sid=cookie-2"},
                {"X-Api-Key", "key-3"},
                {"Stripe-Signature", "t=1,v1=sig-4"},
                {"X-Shop-Hmac", "hmac-5"},
                {"Content-Type", "application/json"}}),
            .Body = "{}"};
        em.Emit(daemon::event::Delivered{
            .Request = request,
            .StatusCode = 200,
            .ResponseHeaders = std::make_shared<const daemon::HeaderTable>(daemon::HeaderTable{{"Set-Cookie", "s=cookie-6"}}),
            .ResponseBody = R"({"ok":true})"});
    }
    const std::vector<std::string> requestSecrets = {"tok-1", "cookie-2", "key-3", "sig-4", "hmac-5"};
    const std::string folder = files::join({home.path(), "cases"});
    // Saves the delivery and returns the text of the file, so the test case can be searched like
    // the outputs that are strings already. A failed save is passed on as the error.
    auto testCase = [&](bool reveal) -> Result<std::string> {
        auto path = app->SaveTestCase("evt_s-1", folder, false, {}, reveal);
        if (!path) return path;
        return quillfen::testing::TempHome::readFile(*path);
    };
    struct Case {
        const char* output;
        // Run inside the loop, not while the table is built, so a failure is reported under the
        // name of its output.
        std::function<Result<std::string>()> make;
        bool reveal;
        bool withAnswer;  // carries the answer's headers too
    };
    const std::vector<Case> cases = {
        {"Copy as cURL", [&] { return app->CurlCommand("evt_s-1"); }, false, false},
        {"Copy as cURL, revealed", [&] { return app->RevealedCurlCommand("evt_s-1"); }, true, false},
        {"HAR of the list", [&] { return app->ExportHar(daemon::Matcher{}, {}, false); }, false, true},
        {"HAR of the list, revealed", [&] { return app->ExportHar(daemon::Matcher{}, {}, true); }, true, true},
        {"HAR of one delivery", [&] { return app->ExportHar(daemon::Matcher{}, {"evt_s-1"}, false); }, false, true},
        {"test case", [&] { return testCase(false); }, false, false},
        {"test case, revealed", [&] { return testCase(true); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        auto text = c.make();
        ASSERT_TRUE(text) << text.error().text();
        std::vector<std::string> secrets = requestSecrets;
        // The answer's cookie is looked for only in outputs that carry response headers. In the
        // others it would be missing even when revealed, and the check below would fail.
        if (c.withAnswer) secrets.push_back("cookie-6");
        // Checks both directions at once: a secret must be absent when masked and present when
        // revealed. The mask's own text below follows the opposite rule, so dropping a header
        // altogether does not pass for masking it.
        for (const std::string& secret : secrets) EXPECT_EQ(text->find(secret) != std::string::npos, c.reveal) << secret;
        EXPECT_EQ(text->find(kMasked) != std::string::npos, !c.reveal) << *text;
        EXPECT_NE(text->find("application/json"), std::string::npos) << *text;
    }
    // The history keeps every value whole.
    restart(cfg);
    // Read after a restart, so the value comes from the file and shows that masking the outputs
    // did not alter what was stored.
    EXPECT_EQ(app->RecentDeliveries(1).at(0).Headers->at("Authorization"), "Bearer tok-1");
}

TEST_F(AppHistoryTest, WithoutAStoreTheOperationsWorkOnMemory) {
    // Started without a history in its dependencies, unlike restart(), so there is no store behind
    // the calls below.
    startApp();
    {
        uiEmitter em(*app);
        deliver(em, "evt_a", "/orders/1", 201);
        deliver(em, "evt_b", "/other", 500);
    }
    // The answer with status 500 counts as failed although the local server did reply; failed is
    // thus wider than having no answer.
    auto page = app->QueryHistory(daemon::Matcher{.Status = "failed"}, 0, 10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 1);
    EXPECT_EQ(page->Deliveries[0].ID, "evt_b-2");
    HistoryState s = app->HistoryStatus();
    EXPECT_FALSE(s.Kept);
    EXPECT_EQ(s.Reason, "this program keeps the history in memory only");
    EXPECT_EQ(app->SetHistoryRetention(3, 10).error().text(), "history is not kept on disk");
    ASSERT_TRUE(app->ClearHistory());
    EXPECT_TRUE(app->RecentDeliveries(0).empty());
}

TEST_F(AppHistoryTest, ADamagedFileLeavesTheAppWorkingFromMemory) {
    // No store has been opened yet, so the data folder is made here before the damaged file is put
    // into it.
    ASSERT_TRUE(files::makeDirs(files::dirName(dbPath())));
    // Plain text where a database is expected, so opening the store cannot succeed.
    quillfen::testing::TempHome::writeFile(dbPath(), std::string(2048, 'x'));
    restart();
    {
        uiEmitter em(*app);
        deliver(em, "evt_a", "/orders/1", 201);
    }
    EXPECT_EQ(app->RecentDeliveries(0).size(), 1u);
    // Live counting and the list go on as usual; the damaged file costs only the keeping on disk.
    EXPECT_EQ(app->Status().Delivered, 1);
    auto page = app->QueryHistory(daemon::Matcher{}, 0, 10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Total, 1);
    HistoryState s = app->HistoryStatus();
    EXPECT_FALSE(s.Kept);
    EXPECT_EQ(s.Reason, "the history file is damaged and is left as it is (file is not a database)");
    // Byte for byte what was written before the start: the file was neither repaired nor replaced,
    // so its contents could still be rescued.
    EXPECT_EQ(quillfen::testing::TempHome::readFile(dbPath()), std::string(2048, 'x'));
}

}  // namespace
