/*
 * Turns history entries into two file formats, with no state kept between calls. For a test case,
 * testCaseOf builds the case and writeTestCase then stores it under a free name; harOf makes the
 * text of a whole log by itself. Both formats prefer RequestPath over Path and pass header values
 * through the masking. They differ on incomplete entries: testCaseOf refuses one it could not
 * replay or check faithfully, while harOf has no failure result and marks what was cut with a
 * comment.
 */
#include "desktop/export.hpp"

#include "daemon/delivery.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/files.hpp"
#include "daemon/util/headers.hpp"
#include "daemon/util/unicode.hpp"

namespace quillfen::desktop {

namespace {

// The request's whole body, or why it was not kept whole.
Result<std::string> wholeBody(const Delivery& d) {
    if (d.WholeBody) return *d.WholeBody;
    // Without a separate whole body, the listed text counts as complete up to and including
    // kBodyTextLimit bytes; one byte more means it was cut.
    if (d.Body.size() > daemon::kBodyTextLimit)
        return fail("the body of delivery \"" + d.ID + "\" was longer than " +
                    std::to_string(daemon::kReplayBodyLimit) + " bytes and was not kept whole");
    return d.Body;
}

// A null table gives an empty array, so the caller can set "headers" in either case.
json::array harHeaders(const daemon::HeaderTable* table, const Masking& masking) {
    json::array out;
    if (!table) return out;
    for (const auto& [name, value] : *table) {
        json::object h;
        h["name"] = name;
        h["value"] = masking.shown(name, value);
        out.push_back(std::move(h));
    }
    return out;
}

// The query's pairs as they stand in the URL (not decoded).
json::array queryString(std::string_view path) {
    // For "/hook?a=1&&b&c=x=y" the result is a with "1", b with an empty value and c with "x=y":
    // empty pieces are skipped, and only the first "=" divides a pair.
    json::array out;
    size_t q = path.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = path.substr(q + 1);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        // When no "&" is left, amp is npos and substr takes all that remains, so the last pair
        // needs no case of its own.
        std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            json::object o;
            o["name"] = std::string(pair.substr(0, eq));
            o["value"] = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
            out.push_back(std::move(o));
        }
        // Must come before the next line: npos + 1 wraps to 0, which would leave rest unchanged
        // and loop forever.
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

}  // namespace

Result<daemon::TestCase> testCaseOf(const Delivery& d, bool withBody, const std::vector<std::string>& fields,
                                    const Masking& masking) {
    // Status 0 counts as no answer, even when a Response is present.
    if (!d.Response || d.Response->Status == 0) {
        return fail("delivery \"" + d.ID + "\" has no answer of the local server to expect");
    }
    auto body = wholeBody(d);
    if (!body) return fail(body.error());
    daemon::TestCase c;
    c.request.method = d.Method.empty() ? "POST" : d.Method;
    c.request.path = d.RequestPath.empty() ? d.Path : d.RequestPath;
    // The empty test comes first because front() needs at least one character. An empty path
    // becomes "/", and "hook" becomes "/hook".
    if (c.request.path.empty() || c.request.path.front() != '/') c.request.path.insert(c.request.path.begin(), '/');
    if (d.Headers) {
        for (const auto& [name, value] : *d.Headers) c.request.headers.emplace_back(name, masking.shown(name, value));
    }
    c.request.body = std::move(*body);
    // Gives for example "POST /hook (evt)", or "POST /hook" without an event id. writeTestCase
    // derives the file name from it.
    c.name = c.request.method + " " + c.request.path + (d.EventID.empty() ? "" : " (" + d.EventID + ")");
    const LocalAnswer& a = *d.Response;
    c.expect.status = a.Status;
    if (withBody) {
        if (a.BodyTruncated) return fail("the answer's body was cut at 65,536 bytes; its whole body cannot be expected");
        c.expect.body = a.Body;
    }
    if (!fields.empty()) {
        // The fields are looked up in the answer's body whether or not withBody also expects the
        // body itself.
        auto doc = json::parse(a.Body);
        if (!doc) return fail("the answer's body is not JSON, so no JSON fields can be expected");
        for (const std::string& pointer : fields) {
            // The empty pointer passes this check, since in JSON Pointer it names the whole
            // document.
            if (!pointer.empty() && pointer.front() != '/')
                return fail("\"" + pointer + "\" is not a JSON Pointer (it starts with \"/\")");
            const json::value* v = daemon::jsonPointer(*doc, pointer);
            if (!v) return fail("the answer has no " + pointer);
            c.expect.fields.emplace_back(pointer, *v);
        }
    }
    return c;
}

Result<std::string> writeTestCase(const std::string& folder, const daemon::TestCase& c) {
    if (folder.empty()) return fail("choose a folder for the test case");
    if (auto s = files::makeDirs(folder); !s) return fail(s.error());
    const std::string stem = daemon::testCaseFileStem(c.name);
    // The first try has no suffix, so a stem "a" leads to "a.json", "a-2.json" and so on up to
    // "a-999.json", after which the search gives up.
    for (int n = 1; n < 1000; ++n) {
        std::string path = files::join({folder, stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".json"});
        if (files::readAll(path)) continue;  // taken
        // A failed write ends the search with its error; another number is tried only when a name
        // is taken.
        if (auto s = files::writeAtomic(path, daemon::encodeTestCase(c)); !s) return fail(s.error());
        return path;
    }
    return fail("too many test cases named " + stem + " in " + folder);
}

std::string harOf(const std::vector<Delivery>& list, std::string_view baseURL, std::string_view version,
                  const Masking& masking) {
    json::array entries;
    for (const Delivery& d : list) {
        const std::string path = d.RequestPath.empty() ? d.Path : d.RequestPath;
        json::object req;
        req["method"] = d.Method;
        // The two parts are joined as they are, with no slash added or removed, so baseURL must
        // not end in one.
        req["url"] = std::string(baseURL) + path;
        req["httpVersion"] = "HTTP/1.1";
        req["cookies"] = json::array();
        req["headers"] = harHeaders(d.Headers.get(), masking);
        req["queryString"] = queryString(path);
        const std::string body = d.WholeBody ? *d.WholeBody : d.Body;
        // An entry with an empty body gets no "postData" member at all.
        if (!body.empty()) {
            json::object post;
            post["mimeType"] = d.Headers ? headers::value(*d.Headers, "Content-Type") : std::string();
            if (unicode::isValidUtf8(body)) {
                post["text"] = body;
            } else {
                // JSON text cannot carry arbitrary bytes, hence Base64. HAR defines "encoding" for
                // an answer's content but not for postData, and custom members start with an
                // underscore.
                post["text"] = base64::encodeStd(body);
                post["_encoding"] = "base64";
            }
            // The same test as in wholeBody, but here the cut text is still exported and only
            // labelled.
            if (!d.WholeBody && d.Body.size() > daemon::kBodyTextLimit) post["comment"] = "cut: the body was not kept whole";
            req["postData"] = std::move(post);
        }
        // In HAR, -1 says that the size is not known.
        req["headersSize"] = -1;
        // Counts the bytes before any Base64: three bytes that are not UTF-8 give 3, though their
        // text has four characters.
        req["bodySize"] = static_cast<int64_t>(body.size());

        json::object res;
        // Null when the entry has no Response; the lines below then fall back to the entry's own
        // status and error and to an empty body.
        const LocalAnswer* a = d.Response ? &*d.Response : nullptr;
        res["status"] = a ? a->Status : d.StatusCode;
        res["statusText"] = "";
        res["httpVersion"] = "HTTP/1.1";
        res["cookies"] = json::array();
        res["headers"] = harHeaders(a && a->Headers ? a->Headers.get() : nullptr, masking);
        json::object content;
        const std::string answerBody = a ? a->Body : std::string();
        content["size"] = static_cast<int64_t>(answerBody.size());
        content["mimeType"] = a && a->Headers ? headers::value(*a->Headers, "Content-Type") : std::string();
        if (unicode::isValidUtf8(answerBody)) {
            content["text"] = answerBody;
        } else {
            content["text"] = base64::encodeStd(answerBody);
            content["encoding"] = "base64";
        }
        if (a && a->BodyTruncated) content["comment"] = "cut after 65,536 bytes";
        res["content"] = std::move(content);
        res["redirectURL"] = "";
        res["headersSize"] = -1;
        res["bodySize"] = static_cast<int64_t>(answerBody.size());
        // The answer's own error wins over the entry's; when both are empty the response gets no
        // comment.
        const std::string error = a && !a->Error.empty() ? a->Error : d.Error;
        if (!error.empty()) res["comment"] = error;

        json::object timings;
        timings["send"] = 0;
        // Only the total duration is known, so all of it is put here. HAR expects the timings to
        // add up to "time": for 120 ms, 0 + 120 + 0.
        timings["wait"] = d.DurationMs;
        timings["receive"] = 0;

        json::object e;
        e["startedDateTime"] = d.At;
        e["time"] = d.DurationMs;
        e["request"] = std::move(req);
        e["response"] = std::move(res);
        e["cache"] = json::object();
        e["timings"] = std::move(timings);
        // Keeps what HAR has no member for, leaving out empty parts, for example "delivery evt-3,
        // event evt, rule r1".
        std::string comment = "delivery " + d.ID;
        if (!d.EventID.empty()) comment += ", event " + d.EventID;
        if (!d.Endpoint.empty()) comment += ", endpoint " + d.Endpoint;
        if (!d.Rule.empty()) comment += ", rule " + d.Rule;
        if (!d.ReplayOf.empty()) comment += ", replay of " + d.ReplayOf;
        e["comment"] = comment;
        entries.push_back(std::move(e));
    }
    json::object creator;
    creator["name"] = "Quillfen Desktop";
    creator["version"] = std::string(version);
    json::object log;
    log["version"] = "1.2";
    log["creator"] = std::move(creator);
    log["entries"] = std::move(entries);
    json::object root;
    root["log"] = std::move(log);
    return json::write(root, json::Style::Indented) + "\n";
}

}  // namespace quillfen::desktop
