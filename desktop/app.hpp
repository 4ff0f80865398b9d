#pragma once
// The one application object of the desktop program. It holds every piece of
// desktop-side state under one lock, runs the tunnel on a task of its own,
// keeps the delivery history, drives the tray menu, and offers the operations
// that the page calls by name.
//
// Lock rules: `mu_` guards the fields marked so below. Every section under it
// is short and takes the lock once; it is never held across a call to the
// shell, the tray, the tunnel, a settings save or launch-at-login, only across
// reading the credentials file (StartTunnel, Status).
//
// Lifetime: the program creates one App and never frees it; the process ends
// (endProcess) without waiting for a tunnel task still running. Tests do
// destroy Apps: the destructor cancels the tunnel and waits for its task and
// for the tray refresh task, so no task ever reaches a destroyed App.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/credentials.hpp"
#include "daemon/events.hpp"
#include "daemon/net/http_client.hpp"
#include "daemon/testcase.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"
#include "daemon/util/stop.hpp"
#include "desktop/history_store.hpp"
#include "desktop/notices.hpp"
#include "desktop/records.hpp"
#include "desktop/redaction.hpp"
#include "desktop/settings.hpp"
#include "desktop/tray.hpp"
#include "platform/autostart.hpp"
#include "platform/secret_store.hpp"
#include "platform/notifier.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace quillfen::desktop {

// Runs the tunnel on the calling thread until the stop token is requested or
// it gives up; the product's is daemon::Run (realTunnelRunner()).
using TunnelRunner =
    std::function<quillfen::Status(StopToken, daemon::Credentials&, daemon::Emitter&, daemon::Config)>;

// The real tunnel: daemon::Run. Defined apart from App, so programs that
// bring their own runner (tests) do not link the tunnel's session.
TunnelRunner realTunnelRunner();

// The collaborators of an App. Empty members take the product's own, except
// the tunnel runner (StartTunnel then fails) and the tray (none is shown).
struct AppDeps {
    TunnelRunner runTunnel;
    // Launch at login; empty: a success that changes nothing.
    platform::AutoStartFn setSessionAutoStart;
    // The tray component; not owned, must outlive the App.
    platform::Tray* tray = nullptr;
    // The computer's host name, empty when unknown.
    std::function<std::string()> hostname;
    // Wall clock for history times and ids; monotonic clock for the uptime.
    std::function<std::chrono::system_clock::time_point()> wallNow;
    std::function<std::chrono::steady_clock::time_point()> steadyNow;
    std::chrono::milliseconds trayRefreshPeriod{2000};
    // The credential store for signing secrets; not owned, must outlive the
    // App. Null: secrets cannot be kept (setting one fails).
    platform::SecretStore* secrets = nullptr;
    // Added to every tooltip of the tray after " · " when not empty, e.g.
    // where the window runs; see App::setTrayNote.
    std::string trayNote;
    // The history on disk; not owned, must outlive the App. Null: the
    // history lives in memory only.
    HistoryStore* history = nullptr;
    // Desktop notifications; not owned, must outlive the App. Null: none
    // are shown.
    platform::Notifier* notifier = nullptr;
};

// The computer's host name, or `fallback` when it cannot be read or is empty.
std::string hostnameOr(std::string_view fallback, const std::function<std::string()>& hostname = {});
// The "email" claim of a JSON Web Token's payload (signature not checked);
// empty whenever it cannot be read.
std::string emailFromJWT(std::string_view token);
// True when the error's text holds "authentication failed" or "session expired".
bool isAuthFailure(const std::optional<Error>& err);

// Ends the process at once with `code`, after flushing the standard streams,
// without running static destructors or joining threads: a tunnel task that is
// still winding down can never meet torn-down globals.
[[noreturn]] void endProcess(int code);

class App {
public:
    App(std::string version, DesktopConfig cfg, AppDeps deps = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- hooks of the window shell --------------------------------------------
    // Stores the shell, sets up the tray, starts the tray refresh task and,
    // when launch at login is on and the credentials load, the tunnel.
    void startup(platform::Shell& ctx);
    // Stops the tunnel (without waiting for it).
    void shutdown(platform::Shell& ctx);
    // Sets AppDeps::trayNote; only before startup, which the tray tasks follow.
    void setTrayNote(std::string note);

    // --- operations bound to the page ------------------------------------------
    quillfen::Status Login(const std::string& email, const std::string& password);
    quillfen::Status Logout();
    bool IsLoggedIn();
    quillfen::Status StartTunnel();
    quillfen::Status StopTunnel();
    TunnelStatus Status();
    std::vector<Delivery> RecentDeliveries(int64_t n);
    DesktopConfig GetConfig();
    quillfen::Status SetConfig(DesktopConfig c);
    Result<std::vector<EndpointInfo>> ListEndpoints();
    quillfen::Status SetAutoStart(bool on);
    // Sends the request of history entry `id` again to the local server,
    // through the current target and forwarding rules, and records the
    // outcome as a new entry marked with "replayOf" (first in the history,
    // announced by "tunnel:delivery", not counted as delivered). Nothing goes
    // to the service. Fails when no entry has that id or the request cannot
    // be built; a local server that cannot be reached gives a failed entry.
    Result<Delivery> ReplayDelivery(const std::string& id);
    // The same request as a curl command line for sh (desktop/replay.hpp),
    // its secret headers (and the signing setups' signature headers) masked
    // (desktop/redaction.hpp); RevealedCurlCommand: every value as it is, for
    // a view whose secrets the user revealed.
    Result<std::string> CurlCommand(const std::string& id);
    // The history entry `id` (the newest of that id), from memory or disk.
    Result<Delivery> GetDelivery(const std::string& id);
    Result<std::string> RevealedCurlCommand(const std::string& id);
    // As ReplayDelivery, with the provider's signature made afresh (fresh
    // timestamp and signature) with the endpoint's signing secret; marked
    // "resigned". Fails when the entry's endpoint has no signing setup.
    Result<Delivery> ReplayResigned(const std::string& id);

    // Sends history entry `id` again as the editor changed it: `edit` holds
    // "method", "path", "headers" (an object of texts) and "body" (texts,
    // each optional: an absent member keeps the entry's), and "resign"
    // (true: signed afresh, as ReplayResigned). The request is built and
    // checked as a live delivery's; the new entry is marked "edited".
    Result<Delivery> ReplayEdited(const std::string& id, const json::object& edit);

    // Signing secrets: the scheme and header go to the settings, the secret
    // to the credential store (an empty secret keeps the stored one).
    // `endpointId` empty: every endpoint without a setup of its own.
    quillfen::Status SetSigningSecret(const std::string& endpointId, const std::string& scheme,
                                      const std::string& header, const std::string& secret);
    quillfen::Status RemoveSigningSecret(const std::string& endpointId);
    // The verdict on an entry's signature, or empty when its endpoint has no
    // signing setup (or no secret could be read). Reads only memory.
    std::string signatureVerdict(const Delivery& d);

    // The history entries that pass the delivery filter, newest first, from
    // `offset` on, at most `limit` (1 to 500) of them: over the whole history
    // on disk, or over the history in memory when none is kept.
    Result<HistoryPage> QueryHistory(daemon::Matcher filter, int64_t offset, int64_t limit);
    // Whether the history is kept on disk (and why not), where, its limits
    // and its size.
    HistoryState HistoryStatus();
    // Empties the history, on disk and in memory.
    quillfen::Status ClearHistory();
    // Keeps the last `days` days and at most `maxMiB` MiB of history.
    quillfen::Status SetHistoryRetention(int64_t days, int64_t maxMiB);
    // Writes history entry `id` as a test case for `quillfen-daemon replay`
    // into `folder`: its request, and its answer's status, with `withBody` the
    // whole body, and the values of the JSON Pointers `fields`; its secret
    // headers masked as in CurlCommand unless `reveal`. Returns the file's
    // path.
    Result<std::string> SaveTestCase(const std::string& id, const std::string& folder, bool withBody,
                                     std::vector<std::string> fields, bool reveal);
    // The same for each of the entries `ids`, one file each, in the order
    // given. Every case is made before any file is written: an entry that
    // cannot be one (not in the history, no answer, a field it lacks) fails
    // the call, named, and writes nothing. Returns the files' paths.
    Result<std::vector<std::string>> SaveTestCases(std::vector<std::string> ids, const std::string& folder,
                                                   bool withBody, std::vector<std::string> fields, bool reveal);
    // The entries `ids` as one test case file, for a window without a folder
    // dialog (the page downloads it): {"name": a file name, "text": the
    // file}. One entry gives the file SaveTestCase writes; several, a JSON
    // array of such cases, which `quillfen-daemon replay` reads as well.
    Result<json::value> TestCaseFile(std::vector<std::string> ids, bool withBody, std::vector<std::string> fields,
                                     bool reveal);
    // A HAR 1.2 log of the entries `ids` (in the order given) or, when
    // `ids` is empty, of every entry that passes `filter` (at most 10,000);
    // secret headers masked as in CurlCommand unless `reveal`.
    Result<std::string> ExportHar(daemon::Matcher filter, std::vector<std::string> ids, bool reveal);
    // Writes `text` to a file the user picks in the platform's save dialog;
    // the path, or empty text when cancelled.
    Result<std::string> SaveFileAs(const std::string& suggestedName, const std::string& text);
    // A folder the user picks in the platform's folder dialog; empty when cancelled.
    Result<std::string> ChooseFolder();

    // --- tray menu ---------------------------------------------------------------
    // Registers the tray; its menu is built later, by onTrayReady on the
    // tray's own task.
    void setupTray();
    void onTrayReady();
    void updateTray();

    // --- used by the tunnel's emitter ---------------------------------------------
    // Puts an entry at the front of the history (at most kHistoryLimit kept)
    // and counts it when it did not fail.
    void pushDelivery(Delivery d);
    // Sends a UI event to the page; dropped before the start-up hook has run.
    void emitUI(std::string_view name, const json::value& payload);
    // Tunnel state changes reported by the emitter, each one short section.
    void markConnected(const std::string& daemonID, const std::string& name);
    void markDisconnected();
    // A delivery began (true) or stopped (false) waiting for local server
    // `target`; true when what the status shows as waiting changed.
    bool markWaiting(const std::string& target, bool waiting);

    std::chrono::system_clock::time_point wallNow() const { return deps_.wallNow(); }
    // The desktop notifications about the tunnel; ticked by the tray refresh task.
    Notices& notices() { return notices_; }
    const std::string& version() const { return version_; }

    static constexpr size_t kHistoryLimit = 1000;

private:
    void tunnelTask(StopToken stop, daemon::Credentials creds, daemon::Config cfg);
    void trayRefreshLoop(StopToken stop);
    // The history entry `id` (the newest of that id) and the request that
    // sends it again under the current settings.
    Result<std::pair<Delivery, daemon::net::HttpRequest>> replayOf(const std::string& id);
    // The entry `id` and the settings, or "no delivery ..." when it is gone.
    Result<std::pair<Delivery, DesktopConfig>> entryOf(const std::string& id);
    // `sent` with its signature made afresh, or why it cannot be.
    quillfen::Status resign(Delivery& sent);
    // Sends `request` for history entry `original` and records the outcome
    // as a replay entry (`sent` holds what the request carried).
    Delivery sendReplay(const Delivery& original, Delivery sent, daemon::net::HttpRequest request);
    // What an output masks: nothing when `reveal`, else the secret headers
    // and the signing setups' signature headers.
    Masking masking(bool reveal);
    // The curl command of entry `id` with its headers as `masking` shows them.
    Result<std::string> curlOf(const std::string& id, const Masking& masking);
    // The signing setup and secret that apply to an endpoint, if any.
    std::optional<std::pair<SigningSetup, std::string>> signingFor(const std::string& endpointId);
    // Reads the secrets of the settings' signing setups into memory.
    void loadSigningSecrets();
    quillfen::Status saveCurrentConfig();
    // The entry `id`: in memory, else on disk.
    std::optional<Delivery> findEntry(const std::string& id);
    // The test cases of the entries `ids`, in that order, secret headers
    // masked unless `reveal`; see SaveTestCases.
    Result<std::vector<daemon::TestCase>> testCasesOf(const std::vector<std::string>& ids, bool withBody,
                                                      const std::vector<std::string>& fields, bool reveal);

    // Counts running tunnel tasks, so the destructor can wait for them. Each
    // task holds a reference, so this outlives the App if need be.
    struct TaskCounter {
        std::mutex mu;
        std::condition_variable cv;
        int live = 0;
    };

    std::atomic<platform::Shell*> ctx_{nullptr};  // written once by startup
    const std::string version_;
    AppDeps deps_;

    std::mutex mu_;
    DesktopConfig cfg_;                                          // mu_
    std::optional<StopSource> cancel_;                    // mu_
    bool running_ = false;                                       // mu_
    bool connected_ = false;                                     // mu_
    std::string daemonID_;                                       // mu_
    std::string name_;                                           // mu_
    std::optional<std::chrono::steady_clock::time_point> startedAt_;  // mu_
    int64_t delivered_ = 0;                                      // mu_
    std::string lastError_;                                      // mu_
    // mu_, newest first; shared with the history store's queue
    std::deque<std::shared_ptr<const Delivery>> deliveries_;
    std::map<std::string, int64_t> waiting_;  // mu_, deliveries waiting by local server
    std::map<std::string, std::string> signingSecrets_;  // mu_, by endpoint id

    // Written once by onTrayReady, items first, then the flag with release
    // order; readers load the flag with acquire order before the items.
    std::atomic<bool> trayReady_{false};
    std::shared_ptr<platform::TrayItem> mStatus_;
    std::shared_ptr<platform::TrayItem> mToggle_;

    std::atomic<int64_t> replaySeq_{0};  // numbers replay entries
    Notices notices_;                    // locks itself

    std::shared_ptr<TaskCounter> tasks_ = std::make_shared<TaskCounter>();
    StopSource trayRefreshStop_;
    std::thread trayRefresh_;
};

}  // namespace quillfen::desktop
