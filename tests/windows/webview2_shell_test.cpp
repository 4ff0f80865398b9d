// The WebView2 window shell under Wine, which has no WebView2 runtime: every
// way of not getting a web view (no loader, a DLL that is no loader, a loader
// that finds no runtime, a runtime whose environment fails to start, no
// runtime registered for the built-in search) makes
// open() fail with its own reason, before any hook runs and with no window
// left behind, so that the program can take its browser way. The loaders
// are the stand-ins of tests/windows/fake_webview2_loader.cpp, built beside
// the program.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/windows/webview2_shell.hpp"

using namespace quillfen;
using namespace quillfen::platform::windows;

namespace {

std::wstring fakeLoader(const char* kind) {
    std::string path = std::string(QUILLFEN_FAKE_LOADER_DIR) + "/fake-webview2-loader-" + kind + ".dll";
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return std::wstring(path.begin(), path.end());
}

struct Opened {
    Status status;
    bool hookRan = false;
    bool windowLeft = false;
    bool runtimeMissing = false;
};

Opened openWith(const std::wstring& loader) {
    std::atomic<bool> hookRan{false};
    WindowOptions options;
    options.loaderPath = loader;
    Hooks hooks;
    hooks.startup = [&](platform::Shell&) { hookRan = true; };
    hooks.shutdown = [&](platform::Shell&) { hookRan = true; };
    platform::Binding binding{{"Status"}, [](std::string_view, const json::array&) -> Result<json::value> {
                                  return json::value(json::object{});
                              }};
    WebView2Shell shell(options, std::move(binding), std::move(hooks));
    Opened o{shell.open()};
    o.hookRan = hookRan;
    o.windowLeft = FindWindowW(L"QuillfenDesktopWindow", nullptr) != nullptr;
    o.runtimeMissing = shell.runtimeMissing();
    return o;
}

}  // namespace

TEST(WebView2Shell, WithoutTheLoaderThereIsNoWebView) {
    Opened o = openWith(fakeLoader("that-does-not-exist"));
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().text().starts_with("WebView2Loader.dll: ")) << o.status.error().text();
    EXPECT_FALSE(o.hookRan);
    EXPECT_FALSE(o.windowLeft);
}

TEST(WebView2Shell, ADllThatIsNoLoaderIsRefused) {
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    Opened o = openWith(std::wstring(system) + L"\\version.dll");
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().text(), "WebView2Loader.dll: not a WebView2 loader");
    EXPECT_FALSE(o.hookRan);
}

TEST(WebView2Shell, ALoaderThatFindsNoRuntimeGivesNoWebView) {
    Opened o = openWith(fakeLoader("no-runtime"));
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().text().starts_with("no WebView2 runtime: ")) << o.status.error().text();
    EXPECT_FALSE(o.hookRan);
    EXPECT_FALSE(o.windowLeft);
    EXPECT_TRUE(o.runtimeMissing);
}

// No loader beside this program: the built-in search, which finds no runtime
// registered in the test prefix.
TEST(WebView2Shell, WithoutALoaderTheBuiltInSearchIsUsed) {
    Opened o = openWith(L"");
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().text(), "no WebView2 runtime: no WebView2 runtime is installed");
    EXPECT_FALSE(o.hookRan);
    EXPECT_FALSE(o.windowLeft);
    EXPECT_TRUE(o.runtimeMissing);
}

TEST(WebView2Shell, ARuntimeThatFailsToStartGivesNoWebViewAndLeavesNoWindow) {
    Opened o = openWith(fakeLoader("runtime-fails"));
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().text().starts_with("WebView2 environment: ")) << o.status.error().text();
    EXPECT_FALSE(o.hookRan);
    EXPECT_FALSE(o.windowLeft);
    EXPECT_FALSE(o.runtimeMissing) << "a runtime is there; it failed";
}

TEST(WebView2Shell, OpensOnlyOnce) {
    WindowOptions options;
    options.loaderPath = fakeLoader("no-runtime");
    WebView2Shell shell(options, platform::Binding{}, Hooks{});
    EXPECT_FALSE(shell.open());
    Status again = shell.open();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "the window shell opens only once");
}
