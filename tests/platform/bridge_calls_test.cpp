// The bridge's message format as every shell reads and writes it, and the
// workers that run the page's calls.
#include "platform/bridge_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace quillfen;
using namespace std::chrono_literals;
using platform::Binding;

namespace {

// Echoes its operation and arguments; "Throw" throws.
Binding echoBinding() {
    return {{"Echo"}, [](std::string_view op, const json::array& args) -> Result<json::value> {
                // The text "boom" must not reach the page: the table expects only the operation's
                // name and "internal error". The text of a returned failure, by contrast, is
                // passed on.
                if (op == "Throw") throw std::runtime_error("boom");
                if (op == "Fail") return fail("it failed: <&>");
                json::object o;
                o["op"] = op;
                o["args"] = args;
                return json::value(std::move(o));
            }};
}

TEST(BridgeCalls, AnswersEveryMessageWithItsId) {
    struct Case {
        const char* message;
        const char* answer;
    };
    // The id comes back as the JSON value it was, be it number, string or array, and as null when
    // absent. Keys also match as "ID" and "Method", and missing or null args reach the binding as
    // an empty array. A null answer marks input that is no JSON object, where only the shape of
    // the reply is checked.
    const Case cases[] = {
        {R"({"id":7,"method":"Echo","args":["a@b.io",1]})", R"({"id":7,"result":{"op":"Echo","args":["a@b.io",1]}})"},
        {R"({"ID":8,"Method":"Echo"})", R"({"id":8,"result":{"op":"Echo","args":[]}})"},
        {R"({"id":9,"method":"Echo","args":null})", R"({"id":9,"result":{"op":"Echo","args":[]}})"},
        {R"({"id":"a","method":"Fail"})", R"({"id":"a","error":"it failed: \u003c\u0026\u003e"})"},
        {R"({"id":[1],"method":"Throw"})", R"({"id":[1],"error":"Throw: internal error"})"},
        {R"({"method":"Echo"})", R"({"id":null,"result":{"op":"Echo","args":[]}})"},
        {R"({"id":1})", R"({"id":1,"error":"bad message: \"method\" must be a string"})"},
        {R"({"id":2,"method":5})", R"({"id":2,"error":"bad message: \"method\" must be a string"})"},
        {R"({"id":3,"method":"Echo","args":{}})", R"({"id":3,"error":"bad message: \"args\" must be an array"})"},
        {"[1,2]", nullptr},
        {"not json", nullptr},
        {"", nullptr},
    };
    const Binding binding = echoBinding();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string got = platform::answerBridgeMessage(binding, c.message);
        if (c.answer) {
            EXPECT_EQ(got, c.answer);
            continue;
        }
        auto o = json::parseObject(got);
        ASSERT_TRUE(o) << got;
        EXPECT_TRUE((*o)["id"].is_null()) << got;
        EXPECT_TRUE((*o)["error"].as_string().starts_with("bad message: ")) << got;
    }
    // A default Binding has nothing to call, so the message gets an error under its own id.
    EXPECT_EQ(platform::answerBridgeMessage(Binding{}, R"({"id":1,"method":"Echo"})"),
              R"({"id":1,"error":"no bound object"})");
}

TEST(BridgeCalls, EventsCarryTheirPayloadAsItIs) {
    EXPECT_EQ(platform::encodeBridgeEvent("tunnel:stopped", R"({"running":false})"),
              R"({"event":"tunnel:stopped","payload":{"running":false}})");
    EXPECT_EQ(platform::encodeBridgeEvent("a\"</b>", ""), R"({"event":"a\"\u003c/b\u003e","payload":null})");
}

// Calls that wait for the test to let them go, counting how many run at once.
struct Gate {
    // Guards the fields below; cv is notified after changes to them so that waitFor looks again.
    std::mutex mu;
    std::condition_variable cv;
    // Calls now inside the binding, including those blocked in "Wait".
    int running = 0;
    int most = 0;
    bool open = false;
    std::vector<std::string> answers;

    Binding binding() {
        // Captures this, so the Gate must outlive the workers. The tests declare it first, which
        // destroys it last.
        return {{}, [this](std::string_view op, const json::array&) -> Result<json::value> {
                    std::unique_lock lock(mu);
                    // Counted and compared under the lock, so no peak is missed.
                    most = std::max(most, ++running);
                    cv.notify_all();
                    // Waiting releases mu, which lets other calls enter while this one still
                    // counts as running.
                    if (op == "Wait") cv.wait(lock, [&] { return open; });
                    if (op == "Open") open = true;
                    --running;
                    cv.notify_all();
                    return json::value(op);
                }};
    }
    std::function<void(std::string)> collect() {
        return [this](std::string answer) {
            std::lock_guard lock(mu);
            answers.push_back(std::move(answer));
            cv.notify_all();
        };
    }
    // The condition runs with mu held, so it may read the fields but must not lock again. The time
    // limit turns a hang into a false result.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 30s, done);
    }
};

TEST(BridgeWorkers, AWaitingCallHoldsUpNoOther) {
    Gate gate;
    platform::BridgeWorkers workers(gate.binding(), 2);
    workers.submit(R"({"id":1,"method":"Wait"})", gate.collect());
    // Makes sure "Wait" already occupies one worker before "Open" is submitted.
    ASSERT_TRUE(gate.waitFor([&] { return gate.running == 1; }));
    // Only a second worker can run "Open", which lets "Wait" finish.
    workers.submit(R"({"id":2,"method":"Open"})", gate.collect());
    ASSERT_TRUE(gate.waitFor([&] { return gate.answers.size() == 2; }));
    // Either call may be answered first, so the answers are sorted before comparing.
    std::sort(gate.answers.begin(), gate.answers.end());
    EXPECT_EQ(gate.answers, (std::vector<std::string>{R"({"id":1,"result":"Wait"})", R"({"id":2,"result":"Open"})"}));
}

TEST(BridgeWorkers, NoMoreCallsRunAtOnceThanThereAreWorkers) {
    Gate gate;
    platform::BridgeWorkers workers(gate.binding(), 3);
    for (int i = 0; i < 6; ++i) workers.submit(R"({"id":1,"method":"Wait"})", gate.collect());
    // With three workers and six calls, three block in "Wait" and the other three stay queued.
    ASSERT_TRUE(gate.waitFor([&] { return gate.running == 3; }));
    {
        std::lock_guard lock(gate.mu);
        EXPECT_TRUE(gate.answers.empty());
        // Set under the lock, so a worker cannot check the flag, miss the notification and sleep
        // on.
        gate.open = true;
        gate.cv.notify_all();
    }
    // Returns only after the queued calls have run too, hence six answers, and they can then be
    // read without the lock.
    workers.join();
    EXPECT_EQ(gate.answers.size(), 6u);
    EXPECT_EQ(gate.most, 3);
    // After join, calls are dropped rather than run.
    workers.submit(R"({"id":2,"method":"Open"})", gate.collect());
    EXPECT_EQ(gate.answers.size(), 6u);
}

}  // namespace
