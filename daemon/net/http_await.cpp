#include "daemon/net/http_await.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace quillfen::daemon::net {
namespace {

namespace asio = boost::asio;

// One awaited transfer: the coroutine's completion handler, held until the
// transfer ends or the io_context shuts down.
class Waiting {
public:
    virtual ~Waiting() = default;
    // Hands the outcome to the coroutine through its executor.
    virtual void complete(HttpResult result) = 0;
    // Drops the handler without calling it (the io_context is going away).
    virtual void abandon() = 0;
    std::shared_ptr<HttpClient::Transfer> transfer;
};

// The transfers awaited on one execution context. It outlives the context,
// so the client's thread can always ask whether a completion is still wanted.
struct Ledger {
    std::mutex mu;
    bool shut = false;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Waiting>> waiting;

    // Called on the client's thread. Posting happens under the lock, so it
    // cannot cross the context's shutdown.
    void complete(uint64_t id, HttpResult result) {
        std::lock_guard lock(mu);
        if (shut) return;
        auto it = waiting.find(id);
        if (it == waiting.end()) return;
        auto w = std::move(it->second);
        waiting.erase(it);
        w->complete(std::move(result));
    }

    void shutdown() {
        std::unordered_map<uint64_t, std::shared_ptr<Waiting>> left;
        {
            std::lock_guard lock(mu);
            shut = true;
            left.swap(waiting);
        }
        for (auto& [id, w] : left) w->abandon();
    }
};

// Shuts the ledger of its context down when the context shuts down, before
// the context's scheduler drops its queued handlers.
class LedgerService : public asio::execution_context::service {
public:
    using key_type = LedgerService;
    static inline asio::execution_context::id id;

    explicit LedgerService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), ledger(std::make_shared<Ledger>()) {}

    std::shared_ptr<Ledger> ledger;

private:
    void shutdown() override { ledger->shutdown(); }
};

template <class Handler>
class WaitingFor : public Waiting {
public:
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

    WaitingFor(Handler h, const asio::any_io_executor& fallback)
        : handler_(std::move(h)), work_(asio::get_associated_executor(handler_, fallback)) {}

    void complete(HttpResult result) override {
        auto ex = work_.get_executor();
        asio::post(ex, [h = std::move(handler_), w = std::move(work_), r = std::move(result)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::move(h)(std::move(r));
        });
    }

    void abandon() override {
        if (transfer) transfer->cancel();
        Handler dropped = std::move(handler_);
        work_.reset();
    }

    Handler& handler() { return handler_; }

private:
    Handler handler_;
    asio::executor_work_guard<Executor> work_;
};

struct Initiate {
    template <class Handler>
    void operator()(Handler&& handler, HttpClient* client, HttpRequest request) const {
        using H = std::decay_t<Handler>;
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto& ctx = asio::query(ex, asio::execution::context);
        auto waiting = std::make_shared<WaitingFor<H>>(std::forward<Handler>(handler), ex);
        auto slot = asio::get_associated_cancellation_slot(waiting->handler());
        if (client->loop() != nullptr && static_cast<asio::execution_context*>(client->loop()) == &ctx) {
            // The client works on this coroutine's own loop: its completion
            // runs here, and the loop's shutdown drops it (and with it the
            // coroutine) without running it.
            waiting->transfer =
                client->start(std::move(request), [waiting](HttpResult r) { waiting->complete(std::move(r)); });
        } else {
            std::shared_ptr<Ledger> ledger = asio::use_service<LedgerService>(ctx).ledger;
            // Registered and started under the ledger's lock, so the outcome
            // (which takes the same lock) always finds the entry complete.
            std::lock_guard lock(ledger->mu);
            if (ledger->shut) return;  // the context is going away: nothing to resume
            uint64_t id = ledger->nextId++;
            ledger->waiting.emplace(id, waiting);
            waiting->transfer =
                client->start(std::move(request), [ledger, id](HttpResult r) { ledger->complete(id, std::move(r)); });
        }
        if (slot.is_connected()) {
            std::weak_ptr<HttpClient::Transfer> transfer = waiting->transfer;
            slot.assign([transfer](asio::cancellation_type) {
                if (auto t = transfer.lock()) t->cancel();
            });
        }
    }
};

}  // namespace

// Not a coroutine of its own: the awaitable the initiation returns is the
// only frame a waiting transfer holds besides the caller's.
asio::awaitable<HttpResult> send(HttpClient& client, HttpRequest request) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(Initiate{}, asio::use_awaitable,
                                                                                    &client, std::move(request));
}

}  // namespace quillfen::daemon::net
