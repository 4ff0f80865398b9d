// The relay program killed (SIGKILL) and started again on the same port with
// its state file, again and again, while webhooks keep arriving. The client
// (Run, in this process) must come back after the first back-off step each
// time, with its tokens and daemon id still good; every webhook the relay
// answered got one answer, none reached the local server twice, and the
// client's descriptors come back to their level.
//
// QUILLFEN_RELAY_RESTARTS sets the number of restarts (the soak run uses 100).
#include <gtest/gtest.h>


#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/supervisor.hpp"
#include "daemon/util/json.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tunnel_session.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using namespace quillfen::testing;
using namespace quillfen::relaytest;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::string relayPath() {
    const char* dir = std::getenv("QUILLFEN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tools/relay/quillfen-relay";
}

int restarts() {
    const char* v = std::getenv("QUILLFEN_RELAY_RESTARTS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 8;
}

// One relay process; its output lines are read all along (a full pipe would
// stop it) and the "connected" ones kept.
class RelayProcess {
public:
    RelayProcess(const std::string& listen, const std::string& stateFile)
        : child_(relayPath(), {"--listen", listen, "--user", "dev@example.com:s3cret", "--endpoint", "payments",
                               "--state", stateFile, "--ping-interval", "1", "--response-timeout", "5"}) {
        auto first = child_.readLine(10s);
        if (!first) throw std::runtime_error("relay did not start: " + child_.errorText());
        auto line = json::parseObject(*first);
        if (!line || !line->contains("url")) throw std::runtime_error("unexpected first line: " + *first);
        url_ = std::string(line->at("url").as_string());
        reader_ = std::thread([this] {
            while (auto l = child_.readLine(60s)) {
                auto obj = json::parseObject(*l);
                if (!obj) continue;
                std::lock_guard lock(mu_);
                if (obj->at("event").as_string() == "connected") connected_.push_back(*obj);
            }
        });
    }
    ~RelayProcess() {
        kill();
        reader_.join();
    }
    void kill() {
        if (child_.running()) child_.signal(SIGKILL);
        child_.waitExit(10s);
    }
    const std::string& url() const { return url_; }
    std::vector<json::object> connected() {
        std::lock_guard lock(mu_);
        return connected_;
    }

private:
    ChildProcess child_;
    std::string url_;
    std::thread reader_;
    std::mutex mu_;
    std::vector<json::object> connected_;
};

}  // namespace

TEST(RelayRestarts, TheClientComesBackEveryTimeAndNothingIsAnsweredTwice) {
    TempHome home;
    const std::string stateFile = home.path() + "/relay-state.json";
    HttpTestServer local([](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.body = "done " + r.body;
        return reply;
    });

    auto relay = std::make_unique<RelayProcess>("127.0.0.1:0", stateFile);
    const std::string url = relay->url();
    const std::string listen = url.substr(std::string("http://").size());

    Tokens t = login(url, "dev@example.com", "s3cret");
    Credentials creds;
    creds.AccessToken = t.Access;
    creds.RefreshToken = t.Refresh;
    creds.ExpiresAt = t.ExpiresAt;
    creds.ServerURL = url;
    Config cfg;
    cfg.ServerURL = url;
    cfg.Host = "127.0.0.1";
    cfg.Port = local.port();
    cfg.Name = "restarts";
    cfg.Version = "11/restarts";
    RunHooks hooks;
    hooks.session = [](RunContext& ctx, const SessionParams& p, Credentials& c, const Config& cf,
                       Emitter& em) -> asio::awaitable<Error> {
        SessionParams quick = p;
        quick.limits = quickLimits();
        quick.limits.readDeadline = 3s;
        co_return co_await connectAndServe(ctx, quick, c, cf, em);
    };
    EventLog events;
    StopSource stop;
    auto run = std::async(std::launch::async, [&] { return daemon::Run(stop.token(), creds, events, cfg, hooks); });
    struct StopOnExit {
        StopSource& s;
        ~StopOnExit() { s.requestStop(); }
    } stopOnExit{stop};
    ASSERT_TRUE(events.waitFor<daemon::event::Connected>({}, 20s));
    // One webhook through before the descriptors are counted: the local
    // HTTP client's connection exists from then on.
    ASSERT_EQ(httpRequest(url, "POST", "/in/payments", "warm-up").Status, 200);
    const size_t fdsBefore = openDescriptors();

    // Webhooks all along, one after another, each with a body of its own.
    std::atomic<bool> sending{true};
    std::atomic<int> answered200{0};
    std::mutex mu;
    std::map<std::string, int> statusOf;  // body -> status (-1: no answer at all)
    std::thread sender([&] {
        for (int i = 0; sending.load(); ++i) {
            std::string body = "wh-" + std::to_string(i);
            int status = -1;
            try {
                status = httpRequest(url, "POST", "/in/payments/x", body).Status;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(20ms);  // the relay is down
            }
            if (status == 200) answered200.fetch_add(1);
            std::lock_guard lock(mu);
            statusOf[body] = status;
        }
    });

    const int n = restarts();
    for (int r = 1; r <= n; ++r) {
        // Webhooks flow on this relay before it is killed.
        int seen = answered200.load();
        quillfen::testing::waitUntil([&] { return answered200.load() >= seen + 3; }, 10s);
        ASSERT_GE(answered200.load(), seen + 3) << "no webhooks flowed before restart " << r;
        relay->kill();
        relay.reset();
        relay = std::make_unique<RelayProcess>(listen, stateFile);
        ASSERT_TRUE(events.waitForCount("connected", static_cast<size_t>(r) + 1, 30s)) << "restart " << r;
    }
    int seen = answered200.load();
    quillfen::testing::waitUntil([&] { return answered200.load() >= seen + 3; }, 10s);
    EXPECT_GE(answered200.load(), seen + 3) << "no webhooks flowed after the last restart";
    sending.store(false);
    sender.join();

    // Every answer is the local server's or the relay's own for a missing or
    // closed tunnel; -1 only for webhooks the killed relay never answered.
    std::map<int, int> byStatus;
    std::set<std::string> got200;
    {
        std::lock_guard lock(mu);
        for (const auto& [body, status] : statusOf) {
            ++byStatus[status];
            if (status == 200) got200.insert(body);
            EXPECT_TRUE(status == 200 || status == 502 || status == 503 || status == 504 || status == -1)
                << body << " got " << status;
        }
    }
    std::map<std::string, int> timesReceived;
    for (const auto& req : local.requests()) ++timesReceived[req.body];
    for (const auto& [body, times] : timesReceived) EXPECT_EQ(times, 1) << body << " reached the local server twice";
    for (const auto& body : got200) EXPECT_EQ(timesReceived.count(body), 1u) << body;

    // Each drop came after a healthy session: the first back-off step, and
    // the tokens stayed good (no refresh), the daemon id was taken back.
    bool afterConnect = false;
    for (const auto& ev : events.events()) {
        if (std::holds_alternative<event::Connected>(ev)) {
            afterConnect = true;
        } else if (const auto* e = std::get_if<event::Disconnected>(&ev)) {
            if (afterConnect) {
                EXPECT_EQ(e->RetryIn, 1s) << (e->Err ? e->Err->text() : "");
            }
            afterConnect = false;
        }
    }
    EXPECT_EQ(events.count(event::AuthRefreshing::kind), 0u);
    auto lines = relay->connected();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().at("daemon_id_reused").as_bool());

    // Descriptors back at their level: nothing leaked per restart.
    EXPECT_LE(openDescriptors(), fdsBefore + 2);
    std::string counts;
    for (const auto& [status, count] : byStatus) counts += " " + std::to_string(status) + ":" + std::to_string(count);
    RecordProperty("answers", counts);
}
