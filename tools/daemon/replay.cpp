/*
 * Replays saved requests against a target and turns each result into one output line. The paths
 * become a flat list of files, each file is read and decoded into cases, and each case is sent and
 * compared before the next one starts. A file that yields no case becomes an outcome of its own,
 * so it shows in the output and in the totals. Every outcome passes through one lambda in
 * runReplay that both counts and prints it, and the counts decide the summary and the exit status.
 */
#include "tools/daemon/replay.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "daemon/client.hpp"
#include "daemon/net/http_client.hpp"
#include "daemon/testcase.hpp"
#include "daemon/util/files.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemoncli {
namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text everywhere else in the program.
fs::path toPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string fromPath(const fs::path& p) {
    // u8string gives UTF-8 on every platform; string() would give the native narrow encoding,
    // which on Windows need not be UTF-8.
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// Compares the extension in lower case, so "Trace.HAR" counts too. Only files found inside folders
// are tested; a file named directly is read whatever its extension.
bool caseFile(const fs::path& p) {
    std::string ext = fromPath(p.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".json" || ext == ".har";
}

// The files named, folders replaced by the case files below them.
std::vector<std::string> expand(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& p : paths) {
        std::error_code ec;
        // With `ec` an error makes this false instead of throwing, so the path goes on as a plain
        // file.
        if (!fs::is_directory(toPath(p), ec)) {
            out.push_back(p);  // a missing file is reported when it is read
            continue;
        }
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(toPath(p), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // An entry whose type cannot be read is skipped without ending the walk: increment
            // sets `ec` anew before the loop tests it.
            if (it->is_regular_file(ec) && caseFile(it->path())) found.push_back(fromPath(it->path()));
        }
        // What was found so far is dropped, so a folder listed only in part does not look
        // complete.
        if (ec) {
            out.push_back(p);  // reported as unreadable
            continue;
        }
        // Directory iteration has no fixed order; sorting within each folder makes runs
        // repeatable, while the paths keep the order they were given in.
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

// Broken outcomes carry only `file` and `error`. A Fail has either `differences`, when an answer
// came, or `error` with `status` still 0, when none did.
struct Outcome {
    std::string file;
    std::string name;
    enum { Pass, Fail, Broken } kind = Pass;
    int64_t status = 0;
    int64_t durationMs = 0;
    std::vector<std::string> differences;
    std::string error;
};

Outcome runCase(const std::string& target, const std::string& file, const daemon::TestCase& c) {
    Outcome o;
    o.file = file;
    o.name = c.name.empty() ? c.request.method + " " + c.request.path : c.name;
    daemon::net::HttpRequest req;
    req.method = c.request.method;
    req.url = target + c.request.path;
    req.headers.assign(c.request.headers.begin(), c.request.headers.end());
    req.body = c.request.body;
    req.timeout = std::chrono::seconds(30);
    req.maxBody = 1 << 20;
    const auto start = std::chrono::steady_clock::now();
    auto result = daemon::sharedHttpClient().perform(std::move(req));
    // Taken before the result is looked at, so a request without an answer reports its duration
    // too.
    o.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        o.kind = Outcome::Fail;
        o.error = "no answer: " + result.error().text();
        return o;
    }
    o.status = result->status;
    o.differences = daemon::compareAnswer(c.expect, result->status, result->body);
    if (!o.differences.empty()) o.kind = Outcome::Fail;
    return o;
}

std::string readableLine(const Outcome& o) {
    switch (o.kind) {
        case Outcome::Pass:
            return "PASS    " + o.file + ": " + o.name + " — " + std::to_string(o.status) + " in " +
                   std::to_string(o.durationMs) + " ms";
        case Outcome::Fail: {
            std::string why = o.error;
            // Joins the differences with "; " and puts no separator before the first: "a" and "b"
            // give "a; b".
            for (const auto& d : o.differences) why += (why.empty() ? "" : "; ") + d;
            return "FAIL    " + o.file + ": " + o.name + " — " + why;
        }
        case Outcome::Broken:
            return "BROKEN  " + o.file + ": " + o.error;
    }
    return {};
}

std::string jsonLine(const Outcome& o) {
    json::object j;
    j["file"] = o.file;
    if (!o.name.empty()) j["case"] = o.name;
    j["outcome"] = o.kind == Outcome::Pass ? "pass" : o.kind == Outcome::Fail ? "fail" : "broken";
    // A status of 0 means that no answer came, so the key is left out rather than written as 0.
    if (o.kind != Outcome::Broken && o.status) j["status"] = o.status;
    if (o.kind != Outcome::Broken) j["durationMs"] = o.durationMs;
    if (!o.differences.empty()) j["differences"] = json::stringList(o.differences);
    if (!o.error.empty()) j["error"] = o.error;
    return json::write(j);
}

}  // namespace

int runReplay(const std::string& target, const std::vector<std::string>& paths, bool json,
              const std::function<void(const std::string&)>& line) {
    int passed = 0, failed = 0, broken = 0;
    auto report = [&](const Outcome& o) {
        (o.kind == Outcome::Pass ? passed : o.kind == Outcome::Fail ? failed : broken) += 1;
        line(json ? jsonLine(o) : readableLine(o));
    };
    for (const std::string& file : expand(paths)) {
        auto text = files::readAll(file);
        // A read error is wrapped in the type that decoding returns, so the one branch below
        // reports both kinds of failure.
        auto cases = text ? daemon::decodeTestCases(*text) : Result<std::vector<daemon::TestCase>>(fail(text.error()));
        if (!cases) {
            Outcome o;
            o.file = file;
            o.kind = Outcome::Broken;
            o.error = cases.error().text();
            report(o);
            continue;
        }
        // Without this an empty list would print nothing, and the file would be missing from the
        // totals.
        if (cases->empty()) {
            Outcome o;
            o.file = file;
            o.kind = Outcome::Broken;
            o.error = "holds no test case";
            report(o);
            continue;
        }
        for (size_t i = 0; i < cases->size(); ++i) {
            // Cases of one HAR file are told apart by their number.
            const std::string name = cases->size() > 1 ? file + "#" + std::to_string(i + 1) : file;
            report(runCase(target, name, (*cases)[i]));
        }
    }
    const int total = passed + failed + broken;
    if (json) {
        json::object s;
        s["summary"] = true;
        s["cases"] = total;
        s["passed"] = passed;
        s["failed"] = failed;
        s["broken"] = broken;
        line(json::write(s));
    } else if (total == 0) {
        line("no test cases found");
    } else {
        line(std::to_string(total) + (total == 1 ? " case: " : " cases: ") + std::to_string(passed) + " passed, " +
             std::to_string(failed) + " failed, " + std::to_string(broken) + " broken");
    }
    // The test for a total above 0 matters: with no cases, 0 passed equals 0 in total and would
    // count as success.
    return total > 0 && passed == total ? 0 : 1;
}

}  // namespace quillfen::daemoncli
