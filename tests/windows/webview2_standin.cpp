// EmbeddedBrowserWebView.dll for tests: a stand-in for the WebView2 runtime's
// client DLL, the one part of the window that cannot run here (no WebView2
// runtime runs under Wine). Registered in a Wine prefix as the installed
// runtime is (scripts/wine-prefix.sh webview2-standin), it is found and
// started by the program's own runtime search, and plays a browser far
// enough to drive the whole window shell:
//
// - it exports CreateWebViewEnvironmentWithOptionsInternal and implements the
//   environment, controller (and controller2), web view, settings, the
//   event arguments, the resource request and the response;
// - every call the program makes is written down with its arguments, one
//   JSON object a line, in calls.txt;
// - when the program navigates, it asks NavigationStarting, then
//   WebResourceRequested for the document and for the first script the
//   document names, and writes down each answer (status, headers, body);
// - a test steers it over a loopback TCP connection, one command a line
//   (fields separated by tabs), each answered with one line once done on the
//   web view's thread:
//     message <source> <text>   WebMessageReceived from <source> -> "ok"
//     navigate <uri>            NavigationStarting          -> "cancel=0|1"
//     newwindow <uri>           NewWindowRequested          -> "handled=0|1"
//     request <uri>             WebResourceRequested (GET)  -> the answer as JSON, or "none"
//     fail <kind>               ProcessFailed               -> "ok"
//     close                     the window's close button (SC_CLOSE) -> "ok"
//     visible                   whether the window shows    -> "1|0"
//
// Its folder for calls.txt and control-port.txt (the control port, written
// once it listens) is %QUILLFEN_STANDIN_DIR%, else the DLL's own folder.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/webview2_abi.hpp"

using namespace quillfen::platform::windows;

namespace {

// --- text --------------------------------------------------------------------

std::string narrow(const wchar_t* w) {
    // Null and empty input both give an empty string, so optional arguments can be passed straight
    // in.
    if (!w || !*w) return {};
    // A length of -1 makes the count include the terminating null, which is why the string gets n
    // - 1 bytes: L"ab" gives n = 3 and a string of size 2. A failed conversion gives n = 0 and so
    // an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// Unlike narrow, this passes the length explicitly, so no terminator is counted and w gets exactly
// n characters. Empty input must return early because MultiByteToWideChar treats a length of zero
// as an error.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Strings handed out through COM are freed by the receiver with CoTaskMemFree, so they have to
// come from CoTaskMemAlloc. The extra element holds the terminator: "ab" takes 3 * 2 = 6 bytes.
// Null is returned when the allocation fails.
LPWSTR coString(const std::string& s) {
    const std::wstring w = widen(s);
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
    if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    return p;
}

// Makes a JSON string literal, quotes included. The loop reads unsigned bytes so that UTF-8 bytes
// from 0x80 up do not turn negative and fall into the control character branch; they are copied
// unchanged.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// One record: {"call": name, key: value, ...}; values are JSON texts.
struct Record {
    // Holds the object without its closing brace, so fields can still be appended; done() adds the
    // brace to a copy.
    std::string text;
    explicit Record(const std::string& call) : text("{\"call\":" + quote(call)) {}
    Record& str(const char* key, const std::string& v) { return raw(key, quote(v)); }
    Record& num(const char* key, long long v) { return raw(key, std::to_string(v)); }
    // The text in json is inserted as it is, so the caller must pass valid JSON. The leading comma
    // is right even for the first field, because the constructor has already written "call".
    // Record("a").num("n", 1).done() gives {"call":"a","n":1}.
    Record& raw(const char* key, const std::string& json) {
        text += ",";
        text += quote(key);
        text += ":";
        text += json;
        return *this;
    }
    std::string done() const { return text + "}"; }
};

// --- where records and the control port go ----------------------------------

std::wstring folder() {
    wchar_t buf[MAX_PATH];
    // The result is 0 when the variable is unset or empty, the length without terminator when it
    // fits, and the needed size when it does not. Only values between 1 and MAX_PATH - 1 therefore
    // mean that buf holds a usable path.
    DWORD n = GetEnvironmentVariableW(L"QUILLFEN_STANDIN_DIR", buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) return buf;
    HMODULE self = nullptr;
    // The address of a function in this DLL identifies the DLL itself, whereas
    // GetModuleHandleW(nullptr) would give the program's executable. The reference count is left
    // unchanged, so there is no handle to give back.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&folder), &self);
    n = GetModuleFileNameW(self, buf, MAX_PATH);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// Held while a line is appended, so records made on different threads are written one after the
// other.
std::mutex recordMutex;

// The file is opened and closed for each record, so a line is in place when this returns and a
// test can read calls.txt while the program is still running. The line is built before the lock is
// taken.
void record(const Record& r) {
    const std::string line = r.done() + "\n";
    std::lock_guard lock(recordMutex);
    const std::wstring path = folder() + L"\\calls.txt";
    // FILE_APPEND_DATA without general write access puts each write at the end of the file.
    // OPEN_ALWAYS creates the file for the first record and keeps what earlier ones wrote, and the
    // share flags let a reader hold it open.
    HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A record that cannot be written is dropped, so logging trouble does not change what the
    // program's COM call returns.
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

// --- the web view's thread ----------------------------------------------------
// A message-only window on the thread that created the environment (the
// program's UI thread): callbacks and events run there, as with the runtime.

constexpr UINT kRunTask = WM_APP + 7;
// Null until the first call of the exported function creates it; post() discards tasks while it is
// null.
HWND taskWindow = nullptr;

LRESULT CALLBACK taskProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kRunTask) {
        // Takes back the ownership that post() gave away through the message, so the function is
        // freed once it has run.
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lp));
        (*task)();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Queues the task and returns at once, even when called on the web view's thread itself. Tasks run
// in the order they were posted, and only while that thread pumps messages.
void post(std::function<void()> task) {
    // A message can carry only a pointer, so the function goes on the heap. taskProc frees it
    // after running it; if it could not be posted, it is freed here without having run.
    auto* heap = new std::function<void()>(std::move(task));
    if (!taskWindow || !PostMessageW(taskWindow, kRunTask, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
}

// Runs `task` on the web view's thread and waits for its answer.
std::string onViewThread(std::function<std::string()> task) {
    // Shared by the waiter and the task, because the waiter may give up first: a task that runs
    // after the timeout still writes its answer into live memory.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::string answer;
    };
    auto w = std::make_shared<Wait>();
    post([w, task = std::move(task)] {
        // The task runs before the lock is taken, so the waiter can reacquire the mutex and time
        // out while a slow task is still busy.
        std::string a = task();
        std::lock_guard lock(w->m);
        w->answer = std::move(a);
        w->done = true;
        w->cv.notify_all();
    });
    std::unique_lock lock(w->m);
    // The predicate covers both a task that finished before the wait began and spurious wakeups.
    // If the task was never queued, this also ends in "timeout" after 30 seconds. Calling
    // onViewThread on the web view's thread would block the very thread that has to run the task.
    if (!w->cv.wait_for(lock, std::chrono::seconds(30), [&] { return w->done; })) return "timeout";
    return w->answer;
}

// --- COM objects ---------------------------------------------------------------

HRESULT STDMETHODCALLTYPE notImplemented(void*) { return E_NOTIMPL; }

// A table whose every entry is notImplemented, for the typed entries to be set on.
template <typename Vtbl>
Vtbl emptyTable() {
    Vtbl t;
    void* fn = reinterpret_cast<void*>(&notImplemented);
    // Treats the table as a plain array of pointer-sized slots, so Vtbl may contain nothing but
    // function pointers.
    for (size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
        std::memcpy(reinterpret_cast<char*>(&t) + i * sizeof(void*), &fn, sizeof fn);
    return t;
}

// An object of interface `Iface` that answers QueryInterface for IUnknown
// and the ids in `ids`.
template <typename Self, typename Iface>
struct Object : Iface {
    using Vtbl = std::remove_cvref_t<decltype(*Iface::v)>;

    // Starts at 1, the reference of whoever wrote new; that creator must release it or hand it
    // over.
    std::atomic<ULONG> refs{1};
    std::vector<const IID*> ids;

    // `known`: the interface ids answered besides IUnknown.
    explicit Object(std::initializer_list<const IID*> known) : Iface{table()}, ids(known) {}

    // The table, built once: every entry notImplemented, IUnknown's three,
    // then the methods Self implements (Self::fill).
    static const Vtbl* table() {
        // A function-local static is built once, even with several threads, and its address is the
        // same for all objects of one Self. ResourceArgs::putResponse relies on that address to
        // recognise a Response.
        static const Vtbl t = [] {
            Vtbl t = emptyTable<Vtbl>();
            t.QueryInterface = &queryInterface;
            t.AddRef = &addRef;
            t.Release = &release;
            // Runs last so that Self's methods replace the defaults. A method that fill does not
            // set keeps answering E_NOTIMPL.
            Self::fill(t);
            return t;
        }();
        return &t;
    }

    static Self* self(Iface* p) { return static_cast<Self*>(p); }
    static HRESULT STDMETHODCALLTYPE queryInterface(Iface* p, REFIID riid, void** out) {
        if (!out) return E_POINTER;
        bool known = IsEqualIID(riid, wv2::kIidUnknown);
        // All known ids receive the same pointer, so each id listed must belong to Iface or to an
        // interface whose table is a prefix of Iface's.
        for (const IID* id : self(p)->ids) known = known || IsEqualIID(riid, *id);
        if (!known) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // The pointer handed out carries its own reference, which the caller has to release.
        addRef(p);
        *out = p;
        return S_OK;
    }
    static ULONG STDMETHODCALLTYPE addRef(Iface* p) { return ++self(p)->refs; }
    static ULONG STDMETHODCALLTYPE release(Iface* p) {
        // The new count is kept in a local because the object may no longer exist when the count
        // is returned.
        const ULONG n = --self(p)->refs;
        // Deletes through Self's type, so the strings and the destructor of the derived object are
        // handled without a virtual destructor.
        if (n == 0) delete self(p);
        return n;
    }
};

// Null is accepted here and in releaseIface, so callers need no test of their own.
template <typename T>
void addRefIface(T* p) {
    if (p) p->v->AddRef(p);
}
template <typename T>
void releaseIface(T* p) {
    if (p) p->v->Release(p);
}

// The response the program made with CreateWebResourceResponse.
struct Response : Object<Response, wv2::WebResourceResponse> {
    int status = 0;
    std::string reason, headers, body;
    // Nothing is filled in, so apart from IUnknown's methods each call on a response gives
    // E_NOTIMPL. WebView::resourceRequested reads the fields directly instead.
    static void fill(Vtbl&) {}
    Response() : Object({&wv2::kIidWebResourceResponse}) {}
};

struct Request : Object<Request, wv2::WebResourceRequest> {
    std::string uri, method;
    static HRESULT STDMETHODCALLTYPE getUri(wv2::WebResourceRequest* p, LPWSTR* out) {
        // The call is written down before its arguments are checked, so a rejected call shows up
        // in calls.txt too. The other getters follow the same order.
        record(Record("WebResourceRequest.get_Uri"));
        if (!out) return E_POINTER;
        *out = coString(self(p)->uri);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE getMethod(wv2::WebResourceRequest* p, LPWSTR* out) {
        record(Record("WebResourceRequest.get_Method"));
        if (!out) return E_POINTER;
        *out = coString(self(p)->method);
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.get_Uri = &getUri;
        t.get_Method = &getMethod;
    }
    Request(std::string u, std::string m)
        : Object({&wv2::kIidWebResourceRequest}), uri(std::move(u)), method(std::move(m)) {}
};

// The address of this table serves as the type mark of a Response: an object whose table pointer
// differs was not created by that class.
const wv2::WebResourceResponseVtbl* responseTable() { return Response::table(); }

// One WebResourceRequested event. It owns a reference to the request and, once a handler has
// answered, one to the response; both end with the object.
struct ResourceArgs : Object<ResourceArgs, wv2::WebResourceRequestedArgs> {
    Request* request;
    // Stays null when no handler answers, which resourceRequested reports as "none".
    Response* response = nullptr;
    static HRESULT STDMETHODCALLTYPE getRequest(wv2::WebResourceRequestedArgs* p, wv2::WebResourceRequest** out) {
        record(Record("WebResourceRequestedEventArgs.get_Request"));
        if (!out) return E_POINTER;
        // The caller gets a reference of its own, so the request may outlive these arguments.
        addRefIface<wv2::WebResourceRequest>(self(p)->request);
        *out = self(p)->request;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE putResponse(wv2::WebResourceRequestedArgs* p, wv2::WebResourceResponse* r) {
        record(Record("WebResourceRequestedEventArgs.put_Response"));
        // Only responses made by this runtime's environment are accepted.
        if (!r || r->v != responseTable()) return E_INVALIDARG;
        // The new response is referenced before the old one is released, so putting the same
        // response twice cannot delete it in between. With several calls the last response counts.
        addRefIface(r);
        if (self(p)->response) releaseIface<wv2::WebResourceResponse>(self(p)->response);
        // The downcast is valid only because the table check above has shown that r is a Response.
        self(p)->response = static_cast<Response*>(r);
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.get_Request = &getRequest;
        t.put_Response = &putResponse;
    }
    // Takes over the reference the request was created with, without adding one; the destructor
    // gives it back.
    explicit ResourceArgs(Request* r) : Object({&wv2::kIidWebResourceRequestedArgs}), request(r) {}
    ~ResourceArgs() {
        releaseIface<wv2::WebResourceRequest>(request);
        if (response) releaseIface<wv2::WebResourceResponse>(response);
    }
};

struct NavigationArgs : Object<NavigationArgs, wv2::NavigationStartingArgs> {
    std::string uri;
    // Handlers share one args object, so the value put last decides. navigationStarting reads it
    // once all of them have run.
    BOOL cancel = FALSE;
    static HRESULT STDMETHODCALLTYPE getUri(wv2::NavigationStartingArgs* p, LPWSTR* out) {
        record(Record("NavigationStartingEventArgs.get_Uri"));
        if (!out) return E_POINTER;
        *out = coString(self(p)->uri);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE putCancel(wv2::NavigationStartingArgs* p, BOOL cancel) {
        record(Record("NavigationStartingEventArgs.put_Cancel").num("cancel", cancel));
        self(p)->cancel = cancel;
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.get_Uri = &getUri;
        t.put_Cancel = &putCancel;
    }
    explicit NavigationArgs(std::string u) : Object({&wv2::kIidNavigationStartingArgs}), uri(std::move(u)) {}
};

struct MessageArgs : Object<MessageArgs, wv2::WebMessageReceivedArgs> {
    std::string source, text;
    static HRESULT STDMETHODCALLTYPE getSource(wv2::WebMessageReceivedArgs* p, LPWSTR* out) {
        record(Record("WebMessageReceivedEventArgs.get_Source"));
        if (!out) return E_POINTER;
        *out = coString(self(p)->source);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE tryGetString(wv2::WebMessageReceivedArgs* p, LPWSTR* out) {
        record(Record("WebMessageReceivedEventArgs.TryGetWebMessageAsString"));
        if (!out) return E_POINTER;
        *out = coString(self(p)->text);
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.get_Source = &getSource;
        t.TryGetWebMessageAsString = &tryGetString;
    }
    MessageArgs(std::string s, std::string t)
        : Object({&wv2::kIidWebMessageReceivedArgs}), source(std::move(s)), text(std::move(t)) {}
};

struct NewWindowArgs : Object<NewWindowArgs, wv2::NewWindowRequestedArgs> {
    BOOL handled = FALSE;
    static HRESULT STDMETHODCALLTYPE putHandled(wv2::NewWindowRequestedArgs* p, BOOL handled) {
        record(Record("NewWindowRequestedEventArgs.put_Handled").num("handled", handled));
        self(p)->handled = handled;
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.put_Handled = &putHandled;
    }
    NewWindowArgs() : Object({&wv2::kIidNewWindowRequestedArgs}) {}
};

struct FailedArgs : Object<FailedArgs, wv2::ProcessFailedArgs> {
    // Cast from the plain number in the test's command, so values without a named enumerator reach
    // the program as well.
    wv2::ProcessFailedKind kind;
    static HRESULT STDMETHODCALLTYPE getKind(wv2::ProcessFailedArgs* p, wv2::ProcessFailedKind* out) {
        record(Record("ProcessFailedEventArgs.get_ProcessFailedKind"));
        if (!out) return E_POINTER;
        *out = self(p)->kind;
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.get_ProcessFailedKind = &getKind;
    }
    explicit FailedArgs(int k)
        : Object({&wv2::kIidProcessFailedArgs}), kind(static_cast<wv2::ProcessFailedKind>(k)) {}
};

struct Settings : Object<Settings, wv2::Settings> {
// Each setting becomes a method that records its value under its own name, such as
// "Settings.put_IsScriptEnabled", and succeeds. The value is not stored and changes nothing in how
// the web view behaves.
#define QF_SETTING(name)                                                                 \
    static HRESULT STDMETHODCALLTYPE name(wv2::Settings*, BOOL value) {                  \
        record(Record("Settings." #name).num("value", value));                         \
        return S_OK;                                                                     \
    }
    QF_SETTING(put_IsScriptEnabled)
    QF_SETTING(put_IsWebMessageEnabled)
    QF_SETTING(put_AreDefaultScriptDialogsEnabled)
    QF_SETTING(put_IsStatusBarEnabled)
    QF_SETTING(put_AreDevToolsEnabled)
    QF_SETTING(put_AreDefaultContextMenusEnabled)
    QF_SETTING(put_AreHostObjectsAllowed)
#undef QF_SETTING
    static void fill(Vtbl& t) {
        t.put_IsScriptEnabled = &put_IsScriptEnabled;
        t.put_IsWebMessageEnabled = &put_IsWebMessageEnabled;
        t.put_AreDefaultScriptDialogsEnabled = &put_AreDefaultScriptDialogsEnabled;
        t.put_IsStatusBarEnabled = &put_IsStatusBarEnabled;
        t.put_AreDevToolsEnabled = &put_AreDevToolsEnabled;
        t.put_AreDefaultContextMenusEnabled = &put_AreDefaultContextMenusEnabled;
        t.put_AreHostObjectsAllowed = &put_AreHostObjectsAllowed;
    }
    Settings() : Object({&wv2::kIidSettings}) {}
};

// The web view: its handlers and filters, the page's loading, the events.
struct WebView : Object<WebView, wv2::WebView> {
    std::map<INT64, IUnknown*> handlers;  // by token; each AddRef'ed
    // A vector besides the map, because it keeps the order of registration in which raise has to
    // call the handlers. Each token here must have its entry in handlers.
    std::vector<std::pair<INT64, std::string>> kinds;  // token -> event name
    std::vector<std::string> filters;
    // Counts up and is not reset, so a token is not given out twice, and 0 is not used as one.
    INT64 nextToken = 1;

    template <typename H>
    std::vector<H*> handlersOf(const char* event) {
        // Returns a separate list, so a handler that registers another one while an event is
        // raised does not disturb the loop in raise. The pointers carry no extra reference.
        std::vector<H*> out;
        // The names are compared by content. The cast back to H is right only if the caller pairs
        // the event name with the handler type it was registered with.
        for (auto& [token, name] : kinds)
            if (name == event) out.push_back(reinterpret_cast<H*>(handlers[token]));
        return out;
    }

    // Runs every handler of `event` with `args`, in the order they were added.
    template <typename H, typename A>
    void raise(const char* event, A* args) {
        // The result of Invoke is ignored, so a failing handler does not keep the later ones from
        // running. The args stay owned by the caller, who reads the outcome from them afterwards.
        for (H* h : handlersOf<H>(event)) h->v->Invoke(h, this, args);
    }

    template <typename H>
    static HRESULT addHandler(wv2::WebView* p, const char* event, H* handler, EventRegistrationToken* token) {
        record(Record(std::string("WebView.add_") + event));
        if (!handler || !token) return E_POINTER;
        // The web view keeps this reference until Controller::close releases it.
        addRefIface(handler);
        const INT64 t = self(p)->nextToken++;
        // Every COM table starts with IUnknown's three methods, so handlers of different types can
        // share one map and be released without knowing what they were.
        self(p)->handlers[t] = reinterpret_cast<IUnknown*>(handler);
        self(p)->kinds.emplace_back(t, event);
        token->value = t;
        return S_OK;
    }
// The event name is used both for the record and as the key that raise looks up, so a string
// passed to raise has to match the macro argument exactly.
#define QF_EVENT(Event, Handler)                                                                        \
    static HRESULT STDMETHODCALLTYPE add_##Event(wv2::WebView* p, wv2::Handler* h, EventRegistrationToken* t) { \
        return addHandler(p, #Event, h, t);                                                             \
    }
    QF_EVENT(NavigationStarting, NavigationStartingHandler)
    QF_EVENT(FrameNavigationStarting, NavigationStartingHandler)
    QF_EVENT(ProcessFailed, ProcessFailedHandler)
    QF_EVENT(WebMessageReceived, WebMessageReceivedHandler)
    QF_EVENT(NewWindowRequested, NewWindowRequestedHandler)
    QF_EVENT(WebResourceRequested, WebResourceRequestedHandler)
#undef QF_EVENT

    static HRESULT STDMETHODCALLTYPE getSettings(wv2::WebView*, wv2::Settings** out) {
        // Each call makes a new object, and its initial reference goes to the caller.
        record(Record("WebView.get_Settings"));
        if (!out) return E_POINTER;
        *out = new Settings();
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE navigate(wv2::WebView* p, LPCWSTR uri) {
        // Converted to a string at once, since the load runs later and the caller's buffer need
        // only last for this call.
        const std::string u = narrow(uri);
        record(Record("WebView.Navigate").str("uri", u));
        WebView* w = self(p);
        // Keeps the web view alive until the queued load has run. The program gets S_OK first, and
        // the events follow from its message loop.
        addRefIface<wv2::WebView>(w);
        post([w, u] {
            w->load(u);
            releaseIface<wv2::WebView>(w);
        });
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE addScript(wv2::WebView*, LPCWSTR script, wv2::AddScriptCompletedHandler* handler) {
        // The script is only written down and not executed. The handler is called later from the
        // message loop, with the same id "1" for each script.
        record(Record("WebView.AddScriptToExecuteOnDocumentCreated").str("script", narrow(script)));
        if (!handler) return E_POINTER;
        addRefIface(handler);
        post([handler] {
            handler->v->Invoke(handler, S_OK, L"1");
            releaseIface(handler);
        });
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE reload(wv2::WebView*) {
        // Only recorded: no events follow a reload.
        record(Record("WebView.Reload"));
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE postJson(wv2::WebView*, LPCWSTR json) {
        record(Record("WebView.PostWebMessageAsJson").str("json", narrow(json)));
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE addFilter(wv2::WebView* p, LPCWSTR uri, wv2::ResourceContext context) {
        const std::string u = narrow(uri);
        // The context goes into the record but is not kept, so filtered matches by address alone.
        record(Record("WebView.AddWebResourceRequestedFilter").str("uri", u).num("context", context));
        self(p)->filters.push_back(u);
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.get_Settings = &getSettings;
        t.Navigate = &navigate;
        t.add_NavigationStarting = &add_NavigationStarting;
        t.add_FrameNavigationStarting = &add_FrameNavigationStarting;
        t.add_ProcessFailed = &add_ProcessFailed;
        t.AddScriptToExecuteOnDocumentCreated = &addScript;
        t.Reload = &reload;
        t.PostWebMessageAsJson = &postJson;
        t.add_WebMessageReceived = &add_WebMessageReceived;
        t.add_NewWindowRequested = &add_NewWindowRequested;
        t.add_WebResourceRequested = &add_WebResourceRequested;
        t.AddWebResourceRequestedFilter = &addFilter;
    }
    WebView() : Object({&wv2::kIidWebView}) {}

    bool filtered(const std::string& uri) const {
        for (const auto& f : filters) {
            if (!f.empty() && f.back() == '*' ? uri.compare(0, f.size() - 1, f, 0, f.size() - 1) == 0 : uri == f)
                return true;
        }
        return false;
    }

    // NavigationStarting (or FrameNavigationStarting) for `uri`: cancelled?
    bool navigationStarting(const std::string& uri, const char* event = "NavigationStarting") {
        auto* args = new NavigationArgs(uri);
        raise<wv2::NavigationStartingHandler>(event, args);
        // Read before the release, which may delete args.
        const bool cancel = args->cancel;
        releaseIface<wv2::NavigationStartingArgs>(args);
        return cancel;
    }

    // WebResourceRequested for `uri`; the answer as JSON, or "none".
    std::string resourceRequested(const std::string& uri, std::string* bodyOut = nullptr) {
        // An address that no filter covers raises no event, so "none" means either that no filter
        // matched or that no handler set a response.
        if (!filtered(uri)) return "none";
        // The new Request's reference passes to ResourceArgs, so releasing args at the end frees
        // both unless a handler still holds one.
        auto* args = new ResourceArgs(new Request(uri, "GET"));
        raise<wv2::WebResourceRequestedHandler>("WebResourceRequested", args);
        std::string answer = "none";
        // The answer is copied out while args is alive, because its destructor releases the
        // response.
        if (Response* r = args->response) {
            answer = Record("served")
                         .str("uri", uri)
                         .num("status", r->status)
                         .str("reason", r->reason)
                         .str("headers", r->headers)
                         .num("bytes", static_cast<long long>(r->body.size()))
                         .str("body", r->body.substr(0, 4096))
                         .done();
            // The caller gets the whole body, while the JSON holds at most its first 4096 bytes
            // next to the full size: a body of 10000 bytes is reported with bytes 10000 and 4096
            // bytes of text. Without a response *bodyOut is left untouched.
            if (bodyOut) *bodyOut = r->body;
        }
        releaseIface<wv2::WebResourceRequestedArgs>(args);
        return answer;
    }

    // What a browser does when told to navigate: ask, fetch the document,
    // then the first script it names.
    void load(const std::string& uri) {
        // A cancelled navigation leaves a "loaded" record and requests nothing.
        if (navigationStarting(uri)) {
            record(Record("loaded").str("uri", uri).num("cancelled", 1));
            return;
        }
        std::string body;
        const std::string document = resourceRequested(uri, &body);
        // raw needs valid JSON, and the bare word none is not, so a missing answer becomes null.
        record(Record("document").raw("answer", document == "none" ? "null" : document));
        // Takes the first src=" in the body, whatever tag it stands in. A document without one, or
        // one that was not served, ends the load here.
        const auto src = body.find("src=\"");
        if (src == std::string::npos) return;
        const auto end = body.find('"', src + 5);
        // The 5 is the length of src=" itself. In <script src="/a.js"> src is 8, the path starts
        // at 13 and the closing quote is at 18, so 18 - 8 - 5 = 5 characters are taken: /a.js.
        std::string path = body.substr(src + 5, end - src - 5);
        std::string asset = path;
        if (path.starts_with("/")) {
            const auto scheme = uri.find("://");
            const auto slash = uri.find('/', scheme == std::string::npos ? 0 : scheme + 3);
            asset = uri.substr(0, slash) + path;
        } else if (!path.contains("://")) {
            asset = uri.substr(0, uri.find_last_of('/') + 1) + path;
        }
        // The script has to pass the filters like the document did; a script from an address
        // outside them is recorded as null.
        const std::string script = resourceRequested(asset);
        record(Record("script").raw("answer", script == "none" ? "null" : script));
    }
};

struct Controller : Object<Controller, wv2::Controller2> {
    WebView* view = nullptr;
    HWND parent = nullptr;
    // Null again after close, so the methods that move or show it test it first.
    HWND child = nullptr;  // the web view's own window inside the parent

    static HRESULT STDMETHODCALLTYPE putIsVisible(wv2::Controller2* p, BOOL visible) {
        record(Record("Controller.put_IsVisible").num("visible", visible));
        // SW_SHOWNA shows the window without activating it, so the focus stays where the program
        // has put it.
        if (self(p)->child) ShowWindow(self(p)->child, visible ? SW_SHOWNA : SW_HIDE);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE putBounds(wv2::Controller2* p, RECT r) {
        // The parent's client area is taken at the moment of the call, so a test can tell from one
        // record whether the bounds fitted the window.
        RECT client{};
        GetClientRect(self(p)->parent, &client);
        record(Record("Controller.put_Bounds")
                   .raw("bounds", "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                                      std::to_string(r.right) + "," + std::to_string(r.bottom) + "]")
                   .raw("parentClient", "[" + std::to_string(client.left) + "," + std::to_string(client.top) + "," +
                                            std::to_string(client.right) + "," + std::to_string(client.bottom) +
                                            "]"));
        // SetWindowPos wants a size, not the far corner: bounds 10,20,110,220 become a window of
        // 100 by 200 at 10,20.
        if (self(p)->child)
            SetWindowPos(self(p)->child, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE moveFocus(wv2::Controller2*, wv2::MoveFocusReason reason) {
        record(Record("Controller.MoveFocus").num("reason", reason));
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE notifyMoved(wv2::Controller2*) {
        record(Record("Controller.NotifyParentWindowPositionChanged"));
        return S_OK;
    }
    // Ends the events: afterwards raise finds no handlers and commands have no effect on the
    // program's handlers. A second call finds empty lists and no child and only adds a record. The
    // controller and the view are not deleted here.
    static HRESULT STDMETHODCALLTYPE close(wv2::Controller2* p) {
        record(Record("Controller.Close"));
        Controller* c = self(p);
        if (c->view) {
            for (auto& [token, h] : c->view->handlers) h->Release();
            c->view->handlers.clear();
            // Has to be emptied together with handlers, because handlersOf looks up each token
            // listed here and would get a null pointer for a missing one.
            c->view->kinds.clear();
        }
        // The member is cleared before DestroyWindow runs, so anything called during the
        // destruction already sees that there is no child window.
        if (c->child) DestroyWindow(std::exchange(c->child, nullptr));
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE getWebView(wv2::Controller2* p, wv2::WebView** out) {
        record(Record("Controller.get_CoreWebView2"));
        if (!out) return E_POINTER;
        addRefIface<wv2::WebView>(self(p)->view);
        *out = self(p)->view;
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE putBackground(wv2::Controller2*, wv2::Color c) {
        record(Record("Controller2.put_DefaultBackgroundColor")
                   .raw("argb", "[" + std::to_string(c.A) + "," + std::to_string(c.R) + "," + std::to_string(c.G) +
                                    "," + std::to_string(c.B) + "]"));
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.put_IsVisible = &putIsVisible;
        t.put_Bounds = &putBounds;
        t.MoveFocus = &moveFocus;
        t.NotifyParentWindowPositionChanged = &notifyMoved;
        t.Close = &close;
        t.get_CoreWebView2 = &getWebView;
        t.put_DefaultBackgroundColor = &putBackground;
    }
    // Both ids lead to the same pointer, which works because the Controller2 table begins with the
    // entries of Controller.
    Controller() : Object({&wv2::kIidController, &wv2::kIidController2}) {}
};

Controller* theController = nullptr;  // the one controller, for the test's commands

struct Environment : Object<Environment, wv2::Environment> {
    static HRESULT STDMETHODCALLTYPE createController(wv2::Environment*, HWND parent,
                                                      wv2::ControllerCompletedHandler* handler) {
        wchar_t title[256] = L"";
        GetWindowTextW(parent, title, 256);
        RECT client{};
        GetClientRect(parent, &client);
        // Recorded before the parent is checked, so a refused call is logged too, with an empty
        // title and a zero size if the window does not exist.
        record(Record("Environment.CreateCoreWebView2Controller")
                   .str("parentTitle", narrow(title))
                   .num("parentClientWidth", client.right)
                   .num("parentClientHeight", client.bottom));
        if (!handler || !IsWindow(parent)) return E_INVALIDARG;
        auto* c = new Controller();
        c->parent = parent;
        c->view = new WebView();
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillfenStandInWebView";
        // For a second controller this registration fails because the class exists, and the window
        // is then created from the existing class.
        RegisterClassW(&wc);
        // Starts with no area; it gets a size when the program calls put_Bounds.
        c->child = CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                                   wc.hInstance, nullptr);
        // Until this is set, every command is answered with "no web view". A later controller
        // takes the place of the earlier one.
        theController = c;
        addRefIface(handler);
        // The handler is called after this method has returned S_OK. Unlike the environment's, the
        // controller's creation reference is not released afterwards, so theController still
        // points to a live object when the program has released its own references.
        post([handler, c] {
            handler->v->Invoke(handler, S_OK, reinterpret_cast<wv2::Controller*>(static_cast<wv2::Controller2*>(c)));
            releaseIface(handler);
        });
        return S_OK;
    }
    static HRESULT STDMETHODCALLTYPE createResponse(wv2::Environment*, IStream* content, int status, LPCWSTR reason,
                                                    LPCWSTR headers, wv2::WebResourceResponse** out) {
        auto* r = new Response();
        r->status = status;
        r->reason = narrow(reason);
        r->headers = narrow(headers);
        // A response without content is allowed and gets an empty body.
        if (content) {
            LARGE_INTEGER zero{};
            // The program may have left the position at the end after writing the stream, and
            // reading from there would give nothing.
            content->Seek(zero, STREAM_SEEK_SET, nullptr);
            // The content is copied in pieces of up to 4096 bytes right away, so the stream is not
            // needed after the call. Reading stops at the first failure or empty read.
            char buf[4096];
            ULONG got = 0;
            while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) r->body.append(buf, got);
        }
        record(Record("Environment.CreateWebResourceResponse")
                   .num("status", status)
                   .str("reason", r->reason)
                   .str("headers", r->headers)
                   .num("bytes", static_cast<long long>(r->body.size())));
        if (!out) {
            // With nowhere to put the result, the creation reference is dropped here, which
            // deletes the response.
            releaseIface<wv2::WebResourceResponse>(r);
            return E_POINTER;
        }
        *out = r;
        return S_OK;
    }
    static void fill(Vtbl& t) {
        t.CreateCoreWebView2Controller = &createController;
        t.CreateWebResourceResponse = &createResponse;
    }
    Environment() : Object({&wv2::kIidEnvironment}) {}
};

// --- the test's control connection ----------------------------------------------

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        // "message", a tab, "src", a tab, "hi" gives three fields. An empty line gives one empty
        // field, so the caller may read the first field without a test.
        const auto tab = line.find('\t', start);
        // When no tab is left, tab is npos and the length is larger than what remains; substr then
        // stops at the end of the line.
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// Runs on the connection's thread. Whatever raises events or asks about the window goes through
// onViewThread, because the program expects its handlers to be called on its own UI thread.
std::string command(const std::string& line) {
    const auto f = split(line);
    const std::string& verb = f[0];
    Controller* c = theController;
    if (!c) return "no web view";
    WebView* w = c->view;
    // A verb with the wrong number of fields falls through to "unknown command". Since fields are
    // split at tabs, a message text that contains a tab is refused in this way.
    if (verb == "message" && f.size() == 3) {
        return onViewThread([w, source = f[1], text = f[2]] {
            auto* args = new MessageArgs(source, text);
            w->raise<wv2::WebMessageReceivedHandler>("WebMessageReceived", args);
            releaseIface<wv2::WebMessageReceivedArgs>(args);
            return std::string("ok");
        });
    }
    // Only asks the handlers and loads nothing, whatever they answer. "frame" does the same for
    // navigation inside a frame.
    if ((verb == "navigate" || verb == "frame") && f.size() == 2) {
        return onViewThread([w, uri = f[1], frame = verb == "frame"] {
            return std::string("cancel=") +
                   (w->navigationStarting(uri, frame ? "FrameNavigationStarting" : "NavigationStarting") ? "1" : "0");
        });
    }
    if (verb == "newwindow" && f.size() == 2) {
        return onViewThread([w] {
            auto* args = new NewWindowArgs();
            w->raise<wv2::NewWindowRequestedHandler>("NewWindowRequested", args);
            const BOOL handled = args->handled;
            releaseIface<wv2::NewWindowRequestedArgs>(args);
            return std::string("handled=") + (handled ? "1" : "0");
        });
    }
    if (verb == "request" && f.size() == 2) {
        return onViewThread([w, uri = f[1]] { return w->resourceRequested(uri); });
    }
    if (verb == "fail" && f.size() == 2) {
        // Text that is not a number is read by atoi as kind 0.
        return onViewThread([w, kind = std::atoi(f[1].c_str())] {
            auto* args = new FailedArgs(kind);
            w->raise<wv2::ProcessFailedHandler>("ProcessFailed", args);
            releaseIface<wv2::ProcessFailedArgs>(args);
            return std::string("ok");
        });
    }
    if (verb == "close") {
        return onViewThread([c] {
            // The parent may be a child window, so the command goes to its top-level window, as a
            // click on the close button would. It is posted rather than sent, so the task ends and
            // can answer before the close is handled; "ok" therefore means queued, not closed.
            PostMessageW(GetAncestor(c->parent, GA_ROOT), WM_SYSCOMMAND, SC_CLOSE, 0);
            return std::string("ok");
        });
    }
    if (verb == "visible") {
        // IsWindowVisible also takes the parent's own ancestors into account, so a hidden
        // top-level window gives "0".
        return onViewThread([c] { return std::string(IsWindowVisible(c->parent) ? "1" : "0"); });
    }
    return "unknown command";
}

// Gives each connection a thread of its own, so one that is waiting for an answer does not hold up
// others. The loop ends when accept fails.
void serveControl(SOCKET listener) {
    for (;;) {
        SOCKET s = accept(listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        std::thread([s] {
            // TCP does not keep line boundaries, so text is collected until a line feed arrives:
            // "vis" followed by "ible" and a line feed is one command, and one chunk may also hold
            // several. Commands of one connection are answered in the order sent.
            std::string buffer;
            char chunk[4096];
            for (;;) {
                const int n = recv(s, chunk, sizeof chunk, 0);
                // Zero means the other side has closed and a negative value is an error; an
                // unfinished last line is dropped in both cases.
                if (n <= 0) break;
                buffer.append(chunk, static_cast<size_t>(n));
                for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                    std::string line = buffer.substr(0, nl);
                    buffer.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    const std::string answer = command(line) + "\n";
                    send(s, answer.data(), static_cast<int>(answer.size()), 0);
                }
            }
            closesocket(s);
        }).detach();
    }
}

void startControl() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Binds to the loopback address only, so the port cannot be reached from other machines.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, so parallel runs do not collide; getsockname below
    // reads back which one it was.
    addr.sin_port = 0;
    int len = sizeof addr;
    // The order matters: each step needs the one before, and the first failure stops the chain.
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        record(Record("control").str("error", "cannot listen"));
        return;
    }
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const std::wstring dir = folder();
    // The port is written under another name and then renamed, so a test waiting for
    // control-port.txt does not find it empty or half written. As the socket is already listening,
    // a connection made right after the rename waits in the backlog until serveControl accepts it.
    const std::wstring temp = dir + L"\\control-port.tmp";
    HANDLE f = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(f, port.data(), static_cast<DWORD>(port.size()), &written, nullptr);
        CloseHandle(f);
        MoveFileExW(temp.c_str(), (dir + L"\\control-port.txt").c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    std::thread(serveControl, listener).detach();
}

// A getter that fails is recorded as "(failed)", which keeps it apart from an option that is null
// or empty. The text belongs to the caller after the call, hence the CoTaskMemFree.
std::string optionText(wv2::EnvironmentOptions* o,
                       HRESULT(STDMETHODCALLTYPE* get)(wv2::EnvironmentOptions*, LPWSTR*)) {
    LPWSTR text = nullptr;
    if (FAILED(get(o, &text))) return "(failed)";
    std::string s = narrow(text);
    CoTaskMemFree(text);
    return s;
}

}  // namespace

// Records the call, sets up the task window and the control connection the first time, and reports
// the new environment through the handler later. The calling thread must pump messages, or the
// handler is not called.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
    wv2::EnvironmentCompletedHandler* handler) {
    // Collected in steps and written as one line before the handler is checked, so a refused call
    // is recorded as well.
    Record r("CreateWebViewEnvironmentWithOptionsInternal");
    r.num("checkRunningInstance", checkRunningInstance).num("runtimeType", runtimeType);
    r.str("userDataFolder", narrow(userDataFolder));
    // The options are read as the runtime reads them.
    wv2::EnvironmentOptions* o = nullptr;
    // Missing options and options that do not offer this interface are both recorded as null.
    if (options && SUCCEEDED(options->QueryInterface(wv2::kIidEnvironmentOptions, reinterpret_cast<void**>(&o))) && o) {
        // The recorded value is the one the getter stores, or -1 when the getter fails, so a
        // failure cannot be taken for TRUE or FALSE.
        BOOL sso = TRUE;
        r.str("additionalBrowserArguments", optionText(o, o->v->get_AdditionalBrowserArguments))
            .str("language", optionText(o, o->v->get_Language))
            .str("targetCompatibleBrowserVersion", optionText(o, o->v->get_TargetCompatibleBrowserVersion))
            .num("allowSingleSignOn", SUCCEEDED(o->v->get_AllowSingleSignOnUsingOSPrimaryAccount(o, &sso)) ? sso : -1);
        // Gives back the reference that QueryInterface added.
        o->v->Release(o);
    } else {
        r.raw("options", "null");
    }
    wchar_t colour[32] = L"";
    GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", colour, 32);
    r.str("backgroundColourVariable", narrow(colour));
    record(r);
    if (!handler) return E_POINTER;

    // Done once per process: later environments share the window and its thread, even if they are
    // requested from another thread.
    if (!taskWindow) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = taskProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"QuillfenStandInTasks";
        RegisterClassW(&wc);
        // A window belongs to the thread that creates it, which is what makes posted tasks run on
        // the caller's thread.
        taskWindow = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                     nullptr);
        // Started after the window exists, so a command that arrives at once has somewhere to post
        // its task.
        startControl();
    }
    auto* environment = new Environment();
    // Keeps the handler alive until the queued task has called it, as the caller may release its
    // own reference as soon as this function returns.
    addRefIface(handler);
    post([handler, environment] {
        handler->v->Invoke(handler, S_OK, environment);
        // The program keeps its own reference; this one was the creation's.
        releaseIface<wv2::Environment>(environment);
        releaseIface(handler);
    });
    return S_OK;
}
