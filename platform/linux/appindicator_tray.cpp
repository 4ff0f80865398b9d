/*
 * Drives a tray indicator across the callers' threads, the GTK thread and the tray's own task
 * thread. Changes to the indicator and its menu are posted to GTK as closures that share
 * TrayState. Icon name, title and menu collect there until run's posted step creates the indicator
 * from them, so they can be set before or after run. Clicks travel the other way: the GTK signal
 * copies the item's handler and posts it to the task thread, which also runs the ready and exit
 * handlers.
 */
#include "platform/linux/appindicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "daemon/util/files.hpp"
#include "platform/linux/gtk_loop.hpp"

namespace quillfen::platform::gtk {
namespace {

// One thread running posted work in order: the tray's own task.
class TaskThread {
public:
    // queue_ is declared before thread_ and so exists when the thread starts. The lambda holds its
    // own reference, which keeps the Queue alive until loop returns, even after a detach.
    TaskThread() : queue_(std::make_shared<Queue>()), thread_([q = queue_] { loop(*q); }) {}
    ~TaskThread() {
        {
            // Setting stop under the mutex keeps the thread from testing the condition, missing
            // the notify and then sleeping on.
            std::lock_guard lock(queue_->mu);
            queue_->stop = true;
        }
        queue_->cv.notify_one();
        // Released from one of its own handlers, the thread finishes by itself
        // (it shares the queue).
        if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();
        else thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(queue_->mu);
            queue_->work.push_back(std::move(work));
        }
        queue_->cv.notify_one();
    }

private:
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> work;
        bool stop = false;
    };

    static void loop(Queue& q) {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(q.mu);
                q.cv.wait(lock, [&] { return q.stop || !q.work.empty(); });
                // An empty queue after the wait means stop was set. Work still queued at that
                // point runs first, which is how an exit handler posted just before destruction
                // gets its turn.
                if (q.work.empty()) return;
                work = std::move(q.work.front());
                q.work.pop_front();
            }
            // Runs without the lock, so the work itself may call post.
            work();
        }
    }

    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

// A stable name for an image's bytes (FNV-1a, 64 bits).
std::string iconName(std::string_view png) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : png) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char name[40];
    // The zero-padded hash gives every name the same length: 14 characters of prefix and 16 hex
    // digits, 31 bytes with the NUL, within the 40 of the buffer.
    std::snprintf(name, sizeof name, "quillfen-tray-%016llx", static_cast<unsigned long long>(h));
    return name;
}

}  // namespace

namespace detail {

// Shared by the tray and the closures it posts to GTK, so a step still queued there finds its
// state after the tray object is gone. Releasing the last reference also destroys task, which
// finishes its queued work.
struct TrayState {
    std::string id;
    std::string iconDir;
    TaskThread task;

    std::mutex mu;  // guards the fields up to the GTK-only section
    std::function<void()> onExit;
    bool running = false;

    // GTK thread only.
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string iconName;  // the icon to show, also before the indicator exists
    std::string title;

    GtkWidget* ensureMenu() {
        // Items may be added before run, so the first user creates the menu. Sinking the floating
        // reference makes it the state's own, which the tray's destructor gives back.
        if (!menu) menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
        return menu;
    }
};

// One menu item. Its widget is made and changed on the GTK thread; its click
// handler may be set from any thread. Held by the widget's signal and by the
// TrayItem handed out.
struct ItemState {
    // Weak because the state owns the menu, whose widgets own their ItemState through the signal:
    // a strong pointer back would close a cycle and keep all of them alive.
    std::weak_ptr<TrayState> tray;
    GtkWidget* widget = nullptr;  // GTK thread only
    std::mutex mu;
    std::function<void()> handler;
};

}  // namespace detail

namespace {

using detail::ItemState;
using detail::TrayState;

void itemActivated(GtkMenuItem* widget, gpointer data) {
    const auto& item = *static_cast<std::shared_ptr<ItemState>*>(data);
    // Keeps an activation that still reaches a disabled item from running its handler.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(widget))) return;
    auto tray = item->tray.lock();
    if (!tray) return;
    std::function<void()> handler;
    {
        std::lock_guard lock(item->mu);
        // Takes a copy, as onClick may replace the handler at the same moment and later clicks
        // need it again. The handler then runs without item->mu held, so it may call onClick
        // itself.
        handler = item->handler;
    }
    if (handler) tray->task.post(std::move(handler));
}

class MenuItem final : public TrayItem {
public:
    explicit MenuItem(std::shared_ptr<ItemState> item) : item_(std::move(item)) {}

    void setTitle(std::string title) override {
        // Captures the ItemState rather than this object, so the caller may drop the handle right
        // after the call.
        postToGtk([item = item_, title = std::move(title)] {
            if (item->widget) gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), title.c_str());
        });
    }
    void disable() override {
        postToGtk([item = item_] {
            if (item->widget) gtk_widget_set_sensitive(item->widget, FALSE);
        });
    }
    // Needs no GTK step: the next click reads the new handler under the same mutex. An empty
    // function makes clicks do nothing.
    void onClick(std::function<void()> handler) override {
        std::lock_guard lock(item_->mu);
        item_->handler = std::move(handler);
    }

private:
    std::shared_ptr<ItemState> item_;
};

std::string defaultIconDir() {
    return files::join({g_get_user_runtime_dir(), "quillfen-desktop", "tray"});
}

}  // namespace

AppIndicatorTray::AppIndicatorTray(std::string id, std::string iconDir) : state_(std::make_shared<TrayState>()) {
    state_->id = std::move(id);
    // Set here and left unchanged afterwards, so setIcon and iconDir read it without the lock.
    state_->iconDir = iconDir.empty() ? defaultIconDir() : std::move(iconDir);
}

AppIndicatorTray::~AppIndicatorTray() {
    std::function<void()> onExit;
    {
        std::lock_guard lock(state_->mu);
        // Without run there is no exit handler to call. With it, the handler is queued behind the
        // work already waiting on the task thread.
        if (state_->running) onExit = std::move(state_->onExit);
    }
    if (onExit) state_->task.post(std::move(onExit));
    // Posted after run's own step, so an indicator created there is seen and released here, on the
    // thread that uses it.
    postToGtk([st = state_] {
        if (st->indicator) g_object_unref(st->indicator);
        if (st->menu) g_object_unref(st->menu);
        st->indicator = nullptr;
        st->menu = nullptr;
    });
}

const std::string& AppIndicatorTray::iconDir() const { return state_->iconDir; }

void AppIndicatorTray::run(std::function<void()> onReady, std::function<void()> onExit) {
    {
        std::lock_guard lock(state_->mu);
        // A second run changes nothing, and its two handlers are dropped.
        if (state_->running) return;
        state_->running = true;
        state_->onExit = std::move(onExit);
    }
    postToGtk([st = state_, onReady = std::move(onReady)]() mutable {
        AppIndicator* indicator = app_indicator_new(
            st->id.c_str(), st->iconName.empty() ? "quillfen-desktop" : st->iconName.c_str(),
            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(indicator, st->iconDir.c_str());
        if (!st->title.empty()) app_indicator_set_title(indicator, st->title.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(st->ensureMenu()));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        st->indicator = indicator;
        // Posted once the indicator is stored and active. The lambda is mutable so that onReady
        // can be moved out.
        if (onReady) st->task.post(std::move(onReady));
    });
}

void AppIndicatorTray::setIcon(std::string_view png) {
    // The file is written here, off the GTK thread; each image only once.
    std::string name = iconName(png);
    std::string path = files::join({state_->iconDir, name + ".png"});
    struct stat sb{};
    // A file of the right name but another size, say 0 bytes for a 900-byte image, is written
    // again. If the folder or file cannot be made, the icon stays as it was and no error is
    // reported.
    if (::stat(path.c_str(), &sb) != 0 || static_cast<size_t>(sb.st_size) != png.size()) {
        if (!files::makeDirs(state_->iconDir) || !files::writeAtomic(path, std::string(png))) return;
    }
    postToGtk([st = state_, name = std::move(name)] {
        // Remembered even without an indicator, so that run's step can create it with this icon.
        st->iconName = name;
        if (st->indicator) app_indicator_set_icon_full(st->indicator, name.c_str(), st->title.c_str());
    });
}

void AppIndicatorTray::setTooltip(std::string tooltip) {
    // Indicators have no tool tip of their own; panels show the title.
    postToGtk([st = state_, tooltip = std::move(tooltip)] {
        st->title = tooltip;
        if (st->indicator) app_indicator_set_title(st->indicator, tooltip.c_str());
    });
}

std::shared_ptr<TrayItem> AppIndicatorTray::addItem(std::string title, std::string tooltip) {
    // The caller gets its handle before the widget exists; the posted step fills in widget later
    // on the GTK thread.
    auto item = std::make_shared<ItemState>();
    item->tray = state_;
    postToGtk([st = state_, item, title = std::move(title), tooltip = std::move(tooltip)] {
        GtkWidget* widget = gtk_menu_item_new_with_label(title.c_str());
        if (!tooltip.empty()) gtk_widget_set_tooltip_text(widget, tooltip.c_str());
        // The widget keeps its item (and click handler) alive: callers need
        // not hold on to items they never change.
        g_signal_connect_data(widget, "activate", G_CALLBACK(itemActivated), new std::shared_ptr<ItemState>(item),
                              [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<ItemState>*>(p); },
                              GConnectFlags(0));
        // The menu takes over the new widget's floating reference, so no unref is needed here.
        gtk_menu_shell_append(GTK_MENU_SHELL(st->ensureMenu()), widget);
        gtk_widget_show(widget);
        item->widget = widget;
    });
    return std::make_shared<MenuItem>(std::move(item));
}

void AppIndicatorTray::addSeparator() {
    postToGtk([st = state_] {
        GtkWidget* widget = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(st->ensureMenu()), widget);
        gtk_widget_show(widget);
    });
}

}  // namespace quillfen::platform::gtk
