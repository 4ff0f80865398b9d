// The operations as the page reaches them: the table of names, the checks on
// untrusted arguments and the bridge's message format.
#include "desktop/bindings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "desktop/app.hpp"
#include "desktop/emitter.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/page_types.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::testing::DesktopFixture;
using quillfen::testing::PageShape;
using quillfen::testing::PageTypes;

namespace {

// Each test gets a fresh app and a table of operations bound to it, so what a call changes can be
// read back through app. Most calls go in as message text and come out as reply text, which runs
// the parsing, the argument checks and the reply format together. The table is asked directly only
// for its names and for the call of names that must stay unknown.
class BindingsTest : public DesktopFixture {
protected:
    void SetUp() override {
        makeApp();
        // The table is bound to the app object itself, so makeApp has to come first; a test that
        // replaced app would have to bind again.
        bindings = bindApp(*app);
    }
    // Calls through the message format, as a shell does.
    json::object call(std::string_view message) {
        // A reply that is not a JSON object fails the test here, and the caller then gets an empty
        // object, so its own contains check fails too instead of an empty result being
        // dereferenced.
        auto o = json::parseObject(callText(message));
        EXPECT_TRUE(o);
        return o ? *o : json::object{};
    }
    // The untouched reply text, for tests that pin its exact form, the order of members included.
    std::string callText(std::string_view message) {
        return platform::answerBridgeMessage(bindings.binding(), message);
    }

    // Filled in SetUp. As a member of the derived class it is destroyed before the members that
    // DesktopFixture holds.
    Bindings bindings;
};

// The vectors are compared in order, so names() has to be sorted, and a new operation goes into
// this list at its alphabetical place.
TEST_F(BindingsTest, ExactlyTheBoundOperations) {
    EXPECT_EQ(bindings.names(),
              (std::vector<std::string>{"ChooseFolder", "ClearHistory", "CurlCommand", "ExportHar", "GetConfig", "GetDelivery",
                                        "HistoryStatus", "IsLoggedIn", "ListEndpoints", "Login", "Logout",
                                        "QueryHistory", "RecentDeliveries", "RemoveSigningSecret", "ReplayDelivery",
                                        "ReplayEdited", "ReplayResigned", "RevealedCurlCommand", "SaveFileAs",
                                        "SaveTestCase", "SaveTestCases", "SetAutoStart", "SetConfig",
                                        "SetHistoryRetention", "SetSigningSecret", "StartTunnel", "Status",
                                        "StopTunnel", "TestCaseFile"}));
    // These names must be refused as unknown, not for their arguments: "startup" gives "unknown
    // operation: startup". The ASSERT is needed because r.error() is read only from a failed
    // result.
    for (const char* hidden : {"startup", "shutdown", "updateTray", "onTrayReady", "setupTray", "pushDelivery"}) {
        auto r = bindings.call(hidden, {});
        ASSERT_FALSE(r) << hidden;
        EXPECT_EQ(r.error().text(), std::string("unknown operation: ") + hidden);
    }
}

// The page's backend (frontend/src/backend/types.ts) offers exactly the
// operations of this table, so neither side can gain or lose one alone.
TEST_F(BindingsTest, ThePageOffersTheSameOperations) {
    const char* root = std::getenv("QUILLFEN_SOURCE_DIR");
    // A null pointer must stop the test here, since the next line builds a std::string from it.
    ASSERT_NE(root, nullptr) << "QUILLFEN_SOURCE_DIR is set by ctest";
    std::ifstream in(std::string(root) + "/frontend/src/backend/types.ts");
    ASSERT_TRUE(in) << "frontend/src/backend/types.ts";
    std::stringstream text;
    text << in.rdbuf();
    const std::string ts = text.str();
    // Matched character for character, so reformatting this declaration in the page's source fails
    // the test at the ASSERT below.
    const std::string marker = "export const OPERATIONS: readonly Operation[] = [";
    const size_t start = ts.find(marker);
    ASSERT_NE(start, std::string::npos) << "the page's list of operations";
    // Searching from the start of the marker is fine: the "[]" inside it is followed by a space,
    // so the first "];" found is the end of the list.
    const size_t end = ts.find("];", start);
    ASSERT_NE(end, std::string::npos);
    const std::string list = ts.substr(start + marker.size(), end - start - marker.size());
    std::set<std::string> page;
    // Steps from one opening quote to the next by way of the closing one, and so counts on quotes
    // coming in pairs. In `"A", "B"` the name A lies between positions 0 and 2, and the next
    // opening quote is at 5.
    for (size_t at = list.find('"'); at != std::string::npos; at = list.find('"', list.find('"', at + 1) + 1)) {
        page.insert(list.substr(at + 1, list.find('"', at + 1) - at - 1));
    }
    const std::vector<std::string> names = bindings.names();
    // Compared as sets, so the page may list its operations in another order.
    EXPECT_EQ(page, std::set<std::string>(names.begin(), names.end()));
}

// Replies are compared as whole texts. The id comes back in the type it was sent in, 7 as a number
// and "a" as a string, followed by either "result" or "error".
TEST_F(BindingsTest, ResultsAndErrorsAsMessages) {
    EXPECT_EQ(callText(R"({"id":7,"method":"IsLoggedIn","args":[]})"), R"({"id":7,"result":false})");
    // A message without "args" counts as one with no arguments, and an operation that returns
    // nothing answers null. Stopping when no tunnel runs is not an error.
    EXPECT_EQ(callText(R"({"id":"a","method":"StopTunnel"})"), R"({"id":"a","result":null})");
    EXPECT_EQ(callText(R"({"id":8,"method":"StartTunnel","args":[]})"), R"({"id":8,"error":"not logged in"})");
    // A null "args" also means no arguments. The expected result is built from the app's own
    // status, so this line pins the wrapping and not the status members.
    EXPECT_EQ(callText(R"({"id":9,"method":"Status","args":null})"),
              R"({"id":9,"result":)" + json::write(toJson(app->Status())) + "}");
    EXPECT_EQ(callText(R"({"id":10,"method":"RecentDeliveries","args":[200]})"), R"({"id":10,"result":[]})");
    // These are the defaults of a new app. The record has no "localRules" member while there are
    // no rules.
    EXPECT_EQ(callText(R"({"id":11,"method":"GetConfig","args":[]})"),
              R"({"id":11,"result":{"host":"localhost","port":3000,"endpoints":"","serverUrl":"https://api.quillfen.io","autoStart":false}})");
    EXPECT_EQ(callText(R"({"id":12,"method":"ListEndpoints","args":[]})"), R"({"id":12,"result":[]})");
}

// The cases run from wrong counts and types, through wrong fields inside a record, to arguments of
// the right type that the operation itself refuses. Arguments are numbered from 1 in the messages.
TEST_F(BindingsTest, UntrustedArgumentsAreChecked) {
    struct Case {
        const char* message;
        // Null where only the start of the message is checked, because the rest describes the
        // field that could not be decoded.
        const char* error;
    };
    for (Case c : {
             Case{R"({"id":1,"method":"Login","args":["a@b.c"]})", "Login: expected 2 arguments, got 1"},
             Case{R"({"id":1,"method":"Login","args":["a@b.c","pw","x"]})", "Login: expected 2 arguments, got 3"},
             Case{R"({"id":1,"method":"Login","args":[1,"pw"]})", "Login: argument 1 must be a string"},
             Case{R"({"id":1,"method":"Login","args":["a@b.c",null]})", "Login: argument 2 must be a string"},
             Case{R"({"id":1,"method":"Status","args":[1]})", "Status: expected 0 arguments, got 1"},
             Case{R"({"id":1,"method":"RecentDeliveries","args":[]})", "RecentDeliveries: expected 1 argument, got 0"},
             Case{R"({"id":1,"method":"RecentDeliveries","args":["5"]})", "RecentDeliveries: argument 1 must be an integer"},
             Case{R"({"id":1,"method":"RecentDeliveries","args":[2.5]})", "RecentDeliveries: argument 1 must be an integer"},
             Case{R"({"id":1,"method":"SetAutoStart","args":["yes"]})", "SetAutoStart: argument 1 must be a boolean"},
             Case{R"({"id":1,"method":"SetConfig","args":[[]]})", "SetConfig: argument 1 must be an object"},
             Case{R"({"id":1,"method":"ReplayDelivery","args":[]})", "ReplayDelivery: expected 1 argument, got 0"},
             Case{R"({"id":1,"method":"ReplayDelivery","args":[7]})", "ReplayDelivery: argument 1 must be a string"},
             Case{R"({"id":1,"method":"ReplayDelivery","args":["gone-1"]})", "no delivery \"gone-1\" in the history"},
             Case{R"({"id":1,"method":"CurlCommand","args":["gone-1"]})", "no delivery \"gone-1\" in the history"},
             Case{R"({"id":1,"method":"QueryHistory","args":[[],0,50]})", "QueryHistory: argument 1 must be an object"},
             Case{R"({"id":1,"method":"QueryHistory","args":[{"regex":"yes"},0,50]})",
                  "QueryHistory: argument 1: json: cannot unmarshal string into field regex of type bool"},
             Case{R"({"id":1,"method":"QueryHistory","args":[{},0,0]})", "page size must be from 1 to 500"},
             Case{R"({"id":1,"method":"QueryHistory","args":[{},-1,50]})", "offset must not be negative"},
             Case{R"({"id":1,"method":"SetHistoryRetention","args":[7,200]})", "history is not kept on disk"},
             Case{R"({"id":1,"method":"ExportHar","args":[{},["a",1],false]})", "ExportHar: argument 2 must be an array of strings"},
             Case{R"({"id":1,"method":"ExportHar","args":[{},["gone-1"],false]})", "no delivery \"gone-1\" in the history"},
             Case{R"({"id":1,"method":"SaveTestCase","args":["gone-1","/tmp",false,[],false]})",
                  "no delivery \"gone-1\" in the history"},
             Case{R"({"id":1,"method":"SaveFileAs","args":["a.har","{}"]})", "this window has no save dialog"},
             Case{R"({"id":1,"method":"SetConfig","args":[{"port":"80"}]})", nullptr},
             Case{R"({"id":1,"method":"SetConfig","args":[{"localRules":{"a":1}}]})", nullptr},
         }) {
        json::object answer = call(c.message);
        // Stops at a call that was accepted by mistake, since the checks below read the "error"
        // member as a string.
        ASSERT_TRUE(answer.contains("error")) << c.message;
        if (c.error) {
            EXPECT_EQ(answer["error"], c.error) << c.message;
        } else {
            EXPECT_TRUE(answer["error"].as_string().starts_with("SetConfig: argument 1: ")) << answer["error"];
        }
    }
    // Nothing was changed by the refused SetConfig calls.
    EXPECT_EQ(app->GetConfig(), DesktopConfig{});
}

// A count may be written as any JSON number without a fraction: 3.0 is accepted where 2.5 is
// refused above. Negative values and ones too large for a signed 64-bit integer, such as 1e300 or
// 18446744073709551615, give a result as well instead of an error. The history is empty here, so
// the test doesn't show which count they become.
TEST_F(BindingsTest, WholeNumbersInAnyJsonFormAreCounts) {
    for (const char* arg : {"3", "3.0", "-1", "1e300", "18446744073709551615"}) {
        // The number is pasted in as text so that the parser sees this very spelling; writing it
        // from a C++ value would lose the difference between 3 and 3.0.
        json::object answer = call(std::string(R"({"id":1,"method":"RecentDeliveries","args":[)") + arg + "]}");
        EXPECT_TRUE(answer.contains("result")) << arg;
    }
}

// Empty or zero fields stand for the defaults: host "" becomes "localhost", port 0 becomes 3000
// and an empty server URL becomes the default one. The other fields are stored as sent.
TEST_F(BindingsTest, SetConfigTakesThePagesRecord) {
    json::object answer = call(
        R"({"id":1,"method":"SetConfig","args":[{"host":"","port":0,"endpoints":"orders","serverUrl":"","autoStart":true,)"
        R"("localRules":[{"id":"r1","name":"All","matcher":{},"forwardTo":"localhost:4000","enabled":true}]}]})");
    ASSERT_TRUE(answer.contains("result")) << json::write(answer);
    DesktopConfig got = app->GetConfig();
    EXPECT_EQ(got.Host, "localhost");
    EXPECT_EQ(got.Port, 3000);
    EXPECT_EQ(got.ServerURL, daemon::defaultServerURL);
    EXPECT_EQ(got.Endpoints, "orders");
    EXPECT_TRUE(got.AutoStart);
    // An ASSERT, because the next line indexes the first rule.
    ASSERT_EQ(got.LocalRules.size(), 1u);
    EXPECT_EQ(got.LocalRules[0].ForwardTo, "localhost:4000");
    // Turning autoStart on must reach the autostart registration exactly once, with true.
    EXPECT_EQ(autostart.calls(), (std::vector<bool>{true}));
}

// The UI events as the page declares them (EventPayloads in
// frontend/src/backend/types.ts) against what the backend sends: the same
// names, and payloads whose keys the page declares, with the declared JSON
// types, the required ones always present, and none declared that the
// backend never sends. Nested records that the page declares (a delivery's
// local answer) are checked the same way.
class UiEventsTest : public DesktopFixture {
protected:
    // Every tunnel event kind, each with every field that it reports set.
    void emitEveryKind() {
        namespace event = daemon::event;
        uiEmitter em(*app);
        em.Emit(event::Connected{.Name = "desk", .DaemonID = "dmn_1"});
        em.Emit(event::Disconnected{.Err = Error("read: EOF"), .RetryIn = std::chrono::milliseconds(1500)});
        em.Emit(event::AuthExpired{"a message"});
        em.Emit(event::Error{"a message"});
        em.Emit(event::Security{"a message"});
        em.Emit(event::ServerError{.Code = "E1", .Message = "a message"});
        em.Emit(event::Info{"a message"});
        em.Emit(event::Ping{"a message"});
        em.Emit(event::AuthRefreshing{});
        em.Emit(event::AuthRefreshed{});
        // Shared by the three delivery events below. Its X-Webhook-Source header is what gives the
        // history entry a "source", so without it that key would be reported as never sent.
        const event::DeliveryRequest request{
            .Method = "POST",
            .Path = "/hooks/a",
            .EventID = "evt_1",
            .EndpointID = "ep_1",
            .EndpointName = "payments",
            .RuleName = "billing",
            .Transformed = true,
            .Headers = std::make_shared<const daemon::HeaderTable>(
                daemon::HeaderTable{{"X-Webhook-Source", "stripe"}, {"Content-Type", "application/json"}}),
            .Body = "{}"};
        em.Emit(event::Received{request});
        // Carries an answer with its status, headers and body, so that the nested response record
        // has its members filled.
        em.Emit(event::Delivered{
            .Request = request,
            .StatusCode = 502,
            .DurationMs = 12,
            .ResponseHeaders = std::make_shared<const daemon::HeaderTable>(daemon::HeaderTable{{"Server", "x"}}),
            .ResponseBody = "bad gateway",
            .ResponseBodyTruncated = true});
        // Err is set because a delivered entry has no "error" member at its top level; the failed
        // one has to supply it.
        em.Emit(event::Failed{.Request = request, .DurationMs = 12, .Err = Error("dial tcp: connection refused")});
    }

    // A history entry with every member set, replays' "replayOf", "edited"
    // and "resigned" included.
    static json::object fullHistoryEntry() {
        // The tunnel events above carry no replay data, so this entry is built by hand and added
        // to the samples. A new optional member of Delivery has to be set here or by an event, or
        // the page's declaration of it fails as never sent.
        const Delivery d{.ID = "evt_1-2", .Method = "POST", .Path = "/hooks/a", .StatusCode = 200, .DurationMs = 3,
                         .EventID = "evt_1", .At = "2025-03-14T09:26:53+01:00", .Failed = true, .Error = "boom",
                         .Source = "stripe",
                         .Headers = std::make_shared<const daemon::HeaderTable>(daemon::HeaderTable{{"A", "b"}}),
                         .Body = "{}", .Endpoint = "payments", .EndpointID = "ep_1", .Rule = "billing",
                         .Transformed = true, .Response = LocalAnswer{.Status = 200, .Body = "ok"}, .ReplayOf = "evt_1-1",
                         .Signature = "signature valid", .Edited = true, .Resigned = true};
        return toJson(d).as_object();
    }

    // Only the outermost type is compared: a Record<...> has to be an object, but the types of its
    // values are not looked at.
    static bool hasJsonType(const json::value& v, const std::string& type) {
        if (type == "string") return v.is_string();
        // The JSON library keeps numbers as signed, unsigned or floating point, while the page
        // knows just one number type.
        if (type == "number") return v.is_int64() || v.is_uint64() || v.is_double();
        if (type == "boolean") return v.is_bool();
        if (type.starts_with("Record<")) return v.is_object();
        return true;  // a named record: checked member by member below
    }

    // Compares in both directions. Each key of a sample must be declared with a fitting type, and
    // each required key must be in every sample. Each declared key must also turn up in at least
    // one sample. With samples {a, b} and {a}, b passes if it is optional and fails if it is
    // required.
    void checkShape(const PageTypes& page, const PageShape& shape, const std::vector<json::object>& samples,
                    const std::string& where) {
        std::set<std::string> seen;
        // Nested records are collected by key over all samples and checked together afterwards, so
        // an optional nested member needs to occur in only one of them.
        std::map<std::string, std::vector<json::object>> nested;
        for (const json::object& sample : samples) {
            for (const auto& [key, value] : sample) {
                const std::string k(key);
                auto member = shape.find(k);
                if (member == shape.end()) {
                    ADD_FAILURE() << where << ": the page does not declare \"" << k << "\"";
                    continue;
                }
                seen.insert(k);
                EXPECT_TRUE(hasJsonType(value, member->second.type))
                    << where << ": \"" << k << "\" is " << json::write(value) << ", declared " << member->second.type;
                if (page.hasInterface(member->second.type)) {
                    // Leaves only this call of checkShape, not the test; as_object below needs the
                    // value to be an object.
                    ASSERT_TRUE(value.is_object()) << where << "." << k;
                    nested[k].push_back(value.as_object());
                }
            }
            for (const auto& [k, m] : shape) {
                if (!m.optional) {
                    EXPECT_TRUE(sample.contains(k)) << where << ": \"" << k << "\" is always present for the page";
                }
            }
        }
        // Comes after the loop because one sample with the key is enough.
        for (const auto& [k, m] : shape) {
            EXPECT_TRUE(seen.contains(k)) << where << ": the page declares \"" << k << "\", which the backend never sends";
        }
        // Keys enter nested only once they are found in shape, so at() cannot throw. The recursion
        // goes no deeper than the samples themselves are nested.
        for (const auto& [k, list] : nested) checkShape(page, page.interfaceShape(shape.at(k).type), list, where + "." + k);
    }
};

TEST_F(UiEventsTest, ThePageDeclaresTheSameEventsAndPayloadKeys) {
    startApp();
    // Without a login StartTunnel fails with "not logged in".
    signIn();
    emitEveryKind();
    // The tunnel task's own events: an expired session, then the stop.
    ASSERT_TRUE(app->StartTunnel());
    // Waits until the tunnel task has reached its run, so that the events below meet a running
    // tunnel and finish has a run to end.
    ASSERT_TRUE(tunnel.waitActive());
    {
        // A status with every member: a delivery waits for the local server.
        uiEmitter em(*app);
        em.Emit(daemon::event::Waiting{"localhost:3000", "Waiting for localhost:3000"});
        // Connected comes second because its payload is the status at that moment, which then
        // includes the running tunnel and the waiting text.
        em.Emit(daemon::event::Connected{.Name = "desk", .DaemonID = "dmn_1"});
    }
    tunnel.finish(fail("session expired"));
    // The stop is reported by the tunnel task on its own time, so the events may be read only
    // after it has arrived.
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));

    std::map<std::string, std::vector<json::object>> sent;
    for (const auto& e : shell.events()) {
        auto payload = json::parse(e.payload);
        ASSERT_TRUE(payload && payload->is_object()) << e.name << ": " << e.payload;
        sent[e.name].push_back(payload->as_object());
    }
    sent["tunnel:delivery"].push_back(fullHistoryEntry());

    PageTypes page;
    const PageShape events = page.interfaceShape("EventPayloads");
    std::set<std::string> declared, emitted;
    for (const auto& [name, member] : events) declared.insert(name);
    for (const auto& [name, payloads] : sent) emitted.insert(name);
    // Equal sets catch both an event that the page doesn't know and one that it declares but never
    // gets.
    EXPECT_EQ(declared, emitted);
    for (const auto& [name, member] : events) {
        // Without this guard sent[name] would insert an empty list, and each key of the event
        // would be reported on top of the missing name.
        if (sent.contains(name)) checkShape(page, page.shapeOf(member.type), sent[name], name);
    }
}

// The reader of the page's types, on the forms the types file uses.
TEST(PageTypes, ReadsMembersOfObjectTypes) {
    PageTypes page(R"(
/** A record. */
export interface Rec {
  a: string;
  /** Optional, left out when empty. */
  b?: number;
  "c:d": { e: string; f: boolean };
  g: Record<string, string>;
}
)");
    PageShape rec = page.interfaceShape("Rec");
    // The doc comments are not taken for members, and the semicolons inside the braces of "c:d" do
    // not end it. Its key is stored without the quotes, as b is without its question mark.
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_FALSE(rec["a"].optional);
    EXPECT_EQ(rec["a"].type, "string");
    EXPECT_TRUE(rec["b"].optional);
    EXPECT_EQ(rec["g"].type, "Record<string, string>");
    // An inline object type is kept as text and read by shapeOf when needed.
    PageShape inner = page.shapeOf(rec["c:d"].type);
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner["f"].type, "boolean");
    EXPECT_FALSE(page.hasInterface("Other"));
    // An unknown interface throws, so a renamed one cannot pass for a type without members.
    EXPECT_THROW(page.interfaceShape("Other"), std::runtime_error);
}

}  // namespace
