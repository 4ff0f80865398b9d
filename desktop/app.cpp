/*
 * Holds the desktop program's shared state and carries out what the window and tray ask for:
 * signing in, running one tunnel at a time, recording deliveries, replaying them and exporting
 * them. Settings, run state, recent deliveries and signing secrets sit behind mu_, which is
 * released before network requests and UI events. A run starts in StartTunnel on a detached
 * thread, reports through the emitter that tunnelTask makes, and ends with the run state reset and
 * "tunnel:stopped" sent. A replay takes an entry from the history, builds a request, sends it and
 * records the outcome as a new entry. startup has to publish the window shell before events reach
 * the page, and the destructor waits for run threads that still use the object.
 */
#include "desktop/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "daemon/auth.hpp"
#include "daemon/client.hpp"
#include "daemon/sysinfo.hpp"
#include "daemon/delivery.hpp"
#include "daemon/util/files.hpp"
#include "daemon/util/http_names.hpp"
#include "daemon/util/rfc3339.hpp"
#include "desktop/emitter.hpp"
#include "desktop/export.hpp"
#include "desktop/redaction.hpp"
#include "desktop/replay.hpp"
#include "desktop/signatures.hpp"

namespace quillfen::desktop {

namespace {

// Reads one endpoint of the service's listing; members of the wrong JSON type
// fail the whole listing.
quillfen::Status readEndpoint(const json::value& v, EndpointInfo& out) {
    // A null entry counts as success and leaves `out` untouched, so it still takes a place in the
    // listing with empty fields.
    if (v.is_null()) return {};
    // The offending value is cut to 32 bytes so that a large one cannot swell the message.
    if (!v.is_object()) return fail("json: cannot unmarshal " + json::write(v).substr(0, 32) + " into an endpoint");
    const json::object& o = v.get_object();
    // The braces run all four reads before the loop looks at the first result; the error reported
    // is the first in this order.
    for (auto s : {json::readString(o, "id", out.ID), json::readString(o, "name", out.Name),
                   json::readString(o, "slug", out.Slug), json::readString(o, "public_id", out.PublicID)}) {
        if (!s) return s;
    }
    return {};
}

// Null, or an object whose "data" is missing or null, is success and leaves `out` as it was. On a
// failure `out` is unchanged too, because the entries are gathered in a local list first.
quillfen::Status decodeEndpoints(const json::value& v, std::vector<EndpointInfo>& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail("json: cannot unmarshal the endpoint listing: not an object");
    const json::value* data = json::find(v.get_object(), "data");
    if (!data || data->is_null()) return {};
    if (!data->is_array()) return fail("json: cannot unmarshal \"data\": not an array");
    std::vector<EndpointInfo> list;
    list.reserve(data->get_array().size());
    for (const json::value& e : data->get_array()) {
        EndpointInfo info;
        if (auto s = readEndpoint(e, info); !s) return s;
        list.push_back(std::move(info));
    }
    // Reached only when every entry was read, so the caller gets the whole list or none of it.
    out = std::move(list);
    return {};
}

}  // namespace

// Asks the given function, or the machine itself when that function is empty; the fallback is used
// only when the answer is an empty name.
std::string hostnameOr(std::string_view fallback, const std::function<std::string()>& hostname) {
    std::string h = hostname ? hostname() : daemon::machineHostname();
    return h.empty() ? std::string(fallback) : h;
}

// Returns an empty string for a token whose payload cannot be read or whose "email" has the wrong
// type. Login then keeps the address the user typed.
std::string emailFromJWT(std::string_view token) {
    auto payload = daemon::jwtPayload(token);
    if (!payload) return {};
    std::string email;
    if (!json::readString(*payload, "email", email)) return {};
    return email;
}

// Recognises the failure by its wording, so these two phrases must match the errors the tunnel
// returns. If they are reworded there, tunnelTask no longer sends "auth:expired".
bool isAuthFailure(const std::optional<Error>& err) {
    return err && (err->contains("authentication failed") || err->contains("session expired"));
}

// std::_Exit runs no destructors or atexit handlers and need not flush buffers, so C++ and C
// output is flushed by hand first.
void endProcess(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Fills in the missing function hooks so that later code can call them without a test. The
// history, secrets, tray and shell may stay absent and are checked where they are used.
App::App(std::string version, DesktopConfig cfg, AppDeps deps)
    : version_(std::move(version)), deps_(std::move(deps)), cfg_(std::move(cfg)) {
    if (!deps_.runTunnel) {
        deps_.runTunnel = [](StopToken, daemon::Credentials&, daemon::Emitter&, daemon::Config) {
            return quillfen::Status(fail("the tunnel is not available in this program"));
        };
    }
    if (!deps_.setSessionAutoStart) deps_.setSessionAutoStart = [](bool) { return quillfen::Status{}; };
    if (!deps_.hostname) deps_.hostname = [] { return daemon::machineHostname(); };
    if (!deps_.wallNow) deps_.wallNow = [] { return std::chrono::system_clock::now(); };
    if (!deps_.steadyNow) deps_.steadyNow = [] { return std::chrono::steady_clock::now(); };
    // Comes after the clock defaults, since the notices are handed steadyNow and would otherwise
    // get an empty function.
    notices_.attach(deps_.notifier, deps_.steadyNow);
    notices_.setEnabled(cfg_.Notifications);
    // The history starts with what the last runs left on disk.
    if (deps_.history) {
        // A history that cannot be read is no reason to fail: the list in memory just starts
        // empty. Appending keeps the store's order, while pushDelivery later adds at the front.
        if (auto stored = deps_.history->newest(static_cast<int64_t>(kHistoryLimit))) {
            for (Delivery& d : *stored) deliveries_.push_back(std::make_shared<const Delivery>(std::move(d)));
        }
    }
}

// The refresh thread is joined first because it calls updateTray on this object. StopTunnel only
// asks the run to end, so the wait on tasks_ is what keeps the members alive until the detached
// thread has finished with them.
App::~App() {
    if (trayRefresh_.joinable()) {
        trayRefreshStop_.requestStop();
        trayRefresh_.join();
    }
    StopTunnel();
    std::unique_lock lock(tasks_->mu);
    tasks_->cv.wait(lock, [&] { return tasks_->live == 0; });
}

// --- hooks --------------------------------------------------------------------

void App::startup(platform::Shell& ctx) {
    // Secrets are loaded before a tunnel can start below, so the first deliveries of an automatic
    // run can already be checked.
    loadSigningSecrets();
    // The release store pairs with the acquire loads in emitUI, the dialogs and the tray handlers;
    // until then those find no shell.
    ctx_.store(&ctx, std::memory_order_release);
    setupTray();
    // Assigning over a joinable std::thread ends the process, so a repeated call keeps the running
    // thread.
    if (!trayRefresh_.joinable()) {
        trayRefresh_ = std::thread([this, stop = trayRefreshStop_.token()] { trayRefreshLoop(stop); });
    }
    bool autoStart;
    {
        std::lock_guard lock(mu_);
        autoStart = cfg_.AutoStart;
    }
    // Without stored credentials the start is skipped. Other failures are dropped here, though a
    // thread that cannot be created leaves its reason in lastError_.
    if (autoStart && daemon::LoadCredentials()) (void)StartTunnel();
}

void App::shutdown(platform::Shell&) {
    StopTunnel();
    // The process ends without destructors: what is queued is written now.
    if (deps_.history) deps_.history->flush();
}

// Refreshes the tray and ticks the notices once per period until asked to stop. Its condition
// variable lets a stop request end the wait early, so the join in the destructor does not sit out
// a whole period.
void App::trayRefreshLoop(StopToken stop) {
    std::mutex m;
    std::condition_variable cv;
    // Takes the mutex before notifying, so the wake-up cannot slip between the waiter's test of
    // the stop flag and its sleep. Being declared after the mutex and condition variable, it is
    // destroyed before them.
    StopCallback wake(stop, [&] {
        std::lock_guard lock(m);
        cv.notify_all();
    });
    auto next = std::chrono::steady_clock::now();
    while (!stop.stopRequested()) {
        // Advances from the previous due time and not from now, so the work does not add up as
        // drift. With a period of 2 s and 0.3 s of work, the next wait lasts about 1.7 s.
        next += deps_.trayRefreshPeriod;
        {
            std::unique_lock lock(m);
            cv.wait_until(lock, next, [&] { return stop.stopRequested(); });
        }
        // The wait also ends on a stop request; leaving here avoids one more refresh during
        // teardown.
        if (stop.stopRequested()) return;
        updateTray();
        notices_.tick();
    }
}

// --- bound operations -----------------------------------------------------------

quillfen::Status App::Login(const std::string& email, const std::string& password) {
    // The address is copied out so that the sign-in request runs without holding mu_.
    std::string server;
    {
        std::lock_guard lock(mu_);
        server = cfg_.ServerURL;
    }
    auto creds = daemon::Login(server, email, password);
    if (!creds) return fail(creds.error());
    std::string claim = emailFromJWT(creds->AccessToken);
    {
        std::lock_guard lock(mu_);
        // The address in the token wins over the typed one, which serves only when the token gives
        // none.
        cfg_.Email = claim.empty() ? email : claim;
    }
    // The sign-in stands even when the e-mail cannot be written down.
    (void)saveCurrentConfig();
    return {};
}

quillfen::Status App::Logout() {
    // Asks the run to end before the stored credentials go, but does not wait for it; the run
    // works on its own copy.
    StopTunnel();
    return daemon::DeleteCredentials();
}

bool App::IsLoggedIn() { return daemon::LoadCredentials().has_value(); }

// Starts a run unless one is already going, in which case it succeeds without doing anything. The
// run gets the credentials and settings as they stand now, so a later SetConfig applies to the
// next start.
quillfen::Status App::StartTunnel() {
    StopSource source;
    daemon::Credentials creds;
    daemon::Config tcfg;
    {
        std::lock_guard lock(mu_);
        // Tested and set under the same lock, so two callers at once, such as the page and the
        // tray, cannot both start a run.
        if (running_) return {};
        auto loaded = daemon::LoadCredentials();
        if (!loaded) return fail("not logged in");
        creds = std::move(*loaded);
        tcfg.ServerURL = cfg_.ServerURL;
        tcfg.Host = cfg_.Host;
        tcfg.Port = static_cast<int>(cfg_.Port);
        tcfg.Endpoints = cfg_.Endpoints;
        tcfg.Version = version_;
        tcfg.LocalRules = cfg_.LocalRules;
        tcfg.ServiceMode = false;
        tcfg.LocalHold = std::chrono::seconds(cfg_.HoldSeconds);
        // Kept so that StopTunnel can reach this run; the thread holds a token of the same source.
        cancel_ = source;
        running_ = true;
        connected_ = false;
        startedAt_ = deps_.steadyNow();
        delivered_ = 0;
        lastError_.clear();
        waiting_.clear();
    }

    // The thread captures this shared pointer, so the mutex and counter still exist when it signs
    // off, even if the App is already being destroyed.
    auto tasks = tasks_;
    {
        std::lock_guard lock(tasks->mu);
        // Counted before the thread exists; counted inside it, the destructor could see zero and
        // return while the thread was just starting.
        ++tasks->live;
    }
    try {
        std::thread([this, tasks, stop = source.token(), creds = std::move(creds),
                     tcfg = std::move(tcfg)]() mutable {
            tunnelTask(std::move(stop), std::move(creds), std::move(tcfg));
            // The last touch of anything shared: the counter outlives the App.
            std::lock_guard lock(tasks->mu);
            --tasks->live;
            tasks->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        {
            // No thread will sign off for this count, and the destructor would wait on it forever.
            std::lock_guard lock(tasks->mu);
            --tasks->live;
        }
        // tunnelTask will not run to reset the state, so it is undone here. With running_ left
        // true, each later start would return early as if a run were going.
        std::lock_guard lock(mu_);
        running_ = false;
        cancel_.reset();
        lastError_ = "start tunnel: " + e.code().message();
        return fail(lastError_);
    }
    return {};
}

// Covers a whole run on its own thread: runTunnel blocks until the tunnel ends, then the run state
// is cleared and the page is told. An error is kept in lastError_ until the next start clears it.
void App::tunnelTask(StopToken stop, daemon::Credentials creds, daemon::Config cfg) {
    uiEmitter emitter(*this);
    notices_.runStarted();
    quillfen::Status result = deps_.runTunnel(std::move(stop), creds, emitter, std::move(cfg));
    std::optional<Error> err;
    if (!result) err = result.error();
    {
        std::lock_guard lock(mu_);
        running_ = false;
        connected_ = false;
        cancel_.reset();
        waiting_.clear();  // the run's held deliveries ended with it
        if (err) lastError_ = err->text();
    }
    notices_.runEnded();
    // Sent ahead of "tunnel:stopped", and only for errors that isAuthFailure recognises.
    if (isAuthFailure(err)) {
        json::object payload;
        payload["error"] = err->text();
        emitUI("auth:expired", payload);
    }
    // Has to stay outside the locked block above, since Status takes mu_ itself. It also comes
    // after the reset, so the payload shows the run as over unless a new one has begun meanwhile.
    emitUI("tunnel:stopped", toJson(Status()));
}

// Takes the source out of cancel_, so a second call finds nothing to stop. It returns without
// waiting: running_ stays true until tunnelTask clears it.
quillfen::Status App::StopTunnel() {
    std::optional<StopSource> cancel;
    {
        std::lock_guard lock(mu_);
        cancel.swap(cancel_);
    }
    // Called with mu_ released, because callbacks tied to the token may run inside this call and
    // could need the lock.
    if (cancel) cancel->requestStop();
    return {};
}

// Gives one consistent snapshot of run and settings; it also feeds the tray view and the
// "tunnel:stopped" event.
TunnelStatus App::Status() {
    // Read before the lock is taken: the page asks every second and the tray
    // every two, and a file read under the lock would hold up the deliveries
    // being recorded meanwhile.
    const bool loggedIn = daemon::LoadCredentials().has_value();
    std::lock_guard lock(mu_);
    TunnelStatus s;
    s.LoggedIn = loggedIn;
    s.Running = running_;
    s.Connected = connected_;
    s.DaemonID = daemonID_;
    // name_ is empty until markConnected has set it, so before the first connection the machine's
    // own name stands in.
    s.Name = name_.empty() ? hostnameOr("this machine", deps_.hostname) : name_;
    s.Host = cfg_.Host;
    s.Port = cfg_.Port;
    s.ServerURL = cfg_.ServerURL;
    s.Email = cfg_.Email;
    // Reported only during a run, in whole seconds rounded down: 90.9 s gives 90. A clock that
    // yields a negative span gives 0.
    if (running_ && startedAt_) {
        auto up = std::chrono::duration_cast<std::chrono::seconds>(deps_.steadyNow() - *startedAt_).count();
        s.UptimeSec = up > 0 ? up : 0;
    }
    s.Delivered = delivered_;
    s.LastError = lastError_;
    // Only the map's first target is shown; markWaiting compares that same entry to tell whether
    // the text changed.
    if (running_ && !waiting_.empty()) s.Waiting = daemon::waitingText(waiting_.begin()->first);
    return s;
}

// Copies entries from the front of the list, where pushDelivery puts the newest. Zero, a negative
// number or more than are held gives them all: of 200 entries, 50 returns 50 while 0 or 900
// returns 200.
std::vector<Delivery> App::RecentDeliveries(int64_t n) {
    std::lock_guard lock(mu_);
    size_t count = deliveries_.size();
    if (n > 0 && static_cast<uint64_t>(n) < count) count = static_cast<size_t>(n);
    std::vector<Delivery> recent;
    recent.reserve(count);
    for (size_t i = 0; i < count; ++i) recent.push_back(*deliveries_[i]);
    return recent;
}

DesktopConfig App::GetConfig() {
    std::lock_guard lock(mu_);
    return cfg_;
}

// Replaces the settings in memory, then on disk, then at the system's launch-at-login. A failure
// in a later step does not undo the earlier ones, which the wording of the last error tells the
// user.
quillfen::Status App::SetConfig(DesktopConfig c) {
    bool before;
    {
        std::lock_guard lock(mu_);
        before = cfg_.AutoStart;
        // An empty address means the caller has none to give, so the one known from the sign-in is
        // kept.
        if (c.Email.empty()) c.Email = cfg_.Email;
        fillDefaults(c);
        cfg_ = c;
        notices_.setEnabled(c.Notifications);
    }
    if (auto saved = saveCurrentConfig(); !saved) return saved;
    // The system is only touched when the flag really changed, so saving an unrelated setting
    // cannot fail on it.
    if (c.AutoStart != before) {
        if (auto s = deps_.setSessionAutoStart(c.AutoStart); !s) {
            return failWrap("saved settings, but failed to update launch-at-login", s.error());
        }
    }
    return {};
}

// Being signed out, or having no client, gives an empty list and not an error; only a failed
// request or an unreadable answer is reported.
Result<std::vector<EndpointInfo>> App::ListEndpoints() {
    auto creds = daemon::LoadCredentials();
    if (!creds) return std::vector<EndpointInfo>{};
    // The client is given a pointer to creds, which is declared earlier and therefore outlives it.
    auto client = daemon::NewAPIClient(&*creds);
    if (!client) return std::vector<EndpointInfo>{};
    std::vector<EndpointInfo> list;
    auto got = client->Get("/v1/endpoints", [&](const json::value& v) { return decodeEndpoints(v, list); });
    if (!got) return fail(got.error());
    return list;
}

// Unlike SetConfig, this calls the system hook even when the flag is unchanged, so setting it
// again repeats the registration.
quillfen::Status App::SetAutoStart(bool on) {
    {
        std::lock_guard lock(mu_);
        cfg_.AutoStart = on;
    }
    if (auto saved = saveCurrentConfig(); !saved) return saved;
    return deps_.setSessionAutoStart(on);
}

// Looks in memory under the lock, then on disk without it. The result is a copy, so callers can
// alter it without touching the history.
std::optional<Delivery> App::findEntry(const std::string& id) {
    {
        std::lock_guard lock(mu_);
        for (const auto& d : deliveries_)
            if (d->ID == id) return *d;
    }
    // Older entries than those in memory are still on disk.
    if (deps_.history) {
        // The outer test is for a failed read, the inner one for an entry that does not exist;
        // callers see both as not found.
        if (auto stored = deps_.history->find(id); stored && *stored) return std::move(**stored);
    }
    return std::nullopt;
}

namespace {

// What a replay of `entry` starts from: its request, without the marks of
// how the entry itself was sent (a replay of an edited replay sends the
// edited request again, unedited).
Delivery replayBase(const Delivery& entry) {
    Delivery sent = entry;
    sent.Edited = false;
    sent.Resigned = false;
    return sent;
}

}  // namespace

// Pairs an entry with the request that would send it again; shared by the plain replay and the
// curl command, so both start from the same request.
Result<std::pair<Delivery, daemon::net::HttpRequest>> App::replayOf(const std::string& id) {
    auto found = entryOf(id);
    if (!found) return fail(found.error());
    auto& [entry, cfg] = *found;
    auto request = replayRequest(entry, cfg);
    if (!request) return failWrap("replay " + id, request.error());
    return std::pair{std::move(entry), std::move(*request)};
}

Result<Delivery> App::ReplayDelivery(const std::string& id) {
    auto found = replayOf(id);
    if (!found) return fail(found.error());
    auto& [original, request] = *found;
    // The request was built from the original; the copy from replayBase only becomes the record of
    // what was sent.
    return sendReplay(original, replayBase(original), std::move(request));
}

// Fetches the entry and a copy of the current settings together, so a replay goes to the target
// configured now.
Result<std::pair<Delivery, DesktopConfig>> App::entryOf(const std::string& id) {
    std::optional<Delivery> entry = findEntry(id);
    if (!entry) return fail("no delivery \"" + id + "\" in the history");
    return std::pair{std::move(*entry), GetConfig()};
}

// Replaces the headers of `sent` with freshly signed ones. It must run before replayRequest, which
// reads those headers, and after changes to the body, which the signature covers.
quillfen::Status App::resign(Delivery& sent) {
    auto signing = signingFor(sent.EndpointID);
    if (!signing) return fail("re-sign " + sent.ID + ": no signing secret for this endpoint");
    auto scheme = signatures::schemeFromId(signing->first.Scheme);
    if (!scheme) return fail("re-sign " + sent.ID + ": unknown signing scheme \"" + signing->first.Scheme + "\"");
    // A text beyond the limit without its whole copy is only a part of the body, and a signature
    // over it would not fit the real one.
    if (sent.Body.size() > daemon::kBodyTextLimit && !sent.WholeBody)
        return fail("re-sign " + sent.ID + ": the body was not kept whole");
    const std::string& body = sent.WholeBody ? *sent.WholeBody : sent.Body;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(deps_.wallNow().time_since_epoch()).count();
    // Makes a new table instead of changing the old one, which the original history entry may
    // share through its pointer.
    sent.Headers = std::make_shared<const daemon::HeaderTable>(signatures::sign(
        {*scheme, signing->first.Header}, signing->second, sent.Headers ? *sent.Headers : daemon::HeaderTable{}, body, now));
    sent.Resigned = true;
    return {};
}

Result<Delivery> App::ReplayResigned(const std::string& id) {
    auto found = entryOf(id);
    if (!found) return fail(found.error());
    auto& [entry, cfg] = *found;
    Delivery sent = replayBase(entry);
    if (auto ok = resign(sent); !ok) return fail(ok.error());
    auto request = replayRequest(sent, cfg);
    if (!request) return failWrap("replay " + id, request.error());
    return sendReplay(entry, std::move(sent), std::move(*request));
}

// Sends an entry again with parts replaced by the edit. The locals start out with the entry's own
// values, so members the edit leaves out keep them, and the stored entry itself is not changed.
Result<Delivery> App::ReplayEdited(const std::string& id, const json::object& edit) {
    auto found = entryOf(id);
    if (!found) return fail(found.error());
    auto& [entry, cfg] = *found;
    Delivery sent = replayBase(entry);
    std::string method = sent.Method, path = sent.RequestPath.empty() ? sent.Path : sent.RequestPath;
    std::string body = sent.WholeBody ? *sent.WholeBody : sent.Body;
    bool resigned = false;
    daemon::HeaderTable headers = sent.Headers ? *sent.Headers : daemon::HeaderTable{};
    // All members are read first; the loop then reports the first failure in this order, before
    // anything has been applied.
    const quillfen::Status read[] = {json::readString(edit, "method", method), json::readString(edit, "path", path),
                           json::readString(edit, "body", body), json::readStringMap(edit, "headers", headers),
                           json::readBool(edit, "resign", resigned)};
    for (const quillfen::Status& r : read) {
        if (!r) return failWrap("edit " + id, r.error());
    }
    // Without a "body" in the edit, the text kept for display would be sent as if complete. An
    // edit that brings its own body passes, however long the original was.
    if (!sent.WholeBody && sent.Body.size() > daemon::kBodyTextLimit && !json::find(edit, "body"))
        return fail("edit " + id + ": the body was not kept whole");
    if (path.empty() || path.front() != '/') return fail("edit " + id + ": the path must start with \"/\"");
    sent.Method = method;
    // Both fields are set because RequestPath takes precedence where it is not empty; an old value
    // there would hide the edit.
    sent.Path = path;
    sent.RequestPath = path;
    sent.Headers = std::make_shared<const daemon::HeaderTable>(std::move(headers));
    // Must come before the next line, which moves `body` away.
    sent.Body = daemon::deliveryBodyText(body);
    sent.WholeBody = std::make_shared<const std::string>(std::move(body));
    sent.Edited = true;
    // Last of the changes, so that the signature covers the edited body and headers. WholeBody is
    // set by now, so a long edited body is not refused.
    if (resigned) {
        if (auto ok = resign(sent); !ok) return fail(ok.error());
    }
    auto request = replayRequest(sent, cfg);
    if (!request) return failWrap("replay " + id, request.error());
    return sendReplay(entry, std::move(sent), std::move(*request));
}

// Sends the request on the calling thread and records the outcome. A request that fails still
// gives a Delivery, marked Failed with its error, so the attempt appears in the history.
Delivery App::sendReplay(const Delivery& original, Delivery sent, daemon::net::HttpRequest request) {
    // Measured as a live delivery is: up to the answer's headers.
    const auto start = std::chrono::steady_clock::now();
    daemon::net::HttpResult result = daemon::sharedHttpClient().perform(std::move(request));

    Delivery d = std::move(sent);
    const auto now = deps_.wallNow();
    // The counter keeps IDs apart when two replays read the same clock value: they end in "-1" and
    // "-2". Relaxed order is enough, as only the uniqueness of the number matters.
    const int64_t n = replaySeq_.fetch_add(1, std::memory_order_relaxed) + 1;
    d.ID = "r" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) +
           "-" + std::to_string(n);
    d.At = rfc3339::formatLocal(now);
    d.ReplayOf = original.ID;
    // Replaces the verdict copied from the original, since the headers, the body or the time may
    // differ now.
    d.Signature = signatureVerdict(d);
    LocalAnswer answer;
    if (result) {
        // The copy may come from a failed delivery, so its old error has to be cleared as well.
        d.Failed = false;
        d.Error.clear();
        d.StatusCode = result->status;
        d.DurationMs = daemon::wholeMillis(result->headersAfter);
        answer.Status = result->status;
        answer.Headers = std::make_shared<const daemon::HeaderTable>(daemon::responseHeaderTable(result->headers));
        answer.Body = std::move(result->body);
        answer.BodyTruncated = result->bodyTruncated;
    } else {
        d.Failed = true;
        d.Error = result.error().text();
        d.StatusCode = 0;
        // With no headers to measure to, the time until the failure counts.
        d.DurationMs = daemon::wholeMillis(std::chrono::steady_clock::now() - start);
        answer.Error = d.Error;
    }
    d.Response = std::move(answer);

    json::value payload = toJson(d);
    // Recorded before the event goes out, so a page that reacts by asking for the entry can find
    // it.
    pushDelivery(d);
    emitUI("tunnel:delivery", payload);
    return d;
}

// --- signing secrets -------------------------------------------------------------

namespace {

// The credential store's name of an endpoint's signing secret.
std::string secretName(const std::string& endpointId) {
    return "signing/" + (endpointId.empty() ? std::string("*") : endpointId);
}

}  // namespace

// Stores the secret first and changes memory and settings only when that worked. An empty secret
// means "keep the present one", which lets the scheme or header change without typing it again.
quillfen::Status App::SetSigningSecret(const std::string& endpointId, const std::string& scheme,
                                       const std::string& header, const std::string& secret) {
    if (!signatures::schemeFromId(scheme)) return fail("unknown signing scheme \"" + scheme + "\"");
    if (!http::isToken(header) && !header.empty()) return fail("invalid header name \"" + header + "\"");
    if (!deps_.secrets) return fail("credential store: not available in this program");
    bool known;
    {
        std::lock_guard lock(mu_);
        known = signingSecrets_.count(endpointId) != 0;
    }
    // With neither a new secret nor one in memory, the setup would have nothing to check with.
    if (secret.empty() && !known) return fail("a signing secret is needed");
    if (!secret.empty()) {
        if (auto stored = deps_.secrets->write(secretName(endpointId), secret); !stored) return stored;
    }
    {
        std::lock_guard lock(mu_);
        if (!secret.empty()) signingSecrets_[endpointId] = secret;
        // Removing before adding keeps a single setup per endpoint, whether or not one existed.
        std::erase_if(cfg_.Signing, [&](const SigningSetup& s) { return s.EndpointID == endpointId; });
        cfg_.Signing.push_back({endpointId, scheme, header});
    }
    return saveCurrentConfig();
}

// If the store refuses to erase, the setup and the secret in memory stay as they were and the call
// can be repeated.
quillfen::Status App::RemoveSigningSecret(const std::string& endpointId) {
    if (deps_.secrets) {
        if (auto erased = deps_.secrets->erase(secretName(endpointId)); !erased) return erased;
    }
    {
        std::lock_guard lock(mu_);
        signingSecrets_.erase(endpointId);
        std::erase_if(cfg_.Signing, [&](const SigningSetup& s) { return s.EndpointID == endpointId; });
    }
    return saveCurrentConfig();
}

// Works on a copy of the setups so that the credential store is read without mu_ held; the lock is
// taken only to put each secret in place.
void App::loadSigningSecrets() {
    if (!deps_.secrets) return;
    std::vector<SigningSetup> setups;
    {
        std::lock_guard lock(mu_);
        setups = cfg_.Signing;
    }
    for (const auto& setup : setups) {
        auto secret = deps_.secrets->read(secretName(setup.EndpointID));
        if (!secret || !*secret) continue;  // shows no verdict until set again
        std::lock_guard lock(mu_);
        signingSecrets_[setup.EndpointID] = std::move(**secret);
    }
}

// Tries the endpoint's own setup, then the one with the empty ID. A setup counts only together
// with its secret: if "ep1" has a setup but no loaded secret, the search goes on to the general
// one. Copies are returned, so they stay valid after the lock is released.
std::optional<std::pair<SigningSetup, std::string>> App::signingFor(const std::string& endpointId) {
    std::lock_guard lock(mu_);
    for (const std::string& key : {endpointId, std::string()}) {
        auto setup = std::find_if(cfg_.Signing.begin(), cfg_.Signing.end(),
                                  [&](const SigningSetup& s) { return s.EndpointID == key; });
        auto secret = signingSecrets_.find(key);
        if (setup != cfg_.Signing.end() && secret != signingSecrets_.end()) return std::pair{*setup, secret->second};
    }
    return std::nullopt;
}

// An empty result means that nothing could be checked: no signing setup, an unknown scheme or a
// body that is not complete.
std::string App::signatureVerdict(const Delivery& d) {
    auto signing = signingFor(d.EndpointID);
    if (!signing) return {};
    auto scheme = signatures::schemeFromId(signing->first.Scheme);
    // A body cut for the history without its whole copy cannot be checked.
    if (!scheme || (d.Body.size() > daemon::kBodyTextLimit && !d.WholeBody)) return {};
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(deps_.wallNow().time_since_epoch()).count();
    return std::string(signatures::verdictText(signatures::verify({*scheme, signing->first.Header}, signing->second,
                                                                   d.Headers ? *d.Headers : daemon::HeaderTable{},
                                                                   d.WholeBody ? *d.WholeBody : d.Body, now)));
}

// Adds the header names from the signing setups, since a custom signature header could not be
// known to the masking otherwise.
Masking App::masking(bool reveal) {
    Masking m{.reveal = reveal};
    std::lock_guard lock(mu_);
    for (const SigningSetup& setup : cfg_.Signing) {
        if (!setup.Header.empty()) m.named.push_back(setup.Header);
    }
    return m;
}

Result<std::string> App::curlOf(const std::string& id, const Masking& masking) {
    auto found = replayOf(id);
    if (!found) return fail(found.error());
    // Changes only the request built for this command; the entry in the history keeps its real
    // values.
    for (auto& [name, value] : found->second.headers) value = masking.shown(name, value);
    return curlCommand(found->second);
}

Result<std::string> App::CurlCommand(const std::string& id) { return curlOf(id, masking(false)); }

Result<std::string> App::RevealedCurlCommand(const std::string& id) { return curlOf(id, masking(true)); }

Result<Delivery> App::GetDelivery(const std::string& id) {
    std::optional<Delivery> entry = findEntry(id);
    if (!entry) return fail("no delivery \"" + id + "\" in the history");
    return std::move(*entry);
}

// Answers from the disk when the store is usable, else from the list in memory, with the same
// paging. The limit bounds how many entries one call copies.
Result<HistoryPage> App::QueryHistory(daemon::Matcher filter, int64_t offset, int64_t limit) {
    if (limit < 1 || limit > 500) return fail("page size must be from 1 to 500");
    if (offset < 0) return fail("offset must not be negative");
    if (deps_.history && deps_.history->usable()) {
        // Entries announced to the page may still wait for the writer.
        deps_.history->flush();
        return deps_.history->query(filter, offset, limit);
    }
    HistoryPage page;
    page.Offset = offset;
    std::lock_guard lock(mu_);
    for (const auto& d : deliveries_) {
        if (!filterMatches(filter, *d)) continue;
        // Total serves as the index of the current match and goes on counting past the page.
        // Offset 50 with limit 25 copies matches 50 to 74, counted from 0, while Total ends as the
        // number of all matches.
        if (page.Total >= offset && page.Total < offset + limit) page.Deliveries.push_back(*d);
        ++page.Total;
    }
    return page;
}

HistoryState App::HistoryStatus() {
    if (deps_.history) return deps_.history->state();
    HistoryState s;
    s.Reason = "this program keeps the history in memory only";
    return s;
}

// The disk goes first: if that fails, the list in memory stays too and the two do not drift apart.
quillfen::Status App::ClearHistory() {
    if (deps_.history && deps_.history->usable()) {
        if (auto s = deps_.history->clear(); !s) return failWrap("clear history", s.error());
    }
    std::lock_guard lock(mu_);
    deliveries_.clear();
    return {};
}

quillfen::Status App::SetHistoryRetention(int64_t days, int64_t maxMiB) {
    if (!deps_.history || !deps_.history->usable()) return fail("history is not kept on disk");
    return deps_.history->setRetention({.Days = days, .MaxMiB = maxMiB});
}

// Builds all the test cases or none: the first missing delivery or failed conversion ends the
// call. Success means at least one case, which TestCaseFile relies on.
Result<std::vector<daemon::TestCase>> App::testCasesOf(const std::vector<std::string>& ids, bool withBody,
                                                       const std::vector<std::string>& fields, bool reveal) {
    if (ids.empty()) return fail("choose at least one delivery");
    std::vector<daemon::TestCase> cases;
    for (const std::string& id : ids) {
        std::optional<Delivery> entry = findEntry(id);
        if (!entry) return fail("no delivery \"" + id + "\" in the history");
        auto c = testCaseOf(*entry, withBody, fields, masking(reveal));
        if (!c && ids.size() == 1) return fail(c.error());
        // Among several, the failing one by its request, as the list shows it.
        if (!c) return failWrap(entry->Method + " " + entry->Path, c.error());
        cases.push_back(std::move(*c));
    }
    return cases;
}

Result<std::string> App::SaveTestCase(const std::string& id, const std::string& folder, bool withBody,
                                      std::vector<std::string> fields, bool reveal) {
    auto paths = SaveTestCases({id}, folder, withBody, std::move(fields), reveal);
    if (!paths) return fail(paths.error());
    // One ID in means exactly one path out on success, so front() is valid here.
    return paths->front();
}

Result<std::vector<std::string>> App::SaveTestCases(std::vector<std::string> ids, const std::string& folder,
                                                    bool withBody, std::vector<std::string> fields, bool reveal) {
    // All cases are built before the first file is written, so an unknown ID leaves the folder
    // untouched.
    auto cases = testCasesOf(ids, withBody, fields, reveal);
    if (!cases) return fail(cases.error());
    std::vector<std::string> paths;
    for (const daemon::TestCase& c : *cases) {
        auto path = writeTestCase(folder, c);
        // When the first file fails, nothing was written and the plain error is enough. Later
        // failures carry the count: failing on the third of five says "wrote 2 of 5 test cases".
        if (!path && paths.empty()) return fail(path.error());
        // Each file is written whole or not at all; those before stay.
        if (!path)
            return failWrap("wrote " + std::to_string(paths.size()) + " of " + std::to_string(cases->size()) +
                                " test cases",
                            path.error());
        paths.push_back(std::move(*path));
    }
    return paths;
}

// Writes no file: it returns a suggested name and the text, which have the form SaveFileAs takes.
Result<json::value> App::TestCaseFile(std::vector<std::string> ids, bool withBody, std::vector<std::string> fields, bool reveal) {
    auto cases = testCasesOf(ids, withBody, fields, reveal);
    if (!cases) return fail(cases.error());
    const std::string name =
        cases->size() == 1 ? daemon::testCaseFileStem(cases->front().name) + ".json" : "quillfen-test-cases.json";
    return json::value(json::object{{"name", name}, {"text", daemon::encodeTestCases(*cases)}});
}

// Exports the chosen IDs, or everything the filter matches when none are given. Chosen IDs ignore
// the filter, and a missing one fails the whole export.
Result<std::string> App::ExportHar(daemon::Matcher filter, std::vector<std::string> ids, bool reveal) {
    constexpr int64_t kMostEntries = 10000;
    std::vector<Delivery> list;
    if (ids.empty()) {
        auto page = QueryHistory(filter, 0, 500);
        if (!page) return fail(page.error());
        list = std::move(page->Deliveries);
        // The number gathered so far is the next offset, as QueryHistory gives at most 500 at a
        // time. For 1200 matches it asks at 0, 500 and 1000; for 12000 it ends after twenty full
        // pages, at kMostEntries.
        while (static_cast<int64_t>(list.size()) < std::min(page->Total, kMostEntries)) {
            auto more = QueryHistory(filter, static_cast<int64_t>(list.size()), 500);
            if (!more) return fail(more.error());
            // Total comes from the first page, and entries may be gone since; without this the
            // loop would keep asking for them.
            if (more->Deliveries.empty()) break;
            for (Delivery& d : more->Deliveries) list.push_back(std::move(d));
        }
    } else {
        for (const std::string& id : ids) {
            auto entry = findEntry(id);
            if (!entry) return fail("no delivery \"" + id + "\" in the history");
            list.push_back(std::move(*entry));
        }
    }
    const DesktopConfig cfg = GetConfig();
    return harOf(list, daemon::localBaseURL(cfg.Host, static_cast<int>(cfg.Port)), version_, masking(reveal));
}

Result<std::string> App::SaveFileAs(const std::string& suggestedName, const std::string& text) {
    platform::Shell* shell = ctx_.load(std::memory_order_acquire);
    if (!shell) return fail("this window has no save dialog");
    auto path = shell->chooseSavePath(suggestedName);
    // An error or an empty path goes back unchanged and nothing is written.
    if (!path || path->empty()) return path;
    if (auto s = files::writeAtomic(*path, text); !s) return fail(s.error());
    return path;
}

Result<std::string> App::ChooseFolder() {
    platform::Shell* shell = ctx_.load(std::memory_order_acquire);
    if (!shell) return fail("this window has no folder dialog");
    return shell->chooseFolder();
}

// --- tray menu ----------------------------------------------------------------------

void App::setTrayNote(std::string note) { deps_.trayNote = std::move(note); }

namespace {

std::string tooltipWith(std::string tooltip, const std::string& note) {
    if (!note.empty()) tooltip += " · " + note;
    return tooltip;
}

}  // namespace

void App::setupTray() {
    if (!deps_.tray) return;
    deps_.tray->run([this] { onTrayReady(); }, [] {});
}

// Builds the menu once; a repeated ready call returns early and adds no second set of items. It
// begins with the view of an empty status and lets updateTray fill in the real one at the end.
void App::onTrayReady() {
    platform::Tray* tray = deps_.tray;
    if (!tray || trayReady_.load(std::memory_order_acquire)) return;

    const TrayView view = trayView(TunnelStatus{});
    tray->setIcon(view.icon);
    tray->setTooltip(tooltipWith(view.tooltip, deps_.trayNote));
    mStatus_ = tray->addItem(view.status, "");
    // Disabled because it only shows the state and has no click handler.
    mStatus_->disable();
    tray->addSeparator();
    mToggle_ = tray->addItem(view.toggle, "Start or stop the tunnel");
    auto open = tray->addItem("Open Quillfen", "Show the window");
    tray->addSeparator();
    auto quit = tray->addItem("Quit", "Quit Quillfen Desktop");

    mToggle_->onClick([this] {
        // Decides by the state at the time of the click and not by the title, which may be as old
        // as the last refresh.
        if (Status().Running) {
            StopTunnel();
        } else {
            (void)StartTunnel();  // signed out: nothing visible happens
        }
        updateTray();
    });
    open->onClick([this] {
        if (platform::Shell* shell = ctx_.load(std::memory_order_acquire)) shell->showWindow();
    });
    quit->onClick([this] {
        // The shell then runs the shut-down hook, which stops the tunnel.
        if (platform::Shell* shell = ctx_.load(std::memory_order_acquire)) shell->quit();
    });

    // Publishes both items to the tasks that call updateTray.
    trayReady_.store(true, std::memory_order_release);
    updateTray();
}

void App::updateTray() {
    // Does nothing until onTrayReady has published the items; the acquire load makes both pointers
    // visible to the refresh thread.
    if (!trayReady_.load(std::memory_order_acquire) || !mStatus_ || !mToggle_) return;
    const TrayView view = trayView(Status());
    deps_.tray->setIcon(view.icon);
    deps_.tray->setTooltip(tooltipWith(view.tooltip, deps_.trayNote));
    mStatus_->setTitle(view.status);
    mToggle_->setTitle(view.toggle);
}

// Writes the settings as they are when the save lock is ours: a save that
// copied earlier can never be written after one that copied later.
quillfen::Status App::saveCurrentConfig() {
    // The copy is taken by the callback, which locks mu_ itself, so callers must have released mu_
    // before they save.
    return saveCurrentDesktopConfig([this] {
        std::lock_guard lock(mu_);
        return cfg_;
    });
}

// --- used by the emitter ----------------------------------------------------------

void App::pushDelivery(Delivery d) {
    // One entry shared by the list in memory and the store's queue: only
    // queued here, the store's own thread writes it.
    auto entry = std::make_shared<const Delivery>(std::move(d));
    if (deps_.history) deps_.history->add(entry);
    std::lock_guard lock(mu_);
    // Replays were not delivered by the tunnel.
    if (!entry->Failed && entry->ReplayOf.empty()) ++delivered_;
    // Moves the entry away, so the count above has to read its fields first. The loop below then
    // drops the oldest from the back; those remain reachable through the store if there is one.
    deliveries_.push_front(std::move(entry));
    while (deliveries_.size() > kHistoryLimit) deliveries_.pop_back();
}

// Events sent before startup has set the shell are dropped, not queued.
void App::emitUI(std::string_view name, const json::value& payload) {
    platform::Shell* shell = ctx_.load(std::memory_order_acquire);
    if (!shell) return;
    shell->emitEvent(name, json::write(payload));
}

// The ID and name outlast a disconnect, so Status can go on showing them.
void App::markConnected(const std::string& daemonID, const std::string& name) {
    std::lock_guard lock(mu_);
    connected_ = true;
    daemonID_ = daemonID;
    name_ = name;
}

// Counts held deliveries per target and answers whether the target that Status shows has changed.
// With "a" held twice and "b" once, the first release of "a" returns false, the second returns
// true as "b" moves to the front.
bool App::markWaiting(const std::string& target, bool waiting) {
    std::lock_guard lock(mu_);
    const std::string before = waiting_.empty() ? std::string() : waiting_.begin()->first;
    if (waiting) {
        // A new target starts at zero, so the first hold makes it 1. A release for an unknown
        // target is ignored below.
        ++waiting_[target];
    } else if (auto it = waiting_.find(target); it != waiting_.end() && --it->second <= 0) {
        waiting_.erase(it);
    }
    const std::string after = waiting_.empty() ? std::string() : waiting_.begin()->first;
    return before != after;
}

// Leaves running_ alone, so a run that lost its connection still shows as running.
void App::markDisconnected() {
    std::lock_guard lock(mu_);
    connected_ = false;
}

}  // namespace quillfen::desktop
