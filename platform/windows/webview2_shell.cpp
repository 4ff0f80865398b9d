/*
 * Runs a desktop window that hosts a WebView2 page and connects the page to the program. open()
 * builds the runtime, window, web view, bridge script and page handlers in that order; run() then
 * shows the window, starts the application on another thread, loads the page and pumps messages
 * until a quit. The web view belongs to the UI thread, so other threads reach it by posting tasks
 * to the window. A page call goes from receiveCall to the workers, and its answer comes back
 * through post and postMessageText. The shared state object ties these parts together.
 */
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10: per-monitor DPI functions
#endif
#include "platform/windows/webview2_shell.hpp"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <shlwapi.h>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "daemon/util/json.hpp"
#include "platform/bridge_calls.hpp"
#include "platform/bridge_script.hpp"
#include "daemon/os/windows/text.hpp"
#include "platform/windows/webview2_abi.hpp"
#include "platform/windows/webview2_page.hpp"
#include "platform/windows/webview2_runtime.hpp"

namespace quillfen::platform::windows {

using os::windows::narrow;
using os::windows::widen;

namespace detail {

constexpr wchar_t kWindowClass[] = L"QuillfenDesktopWindow";
constexpr UINT kRunTask = WM_APP + 1;  // lParam: a std::function<void()>* to run and delete
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kWindowExStyle = 0;

// An owned reference to a COM object (one Release when dropped).
template <typename T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns, without AddRef. A borrowed pointer must go
    // through retain, or the object is released once too often.
    explicit Ref(T* adopted) : p_(adopted) {}
    ~Ref() { reset(); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    static Ref retain(T* p) {
        if (p) p->v->AddRef(p);
        return Ref(p);
    }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->v->Release(p);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    // For out-parameters: the old reference is released first, because the callee overwrites the
    // pointer without releasing what it held.
    T** put() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A string the callee allocated with CoTaskMemAlloc.
struct CoString {
    LPWSTR p = nullptr;
    CoString() = default;
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    // CoTaskMemFree ignores null, so a getter that failed and left p unset needs no special case;
    // utf8 gives empty text then.
    ~CoString() { CoTaskMemFree(p); }
    std::string utf8() const { return p ? narrow(p) : std::string(); }
};

}  // namespace detail

namespace {

using detail::CoString;
using detail::kRunTask;
using detail::kWindowClass;
using detail::kWindowExStyle;
using detail::kWindowStyle;
using detail::Ref;

// A handler object the runtime calls back: the interface's table, a
// reference count and the function Invoke runs. Created with one reference,
// which the Ref that makeHandler returns owns.
template <typename Iface, typename InvokeFn>
struct Handler;

// Matches the type of the table's Invoke slot, so Args, the signature of fn and the static invoke
// below all follow from the interface. An interface whose Invoke has another shape does not
// compile.
template <typename Iface, typename... Args>
struct Handler<Iface, HRESULT(STDMETHODCALLTYPE*)(Iface*, Args...)> : Iface {
    using Vtbl = std::remove_cvref_t<decltype(*Iface::v)>;
    using Fn = std::function<HRESULT(Args...)>;

    // The interface (its table pointer) is the base: a pointer to the
    // interface is a pointer to the object.
    Handler(const IID& id, Fn f) : Iface{&kVtbl}, iid(&id), fn(std::move(f)) {}

    std::atomic<ULONG> refs{1};
    // Kept as a pointer, so the id passed in must outlive the handler; a temporary would not do.
    const IID* iid;
    Fn fn;

    static Handler* self(Iface* p) { return static_cast<Handler*>(p); }
    static HRESULT STDMETHODCALLTYPE queryInterface(Iface* p, REFIID riid, void** out) {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, wv2::kIidUnknown) || IsEqualIID(riid, *self(p)->iid)) {
            addRef(p);
            *out = p;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE addRef(Iface* p) { return ++self(p)->refs; }
    static ULONG STDMETHODCALLTYPE release(Iface* p) {
        ULONG n = --self(p)->refs;
        if (n == 0) delete self(p);
        return n;
    }
    // Turns a std::exception into E_FAIL, because an exception must not unwind through the frames
    // of the runtime that made the call.
    static HRESULT STDMETHODCALLTYPE invoke(Iface* p, Args... args) {
        try {
            return self(p)->fn(args...);
        } catch (const std::exception&) {
            return E_FAIL;
        }
    }
    static constexpr Vtbl kVtbl{&queryInterface, &addRef, &release, &invoke};
};

template <typename Iface, typename F>
Ref<Iface> makeHandler(const IID& iid, F fn) {
    using Vtbl = std::remove_cvref_t<decltype(*Iface::v)>;
    using H = Handler<Iface, decltype(Vtbl::Invoke)>;
    return Ref<Iface>(static_cast<Iface*>(new H(iid, std::move(fn))));
}

std::string hresultText(HRESULT hr) { return os::windows::errorText(static_cast<DWORD>(hr)); }

std::wstring executableFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut off, so the buffer doubles,
        // from 260 to 520 and on, until the result is smaller. Then n leaves out the terminator
        // and is the exact length.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring defaultUserDataFolder() {
    PWSTR local = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) && local) {
        folder = std::wstring(local) + L"\\Quillfen Desktop\\WebView2";
    }
    // Freed outside the if because the function asks for it even after a failure, and null is
    // accepted. If the lookup fails, the empty folder reaches the runtime as a null pointer
    // through startEnvironment.
    CoTaskMemFree(local);
    return folder;
}

// The outer size of a window whose client area is `width` x `height` at 96
// DPI, scaled to the window's DPI.
SIZE frameSize(HWND hwnd, int width, int height) {
    // A width of 1000 at 144 DPI becomes 1000 * 144 / 96 = 1500 before the frame is added.
    // GetDpiForWindow yields 0 for an invalid window, and 96 stands in then.
    UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
    if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
    RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
           MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&r, kWindowStyle, FALSE, kWindowExStyle, dpi);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

}  // namespace

namespace detail {

// Held through shared_ptr by the shell, by the start-up thread and by queued tasks that use it;
// page handlers and worker answers that need it hold a weak_ptr. `window` is atomic because post
// reads it from other threads, while the COM references below are for the UI thread alone.
struct WebViewState : std::enable_shared_from_this<WebViewState> {
    WindowOptions options;
    platform::Binding binding;
    // Runs the page's calls off the UI thread; created with the shell.
    std::unique_ptr<BridgeWorkers> workers;
    Hooks hooks;
    AssetLookup assets;
    WebView2Shell* shell = nullptr;
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> opened{false};
    bool ready = false;  // open() succeeded; run() may start
    // UI thread only.
    HMODULE loader = nullptr;
    std::function<HRESULT(PCWSTR userDataFolder, wv2::EnvironmentCompletedHandler*)> createEnvironment;
    std::string startedWith;
    bool runtimeMissing = false;
    HBRUSH background = nullptr;
    Ref<wv2::Environment> environment;
    Ref<wv2::Controller> controller;
    Ref<wv2::WebView> view;

    // Hands `task` to the UI thread; dropped when the window is gone.
    void post(std::function<void()> task) {
        HWND w = window.load();
        if (!w) return;
        auto* heap = new std::function<void()>(std::move(task));
        // Ownership of the heap copy passes with the message: windowProc deletes it after running
        // it. When PostMessageW fails nobody will receive it, so it is deleted here.
        if (!PostMessageW(w, kRunTask, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
    }

    // Hands one bridge message text to the page, as a JSON string.
    void postMessageText(const std::string& text) {
        // Quoting wraps the whole text as one JSON string, because the page's listener accepts
        // string data and ignores the rest: {"id": 7} travels as "{\"id\": 7}". Without a view the
        // message is dropped.
        if (view) view->v->PostWebMessageAsJson(view.get(), widen(json::quote(text)).c_str());
    }

    void navigateToPage() {
        if (view) view->v->Navigate(view.get(), widen(kStartUri).c_str());
    }

    void fitWebView() {
        // Needs both the window and the controller. The window gets its size before the controller
        // exists, so open() calls this once at the end; after that WM_SIZE keeps the two in step.
        HWND w = window.load();
        if (!controller || !w) return;
        RECT client{};
        GetClientRect(w, &client);
        controller->v->put_Bounds(controller.get(), client);
    }

    // Drops the web view and the window (UI thread).
    void close() {
        // Close shuts the web view down while its parent window still exists. The references go
        // next, so messages sent by DestroyWindow find no controller in windowProc.
        if (controller) controller->v->Close(controller.get());
        view.reset();
        controller.reset();
        environment.reset();
        // Emptying `window` before destroying it makes later calls to post drop their task, and a
        // second close() finds nothing to destroy.
        if (HWND w = window.exchange(nullptr)) DestroyWindow(w);
    }
};

}  // namespace detail

namespace {

using State = detail::WebViewState;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // lpCreateParams is the state that createWindow passed. Messages that arrive before
    // WM_NCCREATE, such as the first WM_GETMINMAXINFO, see a null state, hence the checks below.
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* st = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
        case kRunTask: {
            // Taking ownership before the call frees the task even when it throws.
            std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
            if (task && *task) (*task)();
            return 0;
        }
        case WM_CLOSE:  // closing only hides; the tray's "Quit" ends the program
            ShowWindow(hwnd, SW_HIDE);
            // Without this return DefWindowProcW would destroy the window, and the page with it.
            return 0;
        case WM_GETMINMAXINFO:
            if (st) {
                SIZE min = frameSize(hwnd, st->options.minWidth, st->options.minHeight);
                reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = POINT{min.cx, min.cy};
            }
            return 0;
        case WM_SIZE:
            if (st && st->controller) {
                // When minimised, the web view is hidden and its bounds are left alone, because
                // the client area is then empty; restoring shows it again and fits it.
                const BOOL visible = wp != SIZE_MINIMIZED;
                st->controller->v->put_IsVisible(st->controller.get(), visible);
                if (visible) st->fitWebView();
            }
            return 0;
        case WM_MOVE:
            if (st && st->controller) st->controller->v->NotifyParentWindowPositionChanged(st->controller.get());
            break;
        case WM_DPICHANGED: {
            // lParam carries the rectangle Windows suggests for the new DPI. Resizing to it raises
            // WM_SIZE, which fits the web view.
            const RECT* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SETFOCUS:
            if (st && st->controller) st->controller->v->MoveFocus(st->controller.get(), wv2::kMoveFocusProgrammatic);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Pumps messages until `done` is set; false when the message loop was asked
// to end meanwhile (the quit is kept for the caller's loop).
bool pumpUntil(const std::atomic<bool>& done) {
    MSG m;
    while (!done.load()) {
        // A null window takes messages for the whole thread, among them the runtime's own, which
        // lead to the completion that sets `done`. The flag is looked at again after each
        // dispatch.
        BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got == 0) {
            // GetMessageW has already removed the WM_QUIT from the queue, so it is posted again
            // with the same exit code.
            PostQuitMessage(static_cast<int>(m.wParam));
            return false;
        }
        if (got < 0) return false;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return true;
}

// Where an asynchronous creation ends up.
template <typename T>
struct Pending {
    // Set last by the handler, after hr and result, so whoever sees it true may read both.
    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    Ref<T> result;
};

HWND createWindow(State& st) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const WindowOptions& o = st.options;
    st.background = CreateSolidBrush(RGB(o.red, o.green, o.blue));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    // The program icon is the first icon group of the executable's resources.
    wc.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                               LR_DEFAULTCOLOR));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512))  /* IDC_ARROW */;
    wc.hbrBackground = st.background;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    // &st stays in the window as a plain pointer, so the state must outlive the window.
    HWND hwnd = CreateWindowExW(kWindowExStyle, kWindowClass, widen(o.title).c_str(), kWindowStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, &st);
    if (!hwnd) return nullptr;
    // The DPI is known once the window exists, so it is created with the default size and resized
    // here.
    SIZE size = frameSize(hwnd, o.width, o.height);
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return hwnd;
}

// Answers a request for the packaged page from inside the executable; any
// other address, and anything but GET, gets 404.
HRESULT serveAsset(const std::weak_ptr<State>& weak, wv2::WebResourceRequestedArgs* args) {
    auto st = weak.lock();
    // Returning S_OK without setting a response leaves the request to the runtime's own handling.
    if (!st || !st->environment || !args) return S_OK;
    Ref<wv2::WebResourceRequest> request;
    if (FAILED(args->v->get_Request(args, request.put())) || !request) return S_OK;
    CoString uri, method;
    // Failures of these two getters need no check: the text stays empty, which is neither a
    // packaged address nor GET, and the answer becomes 404.
    request->v->get_Uri(request.get(), &uri.p);
    request->v->get_Method(request.get(), &method.p);
    const PageAsset* asset = nullptr;
    if (auto path = packagedPath(uri.utf8()); path && method.utf8() == "GET") asset = st->assets(*path);

    IStream* content = nullptr;
    if (asset) {
        // SHCreateMemStream copies the bytes, so the stream does not depend on the asset
        // afterwards.
        content = SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->bytes.data()),
                                    static_cast<UINT>(asset->bytes.size()));
    }
    const std::wstring headers = widen(responseHeaders(asset ? asset->contentType : "text/plain; charset=utf-8"));
    Ref<wv2::WebResourceResponse> response;
    HRESULT hr = st->environment->v->CreateWebResourceResponse(st->environment.get(), content, asset ? 200 : 404,
                                                              asset ? L"OK" : L"Not Found", headers.c_str(),
                                                              response.put());
    if (content) content->Release();
    if (SUCCEEDED(hr) && response) args->v->put_Response(args, response.get());
    return S_OK;
}

// Only the packaged page is ever shown, in the main frame and in frames.
HRESULT refuseOtherPages(wv2::NavigationStartingArgs* args) {
    if (!args) return S_OK;
    CoString uri;
    // An address that cannot be read is cancelled just like a foreign one.
    if (FAILED(args->v->get_Uri(args, &uri.p)) || !isPackagedUri(uri.utf8())) args->v->put_Cancel(args, TRUE);
    return S_OK;
}

// A call from the page: served only when it comes from the packaged page; it
// runs on the thread pool and its answer is posted back on the UI thread.
HRESULT receiveCall(const std::weak_ptr<State>& weak, wv2::WebMessageReceivedArgs* args) {
    auto st = weak.lock();
    if (!st || !args) return S_OK;
    CoString source, text;
    // The source is the address of the document that posted the message, checked before the text
    // is read. A message that is not a string makes TryGetWebMessageAsString fail and is dropped
    // without an answer.
    if (FAILED(args->v->get_Source(args, &source.p)) || !isPackagedUri(source.utf8())) return S_OK;
    if (FAILED(args->v->TryGetWebMessageAsString(args, &text.p)) || !text.p) return S_OK;
    if (!st->workers) return S_OK;
    // The answer is produced away from the UI thread, where the view must not be touched, so post
    // carries it over. The weak pointer lets the state go while a call is still running; the
    // answer is then dropped.
    st->workers->submit(text.utf8(), [weak](std::string answer) {
        if (auto st = weak.lock()) st->post([st, answer = std::move(answer)] { st->postMessageText(answer); });
    });
    return S_OK;
}

}  // namespace

WebView2Shell::WebView2Shell(WindowOptions options, platform::Binding binding, Hooks hooks, AssetLookup assets)
    : state_(std::make_shared<detail::WebViewState>()) {
    state_->options = std::move(options);
    state_->binding = std::move(binding);
    // Built from the stored binding, because the parameter has already been moved from; swapping
    // these two lines would hand the workers an empty one.
    state_->workers = std::make_unique<BridgeWorkers>(state_->binding);
    state_->hooks = std::move(hooks);
    state_->assets = std::move(assets);
    state_->shell = this;
}

WebView2Shell::~WebView2Shell() = default;

namespace {

// Waits, pumping messages, for an asynchronous creation's completion handler;
// `what` names the step in the error text.
template <typename T>
Status awaitCompletion(const char* what, HRESULT started, Pending<T>& pending) {
    // A call that failed to start has no completion to wait for, so this check must come before
    // the pumping.
    if (FAILED(started)) return fail(std::string(what) + ": " + hresultText(started));
    if (!pumpUntil(pending.done)) return fail(std::string(what) + ": interrupted");
    if (FAILED(pending.hr)) return fail(std::string(what) + ": " + hresultText(pending.hr));
    return {};
}

template <typename Iface, typename T>
Ref<Iface> completionHandler(const IID& iid, const std::shared_ptr<Pending<T>>& pending) {
    // The handler shares ownership of `pending`, since after an interrupted wait it may still be
    // called when the waiting function has returned. `created` is borrowed for the length of the
    // call, so retain adds a reference.
    return makeHandler<Iface>(iid, [pending](HRESULT err, T* created) {
        pending->hr = err;
        if (SUCCEEDED(err)) pending->result = Ref<T>::retain(created);
        pending->done = true;
        return S_OK;
    });
}

// Step 1: where the environment comes from. WebView2Loader.dll when one is
// named or lies beside the executable; else the built-in search.
Status chooseRuntime(State& st) {
    // Fills in createEnvironment and startedWith, so the later steps need not know which way was
    // taken. A loader that is present but unusable is an error; the built-in search is not tried
    // after it.
    std::wstring loaderPath = st.options.loaderPath;
    if (loaderPath.empty()) {
        const std::wstring beside = executableFolder() + L"\\WebView2Loader.dll";
        if (GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) loaderPath = beside;
    }
    if (loaderPath.empty()) {
        auto runtime = findWebViewRuntime();
        if (!runtime) {
            // Set for every failure of the search, a runtime that is too old included, not just
            // when none is registered.
            st.runtimeMissing = true;
            return fail("no WebView2 runtime: " + runtime.error().text());
        }
        st.startedWith = "the built-in loader, WebView2 runtime " + runtime->version + " (" + runtime->registered + ")";
        // The record is copied into the function, since `runtime` is gone by the time
        // startEnvironment calls it.
        st.createEnvironment = [rt = *runtime](PCWSTR userData, wv2::EnvironmentCompletedHandler* handler) {
            return createEnvironment(rt, userData, handler);
        };
        return {};
    }

    st.loader = LoadLibraryExW(loaderPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!st.loader) return fail("WebView2Loader.dll: " + os::windows::errorText(GetLastError()));
    auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
        reinterpret_cast<void*>(GetProcAddress(st.loader, wv2::kCreateEnvironmentWithOptions)));
    auto version = reinterpret_cast<wv2::GetAvailableBrowserVersionStringFn>(
        reinterpret_cast<void*>(GetProcAddress(st.loader, wv2::kGetAvailableBrowserVersionString)));
    if (!create || !version) {
        FreeLibrary(std::exchange(st.loader, nullptr));
        return fail("WebView2Loader.dll: not a WebView2 loader");
    }
    CoString found;
    // A null folder asks for the installed runtime. Empty text is treated like a failure, and both
    // set runtimeMissing, unlike a loader that does not load or lacks its exports.
    const HRESULT hr = version(nullptr, &found.p);
    if (FAILED(hr) || !found.p || !*found.p) {
        FreeLibrary(std::exchange(st.loader, nullptr));
        st.runtimeMissing = true;
        return fail("no WebView2 runtime: " + (FAILED(hr) ? hresultText(hr) : std::string("none found")));
    }
    st.startedWith = "WebView2Loader.dll, WebView2 runtime " + found.utf8();
    st.createEnvironment = [create](PCWSTR userData, wv2::EnvironmentCompletedHandler* handler) {
        return create(nullptr, userData, nullptr, handler);
    };
    return {};
}

// Step 3: the environment, asked for the interface the shell uses as the
// official loader does.
Status startEnvironment(State& st) {
    // The colour behind the page from the first frame on (AARRGGBB).
    const WindowOptions& o = st.options;
    // Eight hex digits and the terminator fit well within 16: red 16, green 32 and blue 255 give
    // FF1020FF. The variable must be set before the runtime starts, or the web view would not pick
    // it up.
    wchar_t colour[16];
    wsprintfW(colour, L"FF%02X%02X%02X", o.red, o.green, o.blue);
    SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour);

    const std::wstring userData = o.userDataFolder.empty() ? defaultUserDataFolder() : o.userDataFolder;
    auto pending = std::make_shared<Pending<wv2::Environment>>();
    HRESULT hr = E_FAIL;
    {
        // The block drops this function's reference before the wait begins. From then on the
        // handler lives by the reference the runtime took, and goes away when the runtime lets go
        // of it.
        auto handler = completionHandler<wv2::EnvironmentCompletedHandler>(wv2::kIidEnvironmentCompleted, pending);
        hr = st.createEnvironment(userData.empty() ? nullptr : userData.c_str(), handler.get());
    }
    if (auto ok = awaitCompletion("WebView2 environment", hr, *pending); !ok) return ok;
    if (!pending->result) return fail("WebView2 environment: " + hresultText(E_POINTER));
    wv2::Environment* created = pending->result.get();
    // The state gets a reference of its own from the query; the one in `pending` is released along
    // with it.
    if (FAILED(hr = created->v->QueryInterface(created, wv2::kIidEnvironment,
                                               reinterpret_cast<void**>(st.environment.put()))) ||
        !st.environment) {
        return fail("WebView2 environment: " + hresultText(FAILED(hr) ? hr : E_NOINTERFACE));
    }
    return {};
}

// Step 4: the web view in the window, its background and settings.
Status createWebView(State& st, HWND hwnd) {
    auto pending = std::make_shared<Pending<wv2::Controller>>();
    HRESULT hr = E_FAIL;
    {
        auto handler = completionHandler<wv2::ControllerCompletedHandler>(wv2::kIidControllerCompleted, pending);
        hr = st.environment->v->CreateCoreWebView2Controller(st.environment.get(), hwnd, handler.get());
    }
    if (auto ok = awaitCompletion("WebView2 web view", hr, *pending); !ok) return ok;
    if (!pending->result) return fail("WebView2 web view: " + hresultText(E_POINTER));
    // Stored in the state before the remaining steps, so that close() can shut the web view down
    // if one of them fails.
    st.controller = std::move(pending->result);
    wv2::Controller* c = st.controller.get();
    if (FAILED(c->v->get_CoreWebView2(c, st.view.put())) || !st.view) return fail("WebView2 web view: none");
    wv2::WebView* view = st.view.get();

    const WindowOptions& o = st.options;
    Ref<wv2::Controller2> c2;
    // Optional: where the runtime offers no Controller2, creation simply goes on with the colour
    // from the environment variable.
    if (SUCCEEDED(c->v->QueryInterface(c, wv2::kIidController2, reinterpret_cast<void**>(c2.put()))) && c2) {
        c2->v->put_DefaultBackgroundColor(c2.get(), wv2::Color{255, o.red, o.green, o.blue});
    }
    Ref<wv2::Settings> settings;
    // These settings apply from the next navigation, and the first one happens in run(), so the
    // page starts with them. The bridge depends on the first two: without script or web messages
    // no call would arrive.
    if (SUCCEEDED(view->v->get_Settings(view, settings.put())) && settings) {
        wv2::Settings* s = settings.get();
        s->v->put_IsScriptEnabled(s, TRUE);
        s->v->put_IsWebMessageEnabled(s, TRUE);
        s->v->put_AreDevToolsEnabled(s, FALSE);
        s->v->put_AreDefaultContextMenusEnabled(s, FALSE);
        s->v->put_IsStatusBarEnabled(s, FALSE);
        s->v->put_AreHostObjectsAllowed(s, FALSE);
    }
    return {};
}

// Step 5: the bridge script, in place before the page is ever navigated to.
Status addBridgeScript(State& st) {
    wv2::WebView* view = st.view.get();
    // No object is delivered by this step. The type merely fills in the template; result stays
    // empty, and hr and done carry the outcome.
    auto pending = std::make_shared<Pending<wv2::WebView>>();
    HRESULT hr = E_FAIL;
    {
        auto handler = makeHandler<wv2::AddScriptCompletedHandler>(wv2::kIidAddScriptCompleted,
                                                                   [pending](HRESULT err, LPCWSTR) {
                                                                       pending->hr = err;
                                                                       pending->done = true;
                                                                       return S_OK;
                                                                   });
        // Registration is asynchronous. Waiting for it below ensures that the first document,
        // loaded from run(), already has the bridge.
        hr = view->v->AddScriptToExecuteOnDocumentCreated(
            view, widen(webViewBridgeScript(st.binding.operations)).c_str(), handler.get());
    }
    return awaitCompletion("WebView2 bridge script", hr, *pending);
}

// Step 6: the page served from inside the executable, navigation kept to it,
// no new windows, the page's calls, and recovery from a failed page process.
Status addPageHandlers(const std::shared_ptr<State>& st) {
    wv2::WebView* view = st->view.get();
    // The state holds the view and the view holds the handlers, so a strong pointer inside a
    // handler would close a cycle and keep them all alive.
    std::weak_ptr<State> weak = st;
    // One token serves all the registrations: none is removed singly, so each call may overwrite
    // it.
    EventRegistrationToken token{};
    auto page = makeHandler<wv2::WebResourceRequestedHandler>(
        wv2::kIidWebResourceRequestedHandler,
        [weak](wv2::WebView*, wv2::WebResourceRequestedArgs* args) { return serveAsset(weak, args); });
    auto navigation = makeHandler<wv2::NavigationStartingHandler>(
        wv2::kIidNavigationStartingHandler,
        [](wv2::WebView*, wv2::NavigationStartingArgs* args) { return refuseOtherPages(args); });
    auto newWindow = makeHandler<wv2::NewWindowRequestedHandler>(
        wv2::kIidNewWindowRequestedHandler, [](wv2::WebView*, wv2::NewWindowRequestedArgs* args) {
            if (args) args->v->put_Handled(args, TRUE);  // and no window opens
            return S_OK;
        });
    auto message = makeHandler<wv2::WebMessageReceivedHandler>(
        wv2::kIidWebMessageReceivedHandler,
        [weak](wv2::WebView*, wv2::WebMessageReceivedArgs* args) { return receiveCall(weak, args); });
    auto failed = makeHandler<wv2::ProcessFailedHandler>(
        wv2::kIidProcessFailedHandler, [weak](wv2::WebView*, wv2::ProcessFailedArgs* args) {
            // A page process that went away is replaced by loading the page again.
            wv2::ProcessFailedKind kind = wv2::kBrowserProcessExited;
            // Other kinds, such as an exited browser process, are left alone: reloading needs a
            // working view, and the view does not outlive that process.
            if (args && SUCCEEDED(args->v->get_ProcessFailedKind(args, &kind)) && kind == wv2::kRenderProcessExited) {
                if (auto st = weak.lock()) st->navigateToPage();
            }
            return S_OK;
        });
    const std::wstring filter = widen(kPageFilter);
    HRESULT hr = S_OK;
    // WebResourceRequested is raised just for addresses that match a filter, so the filter is
    // added too. One navigation handler serves the main frame and the frames. The chain stops at
    // the first failure, whose code stays in hr.
    if (FAILED(hr = view->v->AddWebResourceRequestedFilter(view, filter.c_str(), wv2::kResourceContextAll)) ||
        FAILED(hr = view->v->add_WebResourceRequested(view, page.get(), &token)) ||
        FAILED(hr = view->v->add_NavigationStarting(view, navigation.get(), &token)) ||
        FAILED(hr = view->v->add_FrameNavigationStarting(view, navigation.get(), &token)) ||
        FAILED(hr = view->v->add_NewWindowRequested(view, newWindow.get(), &token)) ||
        FAILED(hr = view->v->add_WebMessageReceived(view, message.get(), &token)) ||
        FAILED(hr = view->v->add_ProcessFailed(view, failed.get(), &token))) {
        return fail("WebView2 web view: " + hresultText(hr));
    }
    return {};
}

}  // namespace

Status WebView2Shell::open() {
    auto st = state_;
    // Decided in one atomic step and not taken back: after a failed open() the same shell object
    // cannot be tried again.
    if (st->opened.exchange(true)) return fail("the window shell opens only once");
    // Makes the calling thread the UI thread. WebView2 needs a single-threaded apartment with a
    // message loop, and run() must be called on this same thread, because GetMessageW reads the
    // calling thread's queue.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) return fail("COM: " + hresultText(hr));
    if (auto ok = chooseRuntime(*st); !ok) return ok;

    HWND hwnd = createWindow(*st);
    if (!hwnd) return fail("create window: " + os::windows::errorText(GetLastError()));
    // Stored before the steps that follow, so that close() can destroy the window if one fails.
    // From here on post() accepts tasks.
    st->window.store(hwnd);
    // Each step uses what the one before it left in the state, and is skipped once one has failed.
    Status made = startEnvironment(*st);
    if (made) made = createWebView(*st, hwnd);
    if (made) made = addBridgeScript(*st);
    if (made) made = addPageHandlers(st);
    if (!made) {
        st->close();  // nothing left behind
        return made;
    }
    st->fitWebView();
    st->ready = true;
    return {};
}

const std::string& WebView2Shell::startedWith() const { return state_->startedWith; }

bool WebView2Shell::runtimeMissing() const { return state_->runtimeMissing; }

void WebView2Shell::run() {
    auto st = state_;
    HWND hwnd = st->window.load();
    if (!st->ready || !hwnd) return;
    // Cleared at once, so a second call to run() returns at the check above.
    st->ready = false;
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);

    // The start-up hook finishes before the page exists, so the page never
    // calls into an application that has not started.
    std::thread([st] {
        // Runs away from the UI thread, so the window goes on handling messages meanwhile.
        // Navigation goes through post because the view belongs to the UI thread; the captured
        // pointer keeps the state alive for the detached thread.
        if (st->hooks.startup) st->hooks.startup(*st->shell);
        st->post([st] { st->navigateToPage(); });
    }).detach();

    MSG m;
    // Comparing with > 0 also ends the loop on -1, the error result of GetMessageW. The normal end
    // is the WM_QUIT from quit(), since closing the window just hides it.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }

    // The hook runs on the UI thread after the loop has ended, while the window and the web view
    // still exist.
    if (st->hooks.shutdown) st->hooks.shutdown(*this);
    st->close();
}

void WebView2Shell::emitEvent(std::string_view name, std::string payloadJson) {
    // The message is encoded on the caller's thread, so `name` need not live until the task runs.
    state_->post([st = state_, message = encodeBridgeEvent(name, payloadJson)] { st->postMessageText(message); });
}

void WebView2Shell::showWindow() {
    state_->post([st = state_] {
        HWND w = st->window.load();
        if (!w) return;
        // SW_SHOW would leave a minimised window minimised, so that case needs SW_RESTORE.
        ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(w);
    });
}

void WebView2Shell::quit() {
    // PostQuitMessage acts on the queue of the calling thread, so it has to run on the UI thread.
    // A quit that arrives during open() ends the wait in pumpUntil.
    state_->post([] { PostQuitMessage(0); });
}

namespace {

// Runs a common item dialog on a thread of its own (a single-threaded COM
// apartment), owned by `owner`, and waits for it: the chosen path, empty text
// when cancelled.
Result<std::string> commonItemDialog(HWND owner, bool pickFolder, std::string suggestedName) {
    // Starts as a success with empty text, which is what a cancelled dialog leaves in place.
    Result<std::string> out = std::string();
    // Capturing by reference works because join keeps this frame alive until the thread ends. The
    // caller is blocked until the dialog closes.
    std::thread([&] {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        IFileDialog* dialog = nullptr;
        HRESULT hr = pickFolder ? CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog))
                                : CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IFileSaveDialog, reinterpret_cast<void**>(&dialog));
        if (FAILED(hr) || !dialog) {
            out = fail("the file dialog is not available (" + os::windows::errorText(static_cast<uint32_t>(hr)) + ")");
        } else {
            DWORD options = 0;
            dialog->GetOptions(&options);
            // Added to the options the dialog already has, so its defaults stay in force.
            options |= FOS_FORCEFILESYSTEM | (pickFolder ? FOS_PICKFOLDERS : FOS_OVERWRITEPROMPT);
            dialog->SetOptions(options);
            if (!pickFolder) dialog->SetFileName(widen(suggestedName).c_str());
            hr = dialog->Show(owner);
            if (SUCCEEDED(hr)) {
                IShellItem* item = nullptr;
                PWSTR path = nullptr;
                if (SUCCEEDED(dialog->GetResult(&item)) && item &&
                    SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
                    out = narrow(path);
                    CoTaskMemFree(path);
                } else {
                    out = fail("the chosen item is not a file-system path");
                }
                if (item) item->Release();
            } else if (hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
                out = fail("the file dialog failed (" + os::windows::errorText(static_cast<uint32_t>(hr)) + ")");
            }
            dialog->Release();
        }
        // Balances a successful CoInitializeEx and nothing else. The dialog has been released by
        // now, as it must be before its apartment ends.
        if (SUCCEEDED(init)) CoUninitialize();
    }).join();
    return out;
}

}  // namespace

Result<std::string> WebView2Shell::chooseSavePath(std::string_view suggestedName) {
    return commonItemDialog(state_->window.load(), false, std::string(suggestedName));
}

Result<std::string> WebView2Shell::chooseFolder() { return commonItemDialog(state_->window.load(), true, ""); }

}  // namespace quillfen::platform::windows
