/*
 * Puts the packaged page in a GTK window and carries text between the page and the bound
 * operations. run() builds window, context, bridge and view in that order, then blocks in the main
 * loop. A call from the page enters at scriptMessage, goes to a worker, and returns as a script
 * that runScript evaluates. The callbacks and the posted closures share one ShellState, whose
 * window and view pointers double as the sign that the GUI is up. Methods called from other
 * threads reach GTK by posting closures, and the file choosers also wait for the result.
 */
#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/linux/gtk_loop.hpp"
#include "platform/linux/webkit_bridge.hpp"
#include "platform/page_policy.hpp"
#include "platform/program_icons.hpp"

namespace quillfen::platform::gtk {
namespace {

// Returns a pixbuf the caller owns and must unref, or null when the bytes do not decode as PNG.
GdkPixbuf* pixbufFromPng(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns this pixbuf, so a reference of our own has to be taken before the loader
        // is released below. The pixbuf is asked for after a successful close, because only then
        // has the whole image been parsed.
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        // GdkPixbuf expects a loader to be closed before its last reference goes, even after a
        // failed write.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Sets the default for windows that have no icon of their own. An icon that fails to decode is
// skipped and the others are still used.
void setProgramIcon() {
    GList* list = nullptr;
    for (const auto& icon : programIcons()) {
        if (GdkPixbuf* p = pixbufFromPng(icon.png)) list = g_list_append(list, p);
    }
    gtk_window_set_default_icon_list(list);
    // GTK keeps its own references to the icons, so both the list and the references made by
    // pixbufFromPng are released here.
    g_list_free_full(list, g_object_unref);
}

}  // namespace

namespace detail {

// Held by shared_ptr so that closures still queued for the GTK thread, or a start-up hook still
// running, can use it without depending on the lifetime of the GtkShell.
struct ShellState {
    explicit ShellState(platform::Binding binding) : workers(std::move(binding)) {}

    WindowOptions options;
    BridgeWorkers workers;
    Hooks hooks;
    AssetLookup assets;
    // Not owning. The start-up hook is given the shell through this pointer, so the shell has to
    // outlive that hook.
    GtkShell* shell = nullptr;
    // Atomic so that, of several callers of run(), exactly one sees false from the exchange and
    // goes on.
    std::atomic<bool> started{false};
    // Touched on the GTK thread only; null before run() and after it returns.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    // Call on the GTK thread. A script that arrives while there is no view is dropped, not kept
    // for later. No callback is passed, so the outcome of the script is not reported.
    void runScript(const std::string& script) {
        if (view) webkit_web_view_evaluate_javascript(view, script.data(), script.size(), nullptr, nullptr,
                                                      nullptr, nullptr, nullptr);
    }
};

}  // namespace detail

namespace {

using State = detail::ShellState;

// Every request for quillfen://app/... is answered from the packaged files;
// other hosts and unknown paths get 404.
void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
    auto* st = static_cast<State*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const PageAsset* asset = nullptr;
    // A request without a reported method counts as GET; another method leaves asset null and gets
    // the 404 below.
    if (uri && isAppUri(uri) && path && (!method || g_str_equal(method, "GET"))) {
        // An empty path is looked up as "/", so the origin with and without the final slash gives
        // the same page.
        asset = st->assets(*path ? path : "/");
    }
    // The memory stream borrows the asset's bytes and has no free function, so the lookup must
    // return storage that stays valid until WebKit has read it.
    GInputStream* stream =
        asset ? g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr)
              : g_memory_input_stream_new();
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->bytes.size()) : 0);
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
    std::string type = asset ? std::string(asset->contentType) : "text/plain";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPageContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Only the packaged page is ever shown: any navigation elsewhere, in the main
// frame or a sub-frame, and every new window is refused.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && isAppUri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// The web view's own context menu (reload, back, inspect) is left out; text
// fields keep theirs for copy and paste.
gboolean contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    // TRUE suppresses the menu, FALSE lets WebKit show it.
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

// A crashed page process is replaced by loading the page again.
void webProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_load_uri(view, std::string(kStartUri).c_str());
}

// Returning TRUE stops GTK's default handler, which would destroy the window. The view and its
// page therefore live on, and showWindow() can bring them back.
gboolean hideOnDelete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
}

// Owned by the signal connection made in createBridge. The weak reference lets a late message find
// the state gone and be ignored.
struct MessageContext {
    std::weak_ptr<State> state;
};

// Takes one call from the page as text and queues it. A message that is not a string is dropped
// without an answer.
void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
    auto st = static_cast<MessageContext*>(data)->state.lock();
    if (!st || !st->view) return;
    // Calls are answered for the packaged page only.
    const char* pageUri = webkit_web_view_get_uri(st->view);
    if (!pageUri || !isAppUri(pageUri)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    // The text is copied because the buffer from JavaScriptCore is ours to free at once, while the
    // call outlives this handler.
    std::string call = text ? text : "";
    g_free(text);
    // Answered on a worker; the answer is handed to the page on the GTK thread.
    st->workers.submit(std::move(call), [weak = std::weak_ptr<State>(st)](std::string answer) {
        postToGtk([weak, script = deliverScript(answer)] {
            if (auto st = weak.lock()) st->runScript(script);
        });
    });
}

}  // namespace

GtkShell::GtkShell(WindowOptions options, platform::Binding binding, Hooks hooks, AssetLookup assets)
    : state_(std::make_shared<detail::ShellState>(std::move(binding))) {
    state_->options = std::move(options);
    state_->hooks = std::move(hooks);
    state_->assets = std::move(assets);
    state_->shell = this;
}

GtkShell::~GtkShell() = default;

namespace {

// Step 1: GTK on this thread, with the program's name and icon.
Status startGtk(const WindowOptions& o) {
    // Set before GTK starts, because GDK takes the window class from the program name while it
    // initialises.
    g_set_prgname(o.programName.c_str());
    g_set_application_name(o.programName.c_str());
    // gtk_init_check reports failure where gtk_init would end the process, so run() can return an
    // error. With display ":1" the text is "cannot open display :1".
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = gdk_get_display_arg_name();
        return fail(display && *display ? "cannot open display " + std::string(display) : "cannot open display");
    }
    setProgramIcon();
    return {};
}

// Colour channels go from 0-255 to GDK's 0-1, so 51 becomes 51 / 255.0 = 0.2. Alpha is passed
// through and must already be on the 0-1 scale.
GdkRGBA backgroundOf(const WindowOptions& o) { return {o.red / 255.0, o.green / 255.0, o.blue / 255.0, o.alpha}; }

// Step 2: the top-level window, framed and resizable, painted in the
// background colour; closing it only hides it.
GtkWidget* createWindow(const WindowOptions& o) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    GdkGeometry geometry{};
    geometry.min_width = o.minWidth;
    geometry.min_height = o.minHeight;
    // The mask names the minimum size only, so the zeroed fields of geometry are not applied as
    // limits.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    const GdkRGBA background = backgroundOf(o);
    // GDK writes the colour in CSS syntax, which is why it can be pasted into the rule below.
    gchar* colour = gdk_rgba_to_string(&background);
    std::string css = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds its own reference to the provider.
    g_object_unref(provider);
    g_signal_connect(window, "delete-event", G_CALLBACK(hideOnDelete), nullptr);
    return window;
}

// Step 3: a context of its own, keeping nothing on disk (the page stores
// nothing), that answers the packaged page's scheme from inside the executable.
WebKitWebContext* createContext(detail::ShellState* st) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    const std::string scheme(kAppScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marks the scheme as secure, so that WebKit does not treat the page as insecure content, and
    // then as one that may take part in CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serveAsset, st, nullptr);
    return context;
}

// Step 4: the bridge: its script at document start in the packaged page only,
// and the message handler that takes the page's calls.
WebKitUserContentManager* createBridge(const std::shared_ptr<detail::ShellState>& st) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridgeScript(st->workers.binding().operations);
    const std::string pattern = std::string(kStartUri) + "*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* userScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);
    const std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
    // The signal detail selects one handler, as in "script-message-received::quillfen". The
    // closure owns the MessageContext and deletes it when the connection goes away.
    g_signal_connect_data(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(scriptMessage),
                          new MessageContext{st},
                          [](gpointer p, GClosure*) { delete static_cast<MessageContext*>(p); },
                          GConnectFlags(0));
    return content;
}

// Step 5: the web view in the window: no developer tools, no windows opened
// by scripts, navigation kept to the page, recovery from a lost page process.
WebKitWebView* createWebView(const std::shared_ptr<detail::ShellState>& st, GtkWidget* window) {
    WebKitWebContext* context = createContext(st.get());
    WebKitUserContentManager* content = createBridge(st);
    // Context and content manager can be given to a web view only at construction, hence
    // g_object_new with properties. The view takes its own references, so ours are dropped right
    // after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    const GdkRGBA background = backgroundOf(st->options);
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(contextMenu), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(webProcessTerminated), nullptr);
    // The container takes over the view's floating reference. From here on the window owns the
    // view, and the returned pointer is borrowed.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    return view;
}

}  // namespace

Status GtkShell::run() {
    auto st = state_;
    // The flag is not reset, so a run that failed for want of a display cannot be tried again on
    // the same shell.
    if (st->started.exchange(true)) return fail("the window shell runs only once");
    if (auto ok = startGtk(st->options); !ok) return ok;
    GtkWidget* window = createWindow(st->options);
    st->window = window;
    st->view = createWebView(st, window);
    gtk_widget_show_all(window);

    // The start-up hook finishes before the page exists, so the page never
    // calls into an application that has not started.
    std::thread([st] {
        if (st->hooks.startup) st->hooks.startup(*st->shell);
        postToGtk([st] {
            if (st->view) webkit_web_view_load_uri(st->view, std::string(kStartUri).c_str());
        });
    }).detach();

    gtk_main();

    // Runs on the GTK thread after the loop has ended, while the window still exists.
    if (st->hooks.shutdown) st->hooks.shutdown(*this);
    // Cleared before the window is destroyed, since that also ends the view; code that checks
    // these pointers then does nothing instead of using freed widgets.
    st->view = nullptr;
    st->window = nullptr;
    gtk_widget_destroy(window);
    return {};
}

void GtkShell::emitEvent(std::string_view name, std::string payloadJson) {
    // The event is encoded on the calling thread, so only the finished script crosses to GTK.
    postToGtk([st = state_, script = deliverScript(encodeBridgeEvent(name, payloadJson))] { st->runScript(script); });
}

void GtkShell::showWindow() {
    postToGtk([st = state_] {
        // Presenting also shows a hidden window, which undoes hideOnDelete, and raises one that is
        // already visible.
        if (st->window) gtk_window_present(GTK_WINDOW(st->window));
    });
}

void GtkShell::quit() {
    postToGtk([] {
        // gtk_main_quit may be called only while a gtk_main is running, so the level is checked
        // first.
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

namespace {

// The answer of a dialog run on the GTK thread; when the work is dropped
// without running (the main loop has ended), the waiting caller is told so.
struct DialogAnswer {
    std::promise<Result<std::string>> promise;
    bool set = false;
    // Call at most once: a second set_value on the same promise throws.
    void answer(Result<std::string> r) {
        set = true;
        promise.set_value(std::move(r));
    }
    ~DialogAnswer() {
        if (!set) promise.set_value(fail("the window is closed"));
    }
};

// Posts the dialog to the GTK thread and blocks until it is answered. Never call it on the GTK
// thread, which would then wait for work that only it can run.
Result<std::string> runChooser(const std::shared_ptr<detail::ShellState>& st, GtkFileChooserAction action,
                               std::string title, std::string suggestedName) {
    auto answer = std::make_shared<DialogAnswer>();
    auto future = answer->promise.get_future();
    postToGtk([st, answer, action, title = std::move(title), name = std::move(suggestedName)] {
        GtkWindow* parent = st->window ? GTK_WINDOW(st->window) : nullptr;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent, action, action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Choose", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, name.c_str());
        }
        std::string path;
        // This spins a nested main loop, so other posted work, such as events for the page, is
        // still handled while the dialog is open.
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
                path = chosen;
                g_free(chosen);
            }
        }
        g_object_unref(dialog);
        // Cancelling is not an error: the result is then an empty path. The same holds when the
        // choice has no local file name.
        answer->answer(path);
    });
    // Leaves the queued closure as sole owner. If that closure is destroyed without running,
    // ~DialogAnswer completes the future; a reference kept here would prevent it.
    answer.reset();
    return future.get();
}

}  // namespace

Result<std::string> GtkShell::chooseSavePath(std::string_view suggestedName) {
    return runChooser(state_, GTK_FILE_CHOOSER_ACTION_SAVE, "Save as", std::string(suggestedName));
}

Result<std::string> GtkShell::chooseFolder() {
    // The name is empty because runChooser uses it for the save action only.
    return runChooser(state_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose a folder", "");
}

}  // namespace quillfen::platform::gtk
