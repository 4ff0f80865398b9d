/*
 * Drives the tunnel as one coroutine on an io_context run by the calling thread. Run settles the
 * session parameters and checks the token in plain blocking code, then spawns the loop, which
 * awaits one session at a time and sorts its error into an authentication failure or an ordinary
 * drop. Each error leads to a return, an immediate retry or a cancellable sleep. Refreshes made
 * inside the loop go to a separate thread and post their result back, so other tasks on the
 * io_context keep running meanwhile.
 */
#include "daemon/supervisor.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <optional>
#include <thread>

#include "daemon/client.hpp"
#include "daemon/protocol.hpp"
#include "daemon/session.hpp"
#include "daemon/sysinfo.hpp"

namespace quillfen::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRelogin = "\nRun 'qf login' to re-authenticate.";
constexpr auto kRecoveryWait = 60s;

// Runs a blocking call on a thread of its own and resumes the coroutine on its
// executor with the result. The run always awaits it, so the loop outlives it.
asio::awaitable<Status> offload(std::function<Status()> fn) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(
        [ex, fn = std::move(fn)](auto handler) mutable {
            // The handler is moved into the thread and from there into the posted task. Posting to
            // ex matters: calling the handler here would resume the coroutine on this thread,
            // beside the loop it shares state with.
            std::thread([ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
                Status result = fn();
                asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            }).detach();
        },
        asio::use_awaitable);
}

// Passes every event on and notes whether a session reached "connected", so
// the back-off counts consecutive failures only: a drop after a healthy
// session starts again from the first step.
class ConnectedWatch : public Emitter {
public:
    explicit ConnectedWatch(Emitter& inner) : inner_(inner) {}
    void Emit(const Event& ev) override {
        // Marked before the event is passed on. Relaxed order is enough because the flag guards no
        // other data.
        if (std::holds_alternative<event::Connected>(ev)) connected_.store(true, std::memory_order_relaxed);
        inner_.Emit(ev);
    }
    // Whether "connected" passed since the last call; clears the mark.
    bool takeConnected() { return connected_.exchange(false, std::memory_order_relaxed); }

private:
    Emitter& inner_;
    std::atomic<bool> connected_{false};
};

struct Loop {
    RunContext& ctx;
    const SessionParams& params;
    Credentials& callerCreds;
    Emitter& emitter;
    const Config& cfg;
    RunHooks& hooks;
    // Lives as long as the run's io_context, since delivery tasks of the last
    // session may still report through it.
    ConnectedWatch watch{emitter};

    asio::awaitable<Status> run() {
        Credentials reloaded;
        // A pointer, because the recovery path below switches it to the reloaded record; reloaded
        // sits outside the while loop so that it stays valid across sessions.
        Credentials* creds = &callerCreds;
        // Set by a successful refresh and cleared only after the recovery wait. It stops a service
        // that rejects even fresh tokens from causing an endless refresh and retry without any
        // pause.
        bool refreshedOnce = false;
        long long attempt = 0;

        while (!ctx.cancelled()) {
            Error err = co_await hooks.session(ctx, params, *creds, cfg, watch);
            // Tested before the error is looked at, so a session ended by cancellation reports no
            // disconnect and counts as success.
            if (ctx.cancelled()) co_return Status{};
            // Must come before the increment below: a drop after a connected session then becomes
            // failure 1 and waits 1 second, whatever the count was before.
            if (watch.takeConnected()) attempt = 0;

            if (isAuthError(err)) {
                if (refreshedOnce) {
                    if (!cfg.ServiceMode) {
                        emitter.Emit(event::AuthExpired{});
                        co_return fail(std::string("authentication failed after token refresh.") + kRelogin);
                    }
                    emitter.Emit(event::Info{"authentication failed after refresh, retrying in 60s..."});
                } else {
                    emitter.Emit(event::AuthRefreshing{});
                    // Capturing by reference works because this coroutine stays suspended, with
                    // its locals alive, until the call has returned.
                    Status refreshed = co_await offload([&] { return hooks.ensureFreshToken(*creds); });
                    if (refreshed) {
                        emitter.Emit(event::AuthRefreshed{});
                        refreshedOnce = true;
                        attempt = 0;
                        // Reconnects at once with the refreshed record, without a back-off wait.
                        continue;
                    }
                    if (!cfg.ServiceMode) {
                        emitter.Emit(event::AuthExpired{});
                        co_return fail(Error::withInner("session expired: " + refreshed.error().text() + kRelogin,
                                                        refreshed.error()));
                    }
                    emitter.Emit(event::Info{"session expired, retrying in 60s..."});
                }
                // A true result from the sleep hook means the run was cancelled during the wait.
                if (co_await hooks.sleep(ctx, kRecoveryWait)) co_return Status{};
                // A sign-in made meanwhile (here or by another program sharing
                // the file) is picked up; a failed load keeps the old record.
                if (auto loaded = hooks.loadCredentials()) {
                    reloaded = std::move(*loaded);
                    creds = &reloaded;
                }
                // The next authentication failure may refresh again, as the record may have
                // changed during the wait.
                refreshedOnce = false;
                attempt = 0;
                continue;
            }

            // Counted before the delay is computed, so the first failure asks for backoff(1).
            ++attempt;
            auto delay = backoff(attempt);
            emitter.Emit(event::Disconnected{.Err = err, .RetryIn = delay});
            if (co_await hooks.sleep(ctx, delay)) co_return Status{};
        }
        co_return Status{};
    }
};

// Calling an empty std::function throws, so this has to run before any hook is used. The loop hook
// gets no default and is tested at each use instead.
void fillDefaults(RunHooks& hooks) {
    if (!hooks.session) hooks.session = connectAndServe;
    if (!hooks.ensureFreshToken) hooks.ensureFreshToken = [](Credentials& c) { return ensureFreshToken(c); };
    if (!hooks.loadCredentials) hooks.loadCredentials = [] { return LoadCredentials(); };
    if (!hooks.sleep) hooks.sleep = sleepCtx;
    if (!hooks.hostname) hooks.hostname = [] { return machineHostname(); };
}

}  // namespace

std::chrono::nanoseconds backoff(long long n) {
    if (n < 1) n = 1;
    if (n >= 7) return 60s;
    // Doubles from 1 second: n = 4 gives 1 << 3 = 8 seconds, n = 6 gives 32. The cap above also
    // keeps the shift small for huge n.
    return std::chrono::seconds(1LL << (n - 1));
}

bool isAuthError(const Error& err) { return err.contains("auth rejected") || err.contains("auth_failed"); }

Status Run(StopToken stop, Credentials& creds, Emitter& emitter, Config cfg, RunHooks hooks) {
    fillDefaults(hooks);

    SessionParams params;
    params.name = cfg.Name.empty() ? hooks.hostname() : cfg.Name;
    std::string server = cfg.ServerURL;
    // The configured server wins, then the one stored with the credentials, then the built-in
    // default.
    if (server.empty()) server = creds.ServerURL;
    if (server.empty()) server = defaultServerURL;
    auto url = buildWSURL(server, cfg.Endpoints);
    // An unusable URL ends the run before any token check, in service mode too.
    if (!url) return fail(url.error());
    params.tunnelURL = *url;
    params.localBaseURL = localBaseURL(cfg.Host, cfg.Port);
    params.limits.localHold = cfg.LocalHold;

    // Blocks the calling thread, which is fine here because no loop is running yet. In service
    // mode a failure is only reported, and the loop deals with it once a session is rejected.
    if (Status fresh = hooks.ensureFreshToken(creds); !fresh) {
        if (!cfg.ServiceMode) {
            return fail(Error::withInner("authentication failed: " + fresh.error().text() + kRelogin, fresh.error()));
        }
        emitter.Emit(event::Info{"authentication failed: " + fresh.error().text() + " -- will retry on reconnect"});
    }
    if (stop.stopRequested()) return {};

    asio::io_context io;
    RunContext ctx(io, stop);
    // A named local because the coroutine frame of run() holds only a pointer to this object,
    // which must stay alive while io.run() resumes it.
    Loop loop{ctx, params, creds, emitter, cfg, hooks};
    std::optional<Status> result;
    asio::co_spawn(io, loop.run(), [&](std::exception_ptr e, Status s) {
        // An exception escaping the coroutine arrives as e and is turned into an ordinary failure,
        // so it does not leave Run.
        result = e ? Status(fail("tunnel stopped on an internal error")) : std::move(s);
        // Delivery and ping tasks of the last session are not awaited.
        io.stop();
    });
    if (hooks.loop) hooks.loop(&io);
    io.run();
    if (hooks.loop) hooks.loop(nullptr);
    return result.value_or(Status{});
}

}  // namespace quillfen::daemon
