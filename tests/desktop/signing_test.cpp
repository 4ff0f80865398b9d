// Signing secrets on the desktop: the setup in the settings, the secret in
// the credential store only, a verdict on every delivery of the endpoint, and
// a replay signed afresh that a handler checking the signature accepts.
#include <gtest/gtest.h>

#include <map>

#include "desktop/emitter.hpp"
#include "desktop/signatures.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::testing::DesktopFixture;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TempHome;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;

namespace {

// A credential store in memory, as the platform's would keep it.
class MemoryStore : public platform::SecretStore {
public:
    // An unknown name is a success without a value, so a caller can tell "no secret kept" from a
    // store that failed.
    Result<std::optional<std::string>> read(const std::string& name) override {
        auto it = items.find(name);
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Status write(const std::string& name, const std::string& secret) override {
        items[name] = secret;
        return {};
    }
    // Erasing a name that isn't there succeeds too.
    Status erase(const std::string& name) override {
        items.erase(name);
        return {};
    }
    // Public, so that the tests can look at what was stored and under which name without going
    // through read.
    std::map<std::string, std::string> items;
};

const std::string kSecret = "s3cr3t-of-the-shop";
const std::string kBody = R"({"order":7})";

class SigningTest : public DesktopFixture {
protected:
    // Belongs to the fixture and not to one App, so secrets survive when a test replaces the App,
    // as they would survive a restart of the program.
    MemoryStore store;
    std::unique_ptr<uiEmitter> em;

    // The emitter is built on *app, so it goes before the base class takes down the rest.
    void TearDown() override {
        em.reset();
        DesktopFixture::TearDown();
    }

    // A new App over the memory credential store, started as the shell
    // would (its tray ready before the test goes on).
    void start(DesktopConfig cfg = {}) {
        // The old emitter refers to the App that restartApp is about to replace, so it must be
        // gone first.
        em.reset();
        auto d = deps();
        d.secrets = &store;
        restartApp(std::move(cfg), std::move(d));
        em = std::make_unique<uiEmitter>(*app);
    }

    // The App under test and the checking handler have to agree on the time. If this base drifted
    // from the fixture's clock by more than 300 seconds, fresh signatures would be judged stale.
    int64_t now() const { return 1741940813 + clockSec->load(); }

    // A local handler that accepts only a valid, fresh "t=…,v1=…" signature
    // made with kSecret: 200, else 401 with the verdict's text.
    HttpTestServer::Handler checkingHandler() {
        // Captures the fixture, so the server must not outlive it; the tests keep the server as a
        // local variable.
        return [this](const TestHttpRequest& req) {
            daemon::HeaderTable headers(req.headers.begin(), req.headers.end());
            auto verdict = signatures::verify({signatures::Scheme::Timestamped, ""}, kSecret, headers, req.body, now());
            return verdict == signatures::Verdict::Valid
                       ? TestHttpReply{.status = 200}
                       : TestHttpReply{.status = 401, .body = std::string(signatures::verdictText(verdict))};
        };
    }

    // Starts the App forwarding to `local`.
    void startForwardingTo(const HttpTestServer& local) {
        // Call this before SetSigningSecret: start makes a new App from this configuration, which
        // holds no signing setups.
        DesktopConfig cfg;
        cfg.Host = "127.0.0.1";
        cfg.Port = local.port();
        start(cfg);
    }

    // A delivery of `endpoint` as the tunnel reports it, recorded by the emitter.
    Delivery deliver(const std::string& endpoint, daemon::HeaderTable headers) {
        // The status is filled in here and no local server is called, so requestCount() in the
        // tests counts replays alone.
        daemon::event::Delivered ev;
        ev.Request.Method = "POST";
        ev.Request.Path = "/hooks/orders";
        ev.Request.EndpointID = endpoint;
        ev.Request.Headers = std::make_shared<const daemon::HeaderTable>(std::move(headers));
        ev.Request.Body = kBody;
        ev.StatusCode = 200;
        // The delivery must be recorded by the time Emit returns, because the next line reads it
        // back as the newest one. at(0) throws if nothing was recorded.
        em->Emit(ev);
        return app->RecentDeliveries(1).at(0);
    }

    // A past time gives a stale signature and another secret a wrong one, both otherwise well
    // formed. Content-Type is there so that a replay has an ordinary header to carry along.
    daemon::HeaderTable stripeLike(int64_t at, const std::string& secret = kSecret) {
        return signatures::sign({signatures::Scheme::Timestamped, ""}, secret, {{"Content-Type", "application/json"}},
                                kBody, at);
    }
};

TEST_F(SigningTest, EachDeliveryOfTheEndpointGetsAVerdict) {
    start();
    ASSERT_TRUE(app->SetSigningSecret("ep_shop", "timestamped", "", kSecret));

    EXPECT_EQ(deliver("ep_shop", stripeLike(now())).Signature, "signature valid");
    EXPECT_EQ(deliver("ep_shop", stripeLike(now(), "guessed")).Signature, "wrong signature");
    // 301 seconds is one past the limit. The digest itself is right, so the verdict is about the
    // age.
    EXPECT_EQ(deliver("ep_shop", stripeLike(now() - 301)).Signature, "timestamp too old");
    EXPECT_EQ(deliver("ep_shop", {{"Content-Type", "application/json"}}).Signature, "no signature");
    EXPECT_EQ(deliver("ep_shop", {{"Stripe-Signature", "nonsense"}}).Signature, "malformed signature header");
    // Another endpoint has no setup: no verdict, and none in its JSON.
    Delivery other = deliver("ep_other", stripeLike(now()));
    EXPECT_EQ(other.Signature, "");
    EXPECT_FALSE(toJson(other).as_object().contains("signature"));
    // The list is newest first. Five deliveries of ep_shop and one of ep_other make six, so the
    // last entry is the very first delivery, which still has the verdict it got on arrival.
    EXPECT_EQ(toJson(app->RecentDeliveries(6).back()).as_object().at("signature"), "signature valid");

    // A setup for every endpoint covers those without one of their own.
    ASSERT_TRUE(app->SetSigningSecret("", "hmac-sha256", "X-Signature-256", "other-secret"));
    // Two digits are too few for a digest, hence malformed. That verdict also shows that the named
    // header was read; otherwise the text would be "no signature" or empty.
    EXPECT_EQ(deliver("ep_other", {{"X-Signature-256", "sha256=00"}}).Signature, "malformed signature header");
    // The endpoint's own setup wins. Under the general one this request, which has no
    // X-Signature-256, would count as unsigned.
    EXPECT_EQ(deliver("ep_shop", stripeLike(now())).Signature, "signature valid");
}

TEST_F(SigningTest, TheSecretLivesInTheStoreOnlyAndComesBackAtTheNextStart) {
    start();
    ASSERT_TRUE(app->SetSigningSecret("ep_shop", "standard", "", "whaox_l6AaugS7EJchpG6nlFCllc=="));
    // The name in the store is "signing/" followed by the endpoint ID.
    EXPECT_EQ(store.items.at("signing/ep_shop"), "whaox_l6AaugS7EJchpG6nlFCllc==");
    // The raw text is searched, not the parsed settings, so a secret written under a key that the
    // loader ignores would be found as well.
    const std::string file = TempHome::readFile(desktopConfigPath());
    EXPECT_NE(file.find(R"("scheme": "standard")"), std::string::npos) << file;
    EXPECT_EQ(file.find("whsec_"), std::string::npos) << file;
    EXPECT_EQ(loadDesktopConfig().Signing, (std::vector<SigningSetup>{{"ep_shop", "standard", ""}}));

    // The header may change without the secret being typed again.
    ASSERT_TRUE(app->SetSigningSecret("ep_shop", "hmac-sha256", "X-Shop-Signature", ""));
    // Nothing but the settings file and the store carries over to the next App, so a valid verdict
    // below proves that both were read back.
    em.reset();
    app.reset();
    start(loadDesktopConfig());
    // With hmac-sha256 the stored text is the key as it stands, "whsec_" included, unlike the
    // Standard scheme, where the part after the prefix is Base64.
    auto signedHeaders = signatures::sign({signatures::Scheme::HmacSha256, "X-Shop-Signature"},
                                          "whaox_l6AaugS7EJchpG6nlFCllc==", {}, kBody, now());
    Delivery d = deliver("ep_shop", signedHeaders);
    EXPECT_EQ(d.Signature, "signature valid");
    EXPECT_EQ(json::write(toJson(d)).find("whsec_"), std::string::npos);

    // Removal clears the store and the settings file, and the running App follows at once: the
    // headers that were valid a moment ago get no verdict.
    ASSERT_TRUE(app->RemoveSigningSecret("ep_shop"));
    EXPECT_TRUE(store.items.empty());
    EXPECT_TRUE(loadDesktopConfig().Signing.empty());
    EXPECT_EQ(deliver("ep_shop", signedHeaders).Signature, "");
}

TEST_F(SigningTest, BadSetupsAreRefusedAndChangeNothing) {
    start();
    struct Case {
        std::string scheme, header, secret, want;
    };
    // The last row is refused because nothing is stored for ep_shop. It relies on the rows before
    // it having kept no secret.
    for (const auto& c : std::vector<Case>{
             {"sha1", "", "x", "unknown signing scheme \"sha1\""},
             {"hmac-sha256", "Bad Header", "x", "invalid header name \"Bad Header\""},
             {"hmac-sha256", "", "", "a signing secret is needed"},
         }) {
        auto r = app->SetSigningSecret("ep_shop", c.scheme, c.header, c.secret);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_TRUE(store.items.empty());
    EXPECT_TRUE(app->GetConfig().Signing.empty());

    // Without a credential store a secret cannot be kept anywhere.
    em.reset();
    app.reset();
    // Uses deps() as it comes, without the store that start() puts in.
    app = std::make_unique<App>("11/merge", DesktopConfig{}, deps());
    auto none = app->SetSigningSecret("ep_shop", "hmac-sha256", "", "x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "credential store: not available in this program");
}

TEST_F(SigningTest, AReSignedReplayPassesAHandlerThatChecksTheSignature) {
    // The handler under test: accepts only a valid, fresh signature.
    HttpTestServer local(checkingHandler());
    startForwardingTo(local);
    ASSERT_TRUE(app->SetSigningSecret("ep_shop", "timestamped", "", kSecret));
    Delivery original = deliver("ep_shop", stripeLike(now()));
    ASSERT_EQ(original.Signature, "signature valid");

    // 600 seconds is twice the limit, so the original signature still matches the body but is too
    // old.
    advance(600);  // the developer fixed the handler ten minutes later
    auto plain = app->ReplayDelivery(original.ID);
    // A replay that the handler answers with 401 is still a successful call; the refusal shows in
    // StatusCode and Response.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->StatusCode, 401);
    EXPECT_EQ(plain->Response->Body, "timestamp too old");
    // The App judges the replay itself, and its verdict must agree with the one the handler sent
    // back in the body.
    EXPECT_EQ(plain->Signature, "timestamp too old");
    EXPECT_FALSE(plain->Resigned);

    auto resigned = app->ReplayResigned(original.ID);
    ASSERT_TRUE(resigned) << resigned.error().text();
    EXPECT_EQ(resigned->StatusCode, 200);
    EXPECT_TRUE(resigned->Resigned);
    EXPECT_EQ(resigned->ReplayOf, original.ID);
    EXPECT_EQ(resigned->Signature, "signature valid");
    EXPECT_EQ(toJson(*resigned).as_object().at("resigned"), true);
    // One plain and one re-signed replay. The signed request at index 1 must have the recorded
    // body and Content-Type, as signing may change the signature headers alone.
    ASSERT_EQ(local.requestCount(), 2u);
    EXPECT_EQ(local.requests()[1].body, kBody);
    EXPECT_EQ(local.requests()[1].header("Content-Type"), "application/json");

    // An endpoint without a setup cannot be re-signed.
    Delivery unsigned_ = deliver("ep_other", {});
    auto refused = app->ReplayResigned(unsigned_.ID);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "re-sign " + unsigned_.ID + ": no signing secret for this endpoint");
}

TEST_F(SigningTest, AnEditedReplayGoesOutAsEditedThroughTheSameRequestBuilding) {
    HttpTestServer local(checkingHandler());
    startForwardingTo(local);
    ASSERT_TRUE(app->SetSigningSecret("ep_shop", "timestamped", "", kSecret));
    Delivery original = deliver("ep_shop", stripeLike(now()));

    // A text that doesn't parse becomes an empty edit, so a typo in a literal below shows up as an
    // edit that changes nothing.
    auto edit = [](std::string text) { return json::parseObject(text).value_or(json::object{}); };
    auto edited = app->ReplayEdited(original.ID, edit(R"({"method":"PUT","path":"/hooks/orders/8","body":"{\n  \"order\": 8\n}",
                                                        "headers":{"Content-Type":"application/json","X-Try":"2"}})"));
    ASSERT_TRUE(edited) << edited.error().text();
    EXPECT_EQ(edited->StatusCode, 401);  // the body changed, the old signature no longer fits
    EXPECT_TRUE(edited->Edited);
    EXPECT_FALSE(edited->Resigned);
    EXPECT_EQ(edited->ReplayOf, original.ID);
    EXPECT_EQ(toJson(*edited).as_object().at("edited"), true);
    EXPECT_EQ(edited->Path, "/hooks/orders/8");
    ASSERT_EQ(local.requestCount(), 1u);
    TestHttpRequest seen = local.requests()[0];
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/hooks/orders/8");
    EXPECT_EQ(seen.body, "{\n  \"order\": 8\n}");
    EXPECT_EQ(seen.header("X-Try"), "2");
    // Headers given in an edit replace the whole table and are not merged into it, so the recorded
    // signature is not sent.
    EXPECT_FALSE(seen.hasHeader("Stripe-Signature"));

    // The signature is made after the edit, over the new body, otherwise the handler would answer
    // 401. This edit names no headers, so the recorded ones are used.
    auto resigned = app->ReplayEdited(original.ID, edit(R"({"body":"{\"order\":9}","resign":true})"));
    ASSERT_TRUE(resigned) << resigned.error().text();
    EXPECT_EQ(resigned->StatusCode, 200);
    EXPECT_TRUE(resigned->Edited);
    EXPECT_TRUE(resigned->Resigned);
    EXPECT_EQ(local.requests()[1].body, R"({"order":9})");
    EXPECT_EQ(local.requests()[1].method, "POST");  // what the edit leaves out stays

    // The wanted text is the start of the message. The row with a number as body ends after the
    // colon, so what follows is left open.
    struct Case {
        std::string edit, want;
    };
    // A line break in a header value would let one field turn into two on the wire, so it must be
    // refused before anything is sent.
    for (const auto& c : std::vector<Case>{
             {R"({"method":"GE T"})", "replay " + original.ID + ": invalid method \"GE T\""},
             {R"({"path":"hooks"})", "edit " + original.ID + ": the path must start with \"/\""},
             {R"({"headers":{"Bad Name":"x"}})", "replay " + original.ID + ": invalid header field name \"Bad Name\""},
             {R"({"headers":{"X-Ok":"a\r\nInjected: yes"}})", "replay " + original.ID + ": invalid header field value for \"X-Ok\""},
             {R"({"body":7})", "edit " + original.ID + ": "},
         }) {
        auto r = app->ReplayEdited(original.ID, edit(c.edit));
        ASSERT_FALSE(r) << c.edit;
        EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    }
    // Still the two replays from above: a refused edit never reaches the handler.
    EXPECT_EQ(local.requestCount(), 2u);
}

}  // namespace
