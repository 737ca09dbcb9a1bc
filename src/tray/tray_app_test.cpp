/*
 * Tests the tray's helper functions and then a whole TrayApp on a headless tray. The helper tests
 * use a TempEnv wherever they touch the registry, environment variables or files. The last test
 * runs the tray loop on its own thread and plays the user from the test thread, polling with
 * Eventually because the menu and poller threads change the items at their own pace.
 */
#include "tray/tray_app.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "platform/desktop.hpp"
#include "platform/registry.hpp"
#include "platform/testing/temp_env.hpp"
#include "tray/browser.hpp"

namespace parlevo::tray {
namespace {

// Walks down the order of preference in one registry key: nothing published, a URL, a blank URL
// with a port, and last a blank URL with port 0.
TEST(TrayAppTest, PublishedDashboardURL) {
  platform::testing::TempEnv env;
  auto none = getPublishedDashboardURL();
  ASSERT_FALSE(none);

  ASSERT_TRUE(publishDashboardURL("http://127.0.0.1:40123/", 40123));
  EXPECT_EQ(getPublishedDashboardURL().value_or(""), "http://127.0.0.1:40123/");

  // Only the port left: the URL is made from it; nothing usable: the error.
  auto key = platform::RegistryKey::Open(platform::Hive::kCurrentUser, kUserKey, platform::Access::kReadWrite);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString("DashboardURL", "   "));
  EXPECT_EQ(getPublishedDashboardURL().value_or(""), "http://127.0.0.1:40123/");
  ASSERT_TRUE(key->SetDword("DashboardPort", 0));
  auto gone = getPublishedDashboardURL();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no published dashboard URL found");
}

TEST(TrayAppTest, PortFromAddr) {
  struct Case {
    const char* addr;
    int port;
  };
  // The bracketed address checks that the last colon is taken. The others that give 0 have no
  // colon, no digits, letters for a port, or a number above 65535.
  static constexpr Case kCases[] = {
      {"127.0.0.1:8376", 8376}, {"[::1]:51000", 51000}, {"127.0.0.1", 0},
      {"127.0.0.1:", 0},        {"host:http", 0},       {"127.0.0.1:70000", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(portFromAddr(c.addr), c.port);
  }
}

TEST(TrayAppTest, CleanBrowserExePath) {
  struct Case {
    const char* command;
    const char* exe;
  };
  // Covers a quoted path with spaces, leading blanks before an unquoted path, and a bare path. A
  // quote that is never closed gives no quoted path, so the text is cut at the first space and
  // keeps its quote mark.
  static constexpr Case kCases[] = {
      {R"("C:\Program Files\Google\Chrome\Application\chrome.exe" --single-argument %1)",
       R"(C:\Program Files\Google\Chrome\Application\chrome.exe)"},
      {R"(  C:\Browsers\firefox.exe -osint -url "%1")", R"(C:\Browsers\firefox.exe)"},
      {R"(C:\edge.exe)", R"(C:\edge.exe)"},
      {R"("unterminated quote)", R"("unterminated)"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(cleanBrowserExePath(c.command), c.exe);
  }
}

TEST(TrayAppTest, InstalledBrowserFromTheRegistryMustExist) {
  platform::testing::TempEnv env;
  // Points the install folders at a directory that does not exist, so that a browser on the test
  // machine cannot be the answer.
  env.Set("ProgramFiles", env.dir() + "/none");
  env.Set("ProgramFiles(x86)", env.dir() + "/none");
  env.Set("LocalAppData", env.dir() + "/none");
  const std::string real = env.dir() + "/browser";
  ASSERT_TRUE(WriteFileAtomic(real, "#!/bin/sh\n", 0755));
  auto set_command = [](platform::Hive hive, const std::string& name, const std::string& cmd) {
    auto key = platform::RegistryKey::Create(
        hive, "SOFTWARE\\Clients\\StartMenuInternet\\" + name + "\\shell\\open\\command", platform::Access::kReadWrite);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetString("", cmd));
  };
  EXPECT_EQ(findInstalledBrowser(), "");
  // This entry names a file that was never created, so the result must stay empty. It remains in
  // place below, where the search has to get past it to the entry in the other hive.
  set_command(platform::Hive::kCurrentUser, "Gone", "\"" + env.dir() + "/missing.exe\" %1");
  EXPECT_EQ(findInstalledBrowser(), "");
  set_command(platform::Hive::kLocalMachine, "Real", "\"" + real + "\" --url %1");
  EXPECT_EQ(findInstalledBrowser(), real);
  // A directory at the path does not count as a file.
  EXPECT_FALSE(fileExists(env.dir()));
}

// All the calls come from one process, so the second is refused because of the held mutex itself,
// not because of a different process. The third succeeds only after the first's release, and is
// released so that nothing stays held.
TEST(TrayAppTest, SecondInstanceSeesTheFirstUntilItsRelease) {
  platform::testing::TempEnv env;
  env.Set("XDG_RUNTIME_DIR", env.dir());
  auto first = checkSingleInstance();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->another_running);
  auto second = checkSingleInstance();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->another_running);
  first->release();
  auto third = checkSingleInstance();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->another_running);
  third->release();
}

TEST(TrayAppTest, AutostartEntryComesAndGoes) {
  platform::testing::TempEnv env;
  env.Set("XDG_CONFIG_HOME", env.dir() + "/config");
  EXPECT_FALSE(autostartEnabled());
  ASSERT_TRUE(enableAutostart());
  EXPECT_TRUE(autostartEnabled());
  auto text = ReadFile(platform::AutostartEntryPath(kAutostartName));
  ASSERT_TRUE(text);
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  // The path must be quoted and end the line, with no arguments after it.
  EXPECT_NE(text->find("Exec=\"" + *exe + "\"\n"), std::string::npos) << *text;
  ASSERT_TRUE(disableAutostart());
  EXPECT_FALSE(autostartEnabled());
  EXPECT_TRUE(disableAutostart());  // already gone counts as done
}

}  // namespace
}  // namespace parlevo::tray

namespace parlevo::tray {
namespace {

// Waits (bounded) until pred holds; false when it never did.
template <typename Pred>
bool Eventually(Pred pred) {
  // 500 tries with 10 ms pauses bound the wait to about 5 seconds plus the time pred takes.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TrayAppTest, MenuTogglesAutostartAndQuits) {
  platform::testing::TempEnv env;
  env.Set("XDG_CONFIG_HOME", env.dir() + "/config");
  auto dash = DashboardServer::New(DashboardOptions{.port = 0});
  ASSERT_TRUE(dash);
  platform::HeadlessTray tray;
  // No service manager is asked for anything here.
  TrayApp app(**dash, tray, Logger(), TrayOptions{.restart = [] {}});
  std::thread facility([&] { tray.Run([&] { app.onReady(); }, nullptr); });

  // The count includes the two separators, which is why "Start with Windows" is item 3 and "Quit"
  // is item 5.
  ASSERT_TRUE(Eventually([&] { return tray.Items().size() == 6; }));
  // This copy may predate the poller's first cycle, so the status line is read afresh in the loop
  // below.
  const std::vector<platform::TrayItem> items = tray.Items();
  const char* kTitles[] = {"Open dashboard", "Status: service not running", "", "Start with Windows", "", "Quit"};
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    // The poller's first cycle has already rewritten the status line: nothing published a service.
    if (i == 1) {
      EXPECT_TRUE(Eventually([&] { return tray.Items()[1].title == kTitles[1]; }));
    } else {
      EXPECT_EQ(items[i].title, kTitles[i]);
    }
  }
  EXPECT_TRUE(items[1].disabled);
  EXPECT_TRUE(items[2].separator);
  EXPECT_FALSE(items[3].checked);
  // Needs no wait of its own: Cycle sets the tooltip before the menu line, and the new menu line
  // has been seen.
  EXPECT_EQ(tray.Tooltip(), "Parlevox \u00b7 service not running");

  // The menu thread sets the mark after the autostart entry has changed, so once the mark is seen
  // the entry can be checked at once.
  tray.Click(3);
  ASSERT_TRUE(Eventually([&] { return tray.Items()[3].checked; }));
  EXPECT_TRUE(autostartEnabled());
  tray.Click(3);
  ASSERT_TRUE(Eventually([&] { return !tray.Items()[3].checked; }));
  EXPECT_FALSE(autostartEnabled());

  // The menu thread answers this click by quitting the tray, which lets Run return. The server is
  // shut down after that and before app is destroyed, because the destructor joins a poller that
  // waits for the server's end.
  tray.Click(5);
  facility.join();  // Quit ends the facility's loop
  (*dash)->Shutdown(Context());
}

}  // namespace
}  // namespace parlevo::tray
