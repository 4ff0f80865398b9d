/*
 * Lets the program call WebView2's COM objects, and be called back through its own, using plain
 * structs of function pointers. A call is written `p->v->Method(p, ...)`, with the object passed
 * explicitly where C++ would pass `this`. Control usually runs from one of the
 * environment-creating function types to an EnvironmentCompletedHandler, from its Environment to a
 * ControllerCompletedHandler, and from that Controller through get_CoreWebView2 to the WebView,
 * where settings and event handlers are attached. Everything here is a declaration, a constant or
 * a compile-time check, so the header holds no mutable state.
 */
#pragma once
// The part of the WebView2 COM interface that the window shell uses, written
// out by hand (the SDK's headers are not part of this build), and the
// WebView2Loader.dll exports it looks up at run time.
//
// Every interface is declared the way COM lays it out in memory: an object
// whose first member points at a table of function pointers, the three
// IUnknown entries first, then the interface's own methods in their fixed
// order. Every entry of every table is declared, so no later entry can slide;
// the ones the shell never calls are plain `void*` placeholders named after
// their method. The static_asserts after each table pin the position of
// every method the shell calls and the table's total length, so a wrong
// declaration does not build.
//
// Rules kept by the callers (the COM contract):
// - strings returned through LPWSTR* are freed with CoTaskMemFree;
// - interface pointers returned through T** arrive AddRef'ed: Release once;
// - interface pointers received as Invoke arguments are borrowed: AddRef to
//   keep them.
#include <windows.h>
#include <eventtoken.h>
#include <objidl.h>

#include <cstddef>
#include <type_traits>

namespace quillfen::platform::windows::wv2 {

// A vtable slot counted from QueryInterface = 0.
template <typename Vtbl>
constexpr std::size_t slotCount() {
    // Works because each table entry, function pointer or placeholder, is one pointer wide. On
    // 64-bit Windows an eight-entry table takes 64 bytes, and 64 / 8 gives 8.
    return sizeof(Vtbl) / sizeof(void*);
}
// Turns a member's byte offset into its slot number: put_Bounds lies 48 bytes into the controller
// table on a 64-bit build, so its slot is 6. It is a macro because offsetof needs the member's
// name, which a function cannot take as an argument.
#define QF_WV2_SLOT(Vtbl, method) (offsetof(Vtbl, method) / sizeof(void*))

// The three IUnknown entries that open every table.
#define QF_WV2_IUNKNOWN(Self)                                                   \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**);          \
    ULONG(STDMETHODCALLTYPE* AddRef)(Self*);                                    \
    ULONG(STDMETHODCALLTYPE* Release)(Self*)

// Standard layout is asserted first because offsetof, on which the slot checks rest, is only
// guaranteed for such types. The last static_assert has no semicolon, so the line that uses the
// macro supplies it.
#define QF_WV2_CHECK_IUNKNOWN(Vtbl)                                                   \
    static_assert(std::is_standard_layout_v<Vtbl>);                                   \
    static_assert(QF_WV2_SLOT(Vtbl, QueryInterface) == 0 && QF_WV2_SLOT(Vtbl, AddRef) == 1 && \
                  QF_WV2_SLOT(Vtbl, Release) == 2)

// Crosses the interface by value in put_DefaultBackgroundColor, so member order is part of the
// contract. Opaque red is {255, 255, 0, 0}; a COLORREF keeps red in its lowest byte and cannot be
// copied over as it is.
struct Color {  // COREWEBVIEW2_COLOR: alpha first, not a COLORREF
    BYTE A, R, G, B;
};
// With A at offset 0, B at offset 3 and four bytes in total, there is no room for padding.
static_assert(sizeof(Color) == 4 && offsetof(Color, A) == 0 && offsetof(Color, B) == 3);
// The runtime writes the token through a pointer in the add_ methods, and RECT is passed by value
// to put_Bounds, so a different size would corrupt memory or arguments.
static_assert(sizeof(EventRegistrationToken) == 8 && sizeof(RECT) == 16);

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_MOVE_FOCUS_REASON and
// COREWEBVIEW2_PROCESS_FAILED_KIND: 32-bit enums.
enum ResourceContext : INT32 { kResourceContextAll = 0 };
enum MoveFocusReason : INT32 { kMoveFocusProgrammatic = 0 };
// The fixed 32-bit underlying type lets a variable hold any value the runtime writes, including
// kinds not named here. Code that switches on it needs a path for unknown values.
enum ProcessFailedKind : INT32 {
    // The WebView is closed along with its browser process, so recovery means creating a new
    // controller; Reload is not enough.
    kBrowserProcessExited = 0,
    // The browser process and the controller survive this one, so Reload can bring the page back.
    kRenderProcessExited = 1,
    kRenderProcessUnresponsive = 2,
};
// get_ProcessFailedKind writes through a pointer to the enum, and the other two are passed as
// arguments, so their width must match the runtime's 32 bits.
static_assert(sizeof(ResourceContext) == 4 && sizeof(MoveFocusReason) == 4 && sizeof(ProcessFailedKind) == 4);

// Interface ids (1.0 releases; the 0.9 pre-release ids differ and are not used).
inline constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// These ids are what QueryInterface is given. An id and its table belong together: a pointer
// obtained for one id must be used only with the table declared for that interface.
inline constexpr IID kIidEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// Unlike its neighbours, this interface is implemented by the program, so its id is one the
// program's own QueryInterface gets asked about.
inline constexpr IID kIidEnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
inline constexpr IID kIidController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr IID kIidWebView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr IID kIidSettings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr IID kIidNavigationStartingArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr IID kIidWebMessageReceivedArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr IID kIidWebResourceRequestedArgs = {
    0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
inline constexpr IID kIidWebResourceRequest = {
    0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
inline constexpr IID kIidWebResourceResponse = {
    0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
inline constexpr IID kIidNewWindowRequestedArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr IID kIidProcessFailedArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
// Ask a Controller for this id through QueryInterface before using Controller2. A runtime without
// the interface refuses, and merely casting the pointer could read slots 26 and 27 beyond the end
// of the older table.
inline constexpr IID kIidController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// From here on the ids name callback objects that the program implements, so they are compared
// inside the handlers' QueryInterface, along with kIidUnknown.
inline constexpr IID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID kIidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID kIidAddScriptCompleted = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr IID kIidNavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID kIidWebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr IID kIidWebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr IID kIidNewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr IID kIidProcessFailedHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

// The tables refer to one another through pointers, for example WebView's to its handlers and the
// handlers' Invoke back to WebView. Declaring the names first lets the tables stand in any order.
struct Environment;
struct Controller;
struct Controller2;
struct WebView;
struct Settings;
struct NavigationStartingArgs;
struct WebMessageReceivedArgs;
struct WebResourceRequestedArgs;
struct WebResourceRequest;
struct WebResourceResponse;
struct NewWindowRequestedArgs;
struct ProcessFailedArgs;
struct EnvironmentCompletedHandler;
struct ControllerCompletedHandler;
struct AddScriptCompletedHandler;
struct NavigationStartingHandler;
struct WebMessageReceivedHandler;
struct WebResourceRequestedHandler;
struct NewWindowRequestedHandler;
struct ProcessFailedHandler;

// --- ICoreWebView2Environment (B96D755E-0319-4E92-A296-23436F46A1FC) --------
struct EnvironmentVtbl {
    QF_WV2_IUNKNOWN(Environment);
    // Completes asynchronously: the returned HRESULT only tells whether the request was started,
    // and the controller or the later error arrives in the handler's Invoke. The HWND is the
    // window that will host the view.
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Environment*, HWND, ControllerCompletedHandler*);
    // `headers` is one string with the header lines separated by newlines. The finished response
    // goes to WebResourceRequestedArgs::put_Response, after which the caller still releases its
    // own reference.
    HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(Environment*, IStream* content, int statusCode,
                                                          LPCWSTR reasonPhrase, LPCWSTR headers,
                                                          WebResourceResponse** response);
    // To call a placeholder method, replace its `void*` by the proper function pointer in the same
    // place. Both are one pointer wide, so the later slots keep their positions; add a slot check
    // for it as well.
    void* get_BrowserVersionString;
    void* add_NewBrowserVersionAvailable;
    void* remove_NewBrowserVersionAvailable;
};
struct Environment {
    // The table is shared, read-only data of whoever implements the object; a caller reads through
    // `v` and does not replace it.
    const EnvironmentVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(EnvironmentVtbl);
static_assert(QF_WV2_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller) == 3);
static_assert(QF_WV2_SLOT(EnvironmentVtbl, CreateWebResourceResponse) == 4);
// Three IUnknown entries plus five of its own.
static_assert(slotCount<EnvironmentVtbl>() == 8);

// --- ICoreWebView2Controller (4D00C0D1-9434-4EB6-8078-8697A560334F) ---------
#define QF_WV2_CONTROLLER_SLOTS(Self)                                              \
    QF_WV2_IUNKNOWN(Self);                                                         \
    void* get_IsVisible;                                                           \
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Self*, BOOL);                        \
    void* get_Bounds;                                                              \
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(Self*, RECT);                           \
    void* get_ZoomFactor;                                                          \
    void* put_ZoomFactor;                                                          \
    void* add_ZoomFactorChanged;                                                   \
    void* remove_ZoomFactorChanged;                                                \
    void* SetBoundsAndZoomFactor;                                                  \
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(Self*, MoveFocusReason);                 \
    void* add_MoveFocusRequested;                                                  \
    void* remove_MoveFocusRequested;                                               \
    void* add_GotFocus;                                                            \
    void* remove_GotFocus;                                                         \
    void* add_LostFocus;                                                           \
    void* remove_LostFocus;                                                        \
    void* add_AcceleratorKeyPressed;                                               \
    void* remove_AcceleratorKeyPressed;                                            \
    void* get_ParentWindow;                                                        \
    void* put_ParentWindow;                                                        \
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Self*);          \
    HRESULT(STDMETHODCALLTYPE* Close)(Self*);                                      \
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Self*, WebView**)

// The entries come from a macro so that Controller2 can repeat the same list with its own type as
// the first parameter, and the two lists cannot drift apart.
struct ControllerVtbl {
    QF_WV2_CONTROLLER_SLOTS(Controller);
};
struct Controller {
    const ControllerVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(ControllerVtbl);
static_assert(QF_WV2_SLOT(ControllerVtbl, put_IsVisible) == 4);
// The RECT is in the parent window's client coordinates. The view does not follow its parent's
// size by itself, so the bounds have to be set again after a resize.
static_assert(QF_WV2_SLOT(ControllerVtbl, put_Bounds) == 6);
static_assert(QF_WV2_SLOT(ControllerVtbl, MoveFocus) == 12);
// MoveFocus is slot 12 and ten placeholders fill 13 to 22, which puts this at 23. The method is
// called when the parent window moves, since put_Bounds reports nothing about the parent's own
// position.
static_assert(QF_WV2_SLOT(ControllerVtbl, NotifyParentWindowPositionChanged) == 23);
// Close shuts the view down but does not give up references: Controller and WebView pointers still
// need their Release afterwards.
static_assert(QF_WV2_SLOT(ControllerVtbl, Close) == 24);
static_assert(QF_WV2_SLOT(ControllerVtbl, get_CoreWebView2) == 25);
static_assert(slotCount<ControllerVtbl>() == 26);

// --- ICoreWebView2Controller2 (C979903E-D4CA-4228-92EB-47EE3FA96EAB) --------
// Repeats the controller's 26 entries, then adds two.
struct Controller2Vtbl {
    QF_WV2_CONTROLLER_SLOTS(Controller2);
    void* get_DefaultBackgroundColor;
    // The color travels by value as four bytes. It shows where the page paints no background of
    // its own, such as before the first document has loaded.
    HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(Controller2*, Color);
};
struct Controller2 {
    const Controller2Vtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(Controller2Vtbl);
// Confirms that the repeated part ends where it does in ControllerVtbl, so the two added entries
// begin at slot 26.
static_assert(QF_WV2_SLOT(Controller2Vtbl, get_CoreWebView2) == 25);
static_assert(QF_WV2_SLOT(Controller2Vtbl, put_DefaultBackgroundColor) == 27);
static_assert(slotCount<Controller2Vtbl>() == 28);

// --- ICoreWebView2 (76ECEACB-0462-4D94-AC83-423A6793775E) --------------------
struct WebViewVtbl {
    QF_WV2_IUNKNOWN(WebView);
    // Settings are reached through this object and not on the WebView itself. Set them before the
    // first Navigate, because script and similar settings take effect with the next navigation.
    HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView*, Settings**);
    void* get_Source;
    HRESULT(STDMETHODCALLTYPE* Navigate)(WebView*, LPCWSTR uri);
    void* NavigateToString;
    // The pattern of the add_ methods: the runtime takes its own reference to the handler and
    // writes a token that identifies the subscription. The matching remove_ entries are
    // placeholders, so a handler added through this table stays attached and its target must stay
    // usable while events can arrive.
    HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(WebView*, NavigationStartingHandler*, EventRegistrationToken*);
    void* remove_NavigationStarting;
    void* add_ContentLoading;
    void* remove_ContentLoading;
    void* add_SourceChanged;
    void* remove_SourceChanged;
    void* add_HistoryChanged;
    void* remove_HistoryChanged;
    void* add_NavigationCompleted;
    void* remove_NavigationCompleted;
    // Takes the same handler type as add_NavigationStarting but reports navigations inside frames.
    // Top-level navigations do not come through here, so a rule meant for both needs both
    // registrations.
    HRESULT(STDMETHODCALLTYPE* add_FrameNavigationStarting)(WebView*, NavigationStartingHandler*,
                                                            EventRegistrationToken*);
    void* remove_FrameNavigationStarting;
    void* add_FrameNavigationCompleted;
    void* remove_FrameNavigationCompleted;
    void* add_ScriptDialogOpening;
    void* remove_ScriptDialogOpening;
    void* add_PermissionRequested;
    void* remove_PermissionRequested;
    HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(WebView*, ProcessFailedHandler*, EventRegistrationToken*);
    void* remove_ProcessFailed;
    // The script runs in documents created after it is registered, before their own scripts, and
    // leaves an already loaded page unchanged. Registration is asynchronous; wait for the
    // completion handler before Navigate if the first page depends on it.
    HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(WebView*, LPCWSTR javaScript,
                                                                    AddScriptCompletedHandler*);
    void* RemoveScriptToExecuteOnDocumentCreated;
    void* ExecuteScript;
    void* CapturePreview;
    HRESULT(STDMETHODCALLTYPE* Reload)(WebView*);
    // The argument must be valid JSON text, which the page receives already parsed. To send the
    // plain string hi, pass it with its JSON quotes as "hi"; without them the call fails.
    HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(WebView*, LPCWSTR json);
    void* PostWebMessageAsString;
    HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(WebView*, WebMessageReceivedHandler*, EventRegistrationToken*);
    void* remove_WebMessageReceived;
    void* CallDevToolsProtocolMethod;
    void* get_BrowserProcessId;
    void* get_CanGoBack;
    void* get_CanGoForward;
    void* GoBack;
    void* GoForward;
    void* GetDevToolsProtocolEventReceiver;
    void* Stop;
    HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(WebView*, NewWindowRequestedHandler*, EventRegistrationToken*);
    void* remove_NewWindowRequested;
    void* add_DocumentTitleChanged;
    void* remove_DocumentTitleChanged;
    void* get_DocumentTitle;
    void* AddHostObjectToScript;
    void* RemoveHostObjectFromScript;
    void* OpenDevToolsWindow;
    void* add_ContainsFullScreenElementChanged;
    void* remove_ContainsFullScreenElementChanged;
    void* get_ContainsFullScreenElement;
    // Registering the handler alone yields no events: AddWebResourceRequestedFilter must also name
    // the URIs of interest.
    HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)(WebView*, WebResourceRequestedHandler*,
                                                         EventRegistrationToken*);
    void* remove_WebResourceRequested;
    // The URI may contain the wildcards * and ?. Requests that match no filter bypass the handler
    // and are loaded in the ordinary way.
    HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(WebView*, LPCWSTR uri, ResourceContext);
    void* RemoveWebResourceRequestedFilter;
    void* add_WindowCloseRequested;
    void* remove_WindowCloseRequested;
};
struct WebView {
    const WebViewVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(WebViewVtbl);
static_assert(QF_WV2_SLOT(WebViewVtbl, get_Settings) == 3);
static_assert(QF_WV2_SLOT(WebViewVtbl, Navigate) == 5);
static_assert(QF_WV2_SLOT(WebViewVtbl, add_NavigationStarting) == 7);
static_assert(QF_WV2_SLOT(WebViewVtbl, add_FrameNavigationStarting) == 17);
// Counting on from slot 17, four add_/remove_ pairs end at slot 24, with the first pair's add_
// being slot 17 itself.
static_assert(QF_WV2_SLOT(WebViewVtbl, add_ProcessFailed) == 25);
static_assert(QF_WV2_SLOT(WebViewVtbl, AddScriptToExecuteOnDocumentCreated) == 27);
static_assert(QF_WV2_SLOT(WebViewVtbl, Reload) == 31);
static_assert(QF_WV2_SLOT(WebViewVtbl, PostWebMessageAsJson) == 32);
static_assert(QF_WV2_SLOT(WebViewVtbl, add_WebMessageReceived) == 34);
static_assert(QF_WV2_SLOT(WebViewVtbl, add_NewWindowRequested) == 44);
static_assert(QF_WV2_SLOT(WebViewVtbl, add_WebResourceRequested) == 55);
static_assert(QF_WV2_SLOT(WebViewVtbl, AddWebResourceRequestedFilter) == 57);
// Published COM interfaces do not grow: later WebView2 methods live in new interfaces with their
// own ids. A new method therefore needs a new table, not an entry at the end of this one.
static_assert(slotCount<WebViewVtbl>() == 61);

// --- ICoreWebView2Settings (E562E4F0-D7FA-43AC-8D71-C05150499F00) ------------
struct SettingsVtbl {
    // Properties follow as getter and setter pairs, so property n, counted from 0, has its getter
    // at 3 + 2n and its setter at 4 + 2n. AreHostObjectsAllowed is n = 6, which gives 15 and 16.
    QF_WV2_IUNKNOWN(Settings);
    void* get_IsScriptEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(Settings*, BOOL);
    void* get_IsWebMessageEnabled;
    // Governs messages in both directions: with FALSE, neither WebMessageReceived nor
    // PostWebMessageAsJson works.
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Settings*, BOOL);
    void* get_AreDefaultScriptDialogsEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(Settings*, BOOL);
    void* get_IsStatusBarEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(Settings*, BOOL);
    void* get_AreDevToolsEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Settings*, BOOL);
    void* get_AreDefaultContextMenusEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Settings*, BOOL);
    void* get_AreHostObjectsAllowed;
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(Settings*, BOOL);
    void* get_IsZoomControlEnabled;
    void* put_IsZoomControlEnabled;
    void* get_IsBuiltInErrorPageEnabled;
    void* put_IsBuiltInErrorPageEnabled;
};
struct Settings {
    const SettingsVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(SettingsVtbl);
static_assert(QF_WV2_SLOT(SettingsVtbl, put_IsScriptEnabled) == 4);
static_assert(QF_WV2_SLOT(SettingsVtbl, put_IsWebMessageEnabled) == 6);
static_assert(QF_WV2_SLOT(SettingsVtbl, put_AreDefaultScriptDialogsEnabled) == 8);
static_assert(QF_WV2_SLOT(SettingsVtbl, put_IsStatusBarEnabled) == 10);
static_assert(QF_WV2_SLOT(SettingsVtbl, put_AreDevToolsEnabled) == 12);
static_assert(QF_WV2_SLOT(SettingsVtbl, put_AreDefaultContextMenusEnabled) == 14);
static_assert(QF_WV2_SLOT(SettingsVtbl, put_AreHostObjectsAllowed) == 16);
// Nine properties with two entries apiece, plus the three of IUnknown, make 21.
static_assert(slotCount<SettingsVtbl>() == 21);

// --- ICoreWebView2NavigationStartingEventArgs (5B495469-E119-438A-9B18-7604F25F2E49)
struct NavigationStartingArgsVtbl {
    QF_WV2_IUNKNOWN(NavigationStartingArgs);
    // Gives the address about to be loaded, in a string the caller must free even when it then
    // cancels the navigation.
    HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingArgs*, LPWSTR*);
    void* get_IsUserInitiated;
    void* get_IsRedirected;
    void* get_RequestHeaders;
    void* get_Cancel;
    // TRUE stops the navigation. The decision has to be made before Invoke returns, as this
    // interface offers no deferral.
    HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingArgs*, BOOL);
    void* get_NavigationId;
};
struct NavigationStartingArgs {
    const NavigationStartingArgsVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(NavigationStartingArgsVtbl);
static_assert(QF_WV2_SLOT(NavigationStartingArgsVtbl, get_Uri) == 3);
static_assert(QF_WV2_SLOT(NavigationStartingArgsVtbl, put_Cancel) == 8);
static_assert(slotCount<NavigationStartingArgsVtbl>() == 10);

// --- ICoreWebView2WebMessageReceivedEventArgs (0F99A40C-E962-4207-9E92-E3D542EFF849)
struct WebMessageReceivedArgsVtbl {
    QF_WV2_IUNKNOWN(WebMessageReceivedArgs);
    // The URI of the document that sent the message, which lets a handler decide by origin whether
    // to act on it.
    HRESULT(STDMETHODCALLTYPE* get_Source)(WebMessageReceivedArgs*, LPWSTR*);
    void* get_WebMessageAsJson;
    // Fails when the page posted something other than a string, such as an object. Check the
    // HRESULT before using the pointer; the failure is an ordinary case and not a broken
    // connection.
    HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(WebMessageReceivedArgs*, LPWSTR*);
};
struct WebMessageReceivedArgs {
    const WebMessageReceivedArgsVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(WebMessageReceivedArgsVtbl);
static_assert(QF_WV2_SLOT(WebMessageReceivedArgsVtbl, get_Source) == 3);
static_assert(QF_WV2_SLOT(WebMessageReceivedArgsVtbl, TryGetWebMessageAsString) == 5);
static_assert(slotCount<WebMessageReceivedArgsVtbl>() == 6);

// --- ICoreWebView2WebResourceRequestedEventArgs (453E667F-12C7-49D4-BE6D-DDBE7956F57A)
struct WebResourceRequestedArgsVtbl {
    QF_WV2_IUNKNOWN(WebResourceRequestedArgs);
    HRESULT(STDMETHODCALLTYPE* get_Request)(WebResourceRequestedArgs*, WebResourceRequest**);
    void* get_Response;
    // If no response is set, the request continues as if there were no handler. GetDeferral is a
    // placeholder, so through this table the response must be set before Invoke returns.
    HRESULT(STDMETHODCALLTYPE* put_Response)(WebResourceRequestedArgs*, WebResourceResponse*);
    void* GetDeferral;
    void* get_ResourceContext;
};
struct WebResourceRequestedArgs {
    const WebResourceRequestedArgsVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(WebResourceRequestedArgsVtbl);
static_assert(QF_WV2_SLOT(WebResourceRequestedArgsVtbl, get_Request) == 3);
static_assert(QF_WV2_SLOT(WebResourceRequestedArgsVtbl, put_Response) == 5);
static_assert(slotCount<WebResourceRequestedArgsVtbl>() == 8);

// --- ICoreWebView2WebResourceRequest (97055CD4-512C-4264-8B5F-E3F446CEA6A5) --
struct WebResourceRequestVtbl {
    QF_WV2_IUNKNOWN(WebResourceRequest);
    // The URI and the method are what a handler can read of a request here; content and headers
    // are placeholders.
    HRESULT(STDMETHODCALLTYPE* get_Uri)(WebResourceRequest*, LPWSTR*);
    void* put_Uri;
    HRESULT(STDMETHODCALLTYPE* get_Method)(WebResourceRequest*, LPWSTR*);
    void* put_Method;
    void* get_Content;
    void* put_Content;
    void* get_Headers;
};
struct WebResourceRequest {
    const WebResourceRequestVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(WebResourceRequestVtbl);
static_assert(QF_WV2_SLOT(WebResourceRequestVtbl, get_Uri) == 3);
static_assert(QF_WV2_SLOT(WebResourceRequestVtbl, get_Method) == 5);
static_assert(slotCount<WebResourceRequestVtbl>() == 10);

// --- ICoreWebView2WebResourceResponse (AAFCC94F-FA27-48FD-97DF-830EF75AAEC9)
// Made with its headers by Environment::CreateWebResourceResponse; only handed
// on and released.
struct WebResourceResponseVtbl {
    QF_WV2_IUNKNOWN(WebResourceResponse);
    void* get_Content;
    void* put_Content;
    void* get_Headers;
    void* get_StatusCode;
    void* put_StatusCode;
    void* get_ReasonPhrase;
    void* put_ReasonPhrase;
};
struct WebResourceResponse {
    const WebResourceResponseVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(WebResourceResponseVtbl);
// Release, at slot 2, is already covered by the IUnknown check, so only the length remains to be
// pinned.
static_assert(slotCount<WebResourceResponseVtbl>() == 10);

// --- ICoreWebView2NewWindowRequestedEventArgs (34ACB11C-FC37-4418-9132-F9C21D1EAFB9)
struct NewWindowRequestedArgsVtbl {
    QF_WV2_IUNKNOWN(NewWindowRequestedArgs);
    void* get_Uri;
    void* put_NewWindow;
    void* get_NewWindow;
    // With TRUE the runtime does not open its own popup window. Since put_NewWindow is a
    // placeholder, no other view is supplied in its place and the popup is suppressed.
    HRESULT(STDMETHODCALLTYPE* put_Handled)(NewWindowRequestedArgs*, BOOL);
    void* get_Handled;
    void* get_IsUserInitiated;
    void* GetDeferral;
    void* get_WindowFeatures;
};
struct NewWindowRequestedArgs {
    const NewWindowRequestedArgsVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(NewWindowRequestedArgsVtbl);
static_assert(QF_WV2_SLOT(NewWindowRequestedArgsVtbl, put_Handled) == 6);
static_assert(slotCount<NewWindowRequestedArgsVtbl>() == 11);

// --- ICoreWebView2ProcessFailedEventArgs (8155A9A4-1474-4A86-8CAE-151B0FA6B8CA)
struct ProcessFailedArgsVtbl {
    QF_WV2_IUNKNOWN(ProcessFailedArgs);
    // The kind is written to storage the caller provides, so unlike a returned string or interface
    // there is nothing to free. It selects between rebuilding the view and reloading it.
    HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ProcessFailedArgs*, ProcessFailedKind*);
};
struct ProcessFailedArgs {
    const ProcessFailedArgsVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(ProcessFailedArgsVtbl);
static_assert(QF_WV2_SLOT(ProcessFailedArgsVtbl, get_ProcessFailedKind) == 3);
static_assert(slotCount<ProcessFailedArgsVtbl>() == 4);

// --- Handlers the program implements: IUnknown plus Invoke at slot 3 ---------
#define QF_WV2_HANDLER(Name, ...)                                   \
    struct Name##Vtbl {                                             \
        QF_WV2_IUNKNOWN(Name);                                      \
        HRESULT(STDMETHODCALLTYPE* Invoke)(Name*, __VA_ARGS__);     \
    };                                                              \
    struct Name {                                                   \
        const Name##Vtbl* v;                                        \
    };                                                              \
    QF_WV2_CHECK_IUNKNOWN(Name##Vtbl);                              \
    static_assert(QF_WV2_SLOT(Name##Vtbl, Invoke) == 3);            \
    static_assert(slotCount<Name##Vtbl>() == 4)

// Check errorCode before touching result, which holds no usable environment on failure. The macro
// is variadic because the commas in a parameter list would otherwise split it into separate macro
// arguments.
QF_WV2_HANDLER(EnvironmentCompletedHandler, HRESULT errorCode, Environment* result);
QF_WV2_HANDLER(ControllerCompletedHandler, HRESULT errorCode, Controller* result);
// The id identifies the script for later removal; that method is a placeholder in WebViewVtbl, so
// here the callback mainly reports success or failure.
QF_WV2_HANDLER(AddScriptCompletedHandler, HRESULT errorCode, LPCWSTR id);
// One handler type serves both top-level and frame navigations, and its arguments do not say which
// registration fired. Use separate handler objects where the difference matters.
QF_WV2_HANDLER(NavigationStartingHandler, WebView* sender, NavigationStartingArgs* args);
QF_WV2_HANDLER(WebMessageReceivedHandler, WebView* sender, WebMessageReceivedArgs* args);
QF_WV2_HANDLER(WebResourceRequestedHandler, WebView* sender, WebResourceRequestedArgs* args);
QF_WV2_HANDLER(NewWindowRequestedHandler, WebView* sender, NewWindowRequestedArgs* args);
QF_WV2_HANDLER(ProcessFailedHandler, WebView* sender, ProcessFailedArgs* args);

// --- ICoreWebView2EnvironmentOptions (2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5) --
// Implemented by the program and handed to the runtime when it starts one
// itself: four properties, each a getter then a setter. Strings are returned
// allocated with CoTaskMemAlloc.
struct EnvironmentOptions;
// Here the roles are reversed: the runtime calls these entries and the program fills the table.
// Several getters share one signature, so two swapped in a positional initializer would still
// compile and return the wrong property.
struct EnvironmentOptionsVtbl {
    QF_WV2_IUNKNOWN(EnvironmentOptions);
    HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(EnvironmentOptions*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* get_Language)(EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_Language)(EnvironmentOptions*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)(EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)(EnvironmentOptions*, LPCWSTR);
    // Writes a BOOL into the caller's storage, so the CoTaskMemAlloc rule for the string getters
    // does not apply.
    HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions*, BOOL);
};
struct EnvironmentOptions {
    const EnvironmentOptionsVtbl* v;
};
QF_WV2_CHECK_IUNKNOWN(EnvironmentOptionsVtbl);
// Four properties with two entries apiece, plus three, make 11. The check covers the count and not
// the order of the property entries.
static_assert(slotCount<EnvironmentOptionsVtbl>() == 11);

// --- The runtime's client DLL (EmbeddedBrowserWebView.dll) -------------------
// CreateWebViewEnvironmentWithOptionsInternal(checkRunningInstance,
// runtimeType (0: installed, 1: a fixed-version folder), userDataFolder,
// environmentOptions, handler); undecorated, STDMETHODCALLTYPE.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(BOOL checkRunningInstance, int runtimeType,
                                                                PCWSTR userDataFolder, IUnknown* environmentOptions,
                                                                EnvironmentCompletedHandler* handler);

// --- WebView2Loader.dll exports (undecorated names, STDAPI) -----------------
using CreateEnvironmentWithOptionsFn = HRESULT(WINAPI*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                        void* environmentOptions, EnvironmentCompletedHandler*);
using GetAvailableBrowserVersionStringFn = HRESULT(WINAPI*)(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);
// Narrow strings, because GetProcAddress takes export names that way. A name and the function type
// it is cast to must be changed together: the lookup checks no signature, and a mismatch would
// show up only as a bad call.
inline constexpr const char* kCreateEnvironmentWithOptions = "CreateCoreWebView2EnvironmentWithOptions";
inline constexpr const char* kGetAvailableBrowserVersionString = "GetAvailableCoreWebView2BrowserVersionString";

}  // namespace quillfen::platform::windows::wv2
