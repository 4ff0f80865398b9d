// Settings saves from several operations at once: Login (the e-mail),
// SetConfig (everything) and SetAutoStart race on separate threads, round
// after round, and after each round the file must hold exactly the settings
// the App holds. A save whose copy was taken before another's but written
// after it would leave an older record on disk.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/settings.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/desktop_fixture.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using quillfen::testing::DesktopFixture;

namespace {

class SettingsSaves : public DesktopFixture {
protected:
    relaytest::RunningRelay relay{relaytest::standardOptions()};
};

TEST_F(SettingsSaves, RacingSavesLeaveTheNewestSettingsOnDisk) {
    DesktopConfig start;
    start.ServerURL = relay.url;
    makeApp(start);

    constexpr int kRounds = 60;
    const std::pair<const char*, const char*> accounts[] = {{"dev@example.com", "s3cret"},
                                                            {"ops@example.com", "hunter2"}};
    std::barrier sync(3);
    std::vector<std::string> failures(3);

    auto loginThread = std::thread([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            auto [email, password] = accounts[i % 2];
            if (auto r = app->Login(email, password); !r) failures[0] = r.error().text();
            sync.arrive_and_wait();
            sync.arrive_and_wait();  // the main thread compares
        }
    });
    auto configThread = std::thread([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            DesktopConfig c;
            c.ServerURL = relay.url;
            c.Port = 4000 + i;
            c.Endpoints = "round-" + std::to_string(i);
            c.AutoStart = i % 3 == 0;
            if (auto r = app->SetConfig(c); !r) failures[1] = r.error().text();
            sync.arrive_and_wait();
            sync.arrive_and_wait();
        }
    });

    std::vector<int> staleRounds;
    for (int i = 0; i < kRounds; ++i) {
        sync.arrive_and_wait();
        if (auto r = app->SetAutoStart(i % 2 == 0); !r) failures[2] = r.error().text();
        sync.arrive_and_wait();
        if (!(loadDesktopConfig() == app->GetConfig())) staleRounds.push_back(i);
        sync.arrive_and_wait();
    }
    loginThread.join();
    configThread.join();

    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(staleRounds, std::vector<int>{}) << "rounds whose file lost a newer change";
    EXPECT_EQ(app->GetConfig().Port, 4000 + kRounds - 1);
    EXPECT_EQ(loadDesktopConfig().Email, "ops@example.com");
}

}  // namespace
