/*
 * Checks the texts that the daemon and the service exchange over the tunnel: the connection
 * address, the handshake headers and the JSON messages. Encoders are compared with exact text, so
 * a change in key order, escaping or the closing line feed fails here. Parsers are given both
 * hand-written text and the encoders' own output, which ties the two directions together. One
 * sample of system information and its expected JSON are shared by several tests and have to be
 * changed together.
 */
#include "daemon/protocol.hpp"

#include <gtest/gtest.h>

using namespace quillfen;
using namespace quillfen::daemon;

namespace {

// An empty endpoints text stands for no choice of endpoints and leaves the query alone.
struct UrlCase {
    const char* server;
    const char* endpoints;
    const char* want;
};

// The scheme http, in any letter case, becomes ws and the others become wss. The server's own path
// is replaced, so /api and /p do not appear in the results, while user, port and fragment stay.
// When the query is rebuilt, both values of "a" keep their order, the piece ";b=1" is dropped and
// "flag" gains an equals sign.
TEST(BuildWSURL, Cases) {
    const UrlCase cases[] = {
        {"https://host", "", "wss://host/v1/tunnel/connect"},
        {"https://host", "payments", "wss://host/v1/tunnel/connect?endpoints=payments"},
        {"http://localhost:8080/api", "", "ws://localhost:8080/v1/tunnel/connect"},
        {"HTTP://Host:1/", "", "ws://Host:1/v1/tunnel/connect"},
        {"ftp://host/x", "", "wss://host/v1/tunnel/connect"},
        // A bare host name reads as a path: scheme "wss", empty host.
        {"example.com", "", "wss:///v1/tunnel/connect"},
        {"", "", "wss:///v1/tunnel/connect"},
        {"//host/x", "", "wss://host/v1/tunnel/connect"},
        {"http://[::1]:9000", "", "ws://[::1]:9000/v1/tunnel/connect"},
        {"https://host:/x", "", "wss://host:/v1/tunnel/connect"},
        {"https://host", "a b", "wss://host/v1/tunnel/connect?endpoints=a+b"},
        {"https://host", "x/y,z&w", "wss://host/v1/tunnel/connect?endpoints=x%2Fy%2Cz%26w"},
        // Other parameters stay; the whole query is re-encoded sorted by name.
        {"https://host/p?zeta=1&alpha=2&endpoints=old&endpoints=older", "new",
         "wss://host/v1/tunnel/connect?alpha=2&endpoints=new&zeta=1"},
        {"https://host/?a=x%2By+z&a=2&;b=1&&=v&flag", "e",
         "wss://host/v1/tunnel/connect?a=x%2By+z&a=2&endpoints=e&flag="},
        // Without endpoints the query is left exactly as it was.
        {"https://host/p?b=1&a=2", "", "wss://host/v1/tunnel/connect?b=1&a=2"},
        {"https://user:pw@host:8443/p#frag", "e", "wss://user:pw@host:8443/v1/tunnel/connect?endpoints=e#frag"},
    };
    for (const auto& c : cases) {
        auto got = buildWSURL(c.server, c.endpoints);
        ASSERT_TRUE(got) << c.server << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.server << " + " << c.endpoints;
    }
}

// An address that cannot be parsed gives an error that adds a prefix to the cause and keeps the
// cause itself as the inner error.
TEST(BuildWSURL, UnparsableServerURL) {
    for (const char* bad : {"http://[::1", "https://host:port/", "https://host:80x", "http://a b/"}) {
        auto got = buildWSURL(bad, "");
        ASSERT_FALSE(got) << bad;
        EXPECT_TRUE(got.error().text().starts_with("parse server URL: ")) << got.error().text();
        ASSERT_NE(got.error().inner(), nullptr);
        EXPECT_FALSE(got.error().inner()->text().empty());
    }
    // The quoted port includes its colon, and the choice of endpoints plays no part in the error.
    EXPECT_EQ(buildWSURL("https://host:port/", "e").error().text(),
              "parse server URL: invalid port \":port\" after host");
}

// The comparison covers the order of the headers as well as their names and values. The third name
// is spelled "Os", and its value joins system and architecture with a slash, as in linux/amd64.
TEST(Handshake, FourHeadersInCanonicalCase) {
    HeaderList want = {
        {"X-Daemon-Name", "box"},
        {"X-Daemon-Hostname", "box.local"},
        {"X-Daemon-Os", std::string(kBuildOS) + "/" + std::string(kBuildArch)},
        {"X-Daemon-Version", "11/merge"},
    };
    EXPECT_EQ(handshakeHeaders("box", "box.local", "11/merge"), want);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(kBuildPlatform, "linux/amd64");
#endif
}

// Leaves the addresses and the container members at their defaults, so that tests can see how
// unset ones are written.
SystemInfo sampleInfo() {
    SystemInfo i;
    i.Hostname = "box";
    i.OS = "linux";
    i.Arch = "amd64";
    i.CPUCount = 8;
    i.TotalMemoryMB = 16000;
    i.ToolchainVersion = "gcc12.2.0";
    i.PID = 4242;
    i.UptimeSec = 99;
    i.Username = "ann";
    return i;
}

// The text expected for sampleInfo(), in the order the members are written. The toolchain version
// travels under the key "go_version", so the wire name differs from the field's.
constexpr const char* kSampleInfoJson =
    R"({"hostname":"box","os":"linux","arch":"amd64","cpu_count":8,"total_memory_mb":16000,)"
    R"("go_version":"gcc12.2.0","pid":4242,"ip_addresses":null,"uptime_sec":99,"in_container":false,)"
    R"("username":"ann"})";

// An empty address list is written as null and not as [], and "container_id" is missing while it
// is empty. "in_container" is written even when false.
TEST(SystemInfoJson, MemberOrderNullAddressesNoContainerId) {
    EXPECT_EQ(json::write(toJson(sampleInfo())), kSampleInfoJson);

    SystemInfo i = sampleInfo();
    i.IPAddresses = {"192.168.1.20", "2001:db8::1"};
    i.InContainer = true;
    i.ContainerID = "0123456789ab";
    EXPECT_EQ(json::write(toJson(i)),
              R"({"hostname":"box","os":"linux","arch":"amd64","cpu_count":8,"total_memory_mb":16000,)"
              R"("go_version":"gcc12.2.0","pid":4242,"ip_addresses":["192.168.1.20","2001:db8::1"],)"
              R"("uptime_sec":99,"in_container":true,"container_id":"0123456789ab","username":"ann"})");
    // Reading back gives an equal record, so the addresses and the container id survive both
    // directions.
    auto back = systemInfoFromJson(toJson(i));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, i);
}

// This message keeps its members in a fixed order with "type" first, unlike the sorted tables in
// the next test. The daemon id goes between token and system information, and only when there is
// one.
TEST(AuthMessage, KeyOrderAndDaemonIdLeftOutWhenEmpty) {
    authMessage m;
    m.Token = "tok";
    m.Info = sampleInfo();
    EXPECT_EQ(encodeAuthMessage(m), std::string(R"({"type":"auth","token":"tok","system_info":)") + kSampleInfoJson + "}\n");

    m.DaemonID = "d-1";
    std::string wire = encodeAuthMessage(m);
    EXPECT_EQ(wire, std::string(R"({"type":"auth","token":"tok","daemon_id":"d-1","system_info":)") + kSampleInfoJson +
                        "}\n");
    auto back = parseAuthMessage(wire);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Type, "auth");
    EXPECT_EQ(back->Token, "tok");
    EXPECT_EQ(back->DaemonID, "d-1");
    EXPECT_EQ(back->Info, m.Info);
}

TEST(ClientTables, SortedKeysAndLineFeed) {
    EXPECT_EQ(encodeTable(heartbeatTable()), "{\"type\":\"heartbeat\"}\n");
    // Only the outer keys are sorted, which puts "type" last; the system information inside keeps
    // its own member order.
    EXPECT_EQ(encodeTable(pingResponseTable("p1", sampleInfo())),
              std::string(R"({"ping_id":"p1","system_info":)") + kSampleInfoJson + R"(,"type":"ping_resp"})" + "\n");

    // A failed local request: "headers" null, "body" empty, "error" present.
    deliverResponse failed{.DeliveryID = "d1", .StatusCode = 0, .Headers = std::nullopt, .Body = "",
                           .DurationMs = 12, .Error = "dial tcp 127.0.0.1:3000: connection refused"};
    // A status code of 0 goes with the error text: no answer came from the local server, so there
    // are no headers, and null says so.
    EXPECT_EQ(encodeTable(deliverResponseTable(failed)),
              R"({"body":"","delivery_id":"d1","duration_ms":12,)"
              R"("error":"dial tcp 127.0.0.1:3000: connection refused","headers":null,"status_code":0,)"
              R"("type":"deliver_resp"})"
              "\n");

    // An answer: no "error" key; header table sorted; invalid UTF-8 as U+FFFD.
    deliverResponse ok{.DeliveryID = "d2", .StatusCode = 201,
                       .Headers = HeaderTable{{"X-B", "2"}, {"Content-Type", "text/plain"}},
                       .Body = std::string("ok\xff<"), .DurationMs = 3, .Error = ""};
    EXPECT_EQ(encodeTable(deliverResponseTable(ok)),
              R"({"body":"ok\ufffd\u003c","delivery_id":"d2","duration_ms":3,)"
              R"("headers":{"Content-Type":"text/plain","X-B":"2"},"status_code":201,"type":"deliver_resp"})"
              "\n");

    // Envelope keys fall into place among the others.
    json::object signedResp = deliverResponseTable(failed);
    // These are added after the table was built, and still have to come out in sorted order.
    signedResp["ts"] = 1;
    signedResp["sig"] = "s";
    signedResp["nonce"] = "n";
    std::string wire = encodeTable(signedResp);
    ASSERT_TRUE(json::parseObject(wire));
    // Starting at 0 works because the text opens with a brace: "body" is found at offset 1, which
    // is greater. Each later key must then lie beyond the one before it.
    size_t last = 0;
    for (const char* k : {"body", "delivery_id", "duration_ms", "error", "headers", "nonce", "sig", "status_code",
                          "ts", "type"}) {
        // The quotes and the colon are part of the search, so a short name such as ts is found
        // only as a whole key and not inside another word.
        size_t at = wire.find(std::string("\"") + k + "\":");
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_GT(at, last) << k;
        last = at;
    }
}

TEST(DeliverResponse, RoundTripForTheServiceSide) {
    // One record has headers and no error, the other an error and no headers. Both must come back
    // equal, so absent headers may not turn into an empty table.
    for (const deliverResponse& r : {
             deliverResponse{.DeliveryID = "d", .StatusCode = 500, .Headers = HeaderTable{{"A", "b"}},
                             .Body = "x", .DurationMs = 7, .Error = ""},
             deliverResponse{.DeliveryID = "d", .StatusCode = 0, .Headers = std::nullopt, .Body = "",
                             .DurationMs = 0, .Error = "bad method"},
         }) {
        auto back = parseDeliverResponse(encodeTable(deliverResponseTable(r)));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, r);
    }
    auto pr = parsePingResponse(encodeTable(pingResponseTable("p", sampleInfo())));
    ASSERT_TRUE(pr) << pr.error().text();
    EXPECT_EQ(pr->PingID, "p");
    EXPECT_EQ(pr->Info, sampleInfo());
}

// Differently cased names such as "TYPE" and "Delivery_ID" are accepted, and "extra" is ignored
// with all it contains. A header whose value is null is kept with an empty value.
TEST(IncomingMessages, DeliverKeysIgnoreCaseAndUnknownKeys) {
    auto d = parseDeliverPayload(
        R"({"TYPE":"deliver","Delivery_ID":"dl","event_id":"ev","endpoint_id":"ep","endpoint_name":"Payments",)"
        R"("rule_name":"r","transformed":true,"method":"PUT","url":"https://x/in/abc?x=1","path":"",)"
        R"("headers":{"Content-Type":"application/json","X-Null":null},"body":"e30=",)"
        R"("nonce":"n","ts":5,"sig":"s","extra":{"deep":[1,2]}})");
    ASSERT_TRUE(d) << d.error().text();
    // The body stays in its base64 form here: "e30=" is the text {} and is not decoded by the
    // parser.
    deliverPayload want{.Type = "deliver", .DeliveryID = "dl", .EventID = "ev", .EndpointID = "ep",
                        .EndpointName = "Payments", .RuleName = "r", .Transformed = true, .Method = "PUT",
                        .URL = "https://x/in/abc?x=1", .Path = "",
                        .Headers = {{"Content-Type", "application/json"}, {"X-Null", ""}}, .Body = "e30="};
    EXPECT_EQ(*d, want);

    // The service side's encoder reads back to the same record.
    auto back = parseDeliverPayload(encodeTable(toJson(want)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, want);
}

TEST(IncomingMessages, HandshakeAnswersAndPing) {
    auto ok = parseAuthOKMessage(R"({"type":"auth_ok","daemon_id":"d-9"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->DaemonID, "d-9");
    // The answer above carries no session key, and a missing one reads as empty, not as an error.
    EXPECT_EQ(ok->SessionKey, "");
    EXPECT_EQ(json::write(toJson(authOKMessage{.DaemonID = "d", .SessionKey = "a2V5"})),
              R"({"type":"auth_ok","daemon_id":"d","session_key":"a2V5"})");

    auto err = parseErrorMessage(R"({"type":"error","code":"auth_failed","message":"token expired"})");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, "auth_failed");
    EXPECT_EQ(err->Message, "token expired");

    auto ping = parsePingMessage(encodeTable(pingTable("abc")));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Type, "ping");
    EXPECT_EQ(ping->PingID, "abc");

    // Spaces before the object and a line feed after it are accepted, so a line can be parsed with
    // its ending still on.
    auto base = parseBaseMessage("  {\"type\":\"heartbeat\"}\n");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->Type, "heartbeat");
}

// Covers empty, cut-off and trailing text, documents that are not objects, and members of the
// wrong type. A null document is refused here, although a null header value is accepted above.
TEST(IncomingMessages, BadInputGivesErrors) {
    const char* cases[] = {
        "",
        "{\"type\":\"deliver\",\"body\":\"abc",  // truncated
        "{\"type\":\"deliver\"} trailing",
        "[1,2]",
        "null",
        "\"deliver\"",
        R"({"type":5})",
        R"({"type":"deliver","transformed":"yes"})",
        R"({"type":"deliver","headers":{"A":1}})",
        R"({"type":"deliver","headers":["A"]})",
        R"({"type":"deliver","body":{"b64":"x"}})",
    };
    for (const char* c : cases) {
        auto d = parseDeliverPayload(c);
        EXPECT_FALSE(d) << c;
        // error() is read only when there is one, so a text accepted by mistake is reported by the
        // check above and the loop goes on.
        if (!d) {
            EXPECT_FALSE(d.error().text().empty());
        }
    }
    // The other parsers are as strict about types: a number is not taken for a text, "200" is not
    // taken for a number, and 1.5 is not taken for a processor count.
    EXPECT_FALSE(parseBaseMessage(R"({"type":["x"]})"));
    EXPECT_FALSE(parseAuthOKMessage(R"({"type":"auth_ok","session_key":1})"));
    EXPECT_FALSE(parseErrorMessage(R"({"type":"error","code":401})"));
    EXPECT_FALSE(parsePingMessage(R"({"type":"ping","ping_id":7})"));
    EXPECT_FALSE(parseAuthMessage(R"({"type":"auth","system_info":{"cpu_count":1.5}})"));
    EXPECT_FALSE(parseAuthMessage(R"({"type":"auth","system_info":"box"})"));
    EXPECT_FALSE(parseDeliverResponse(R"({"type":"deliver_resp","status_code":"200"})"));
}

}  // namespace
