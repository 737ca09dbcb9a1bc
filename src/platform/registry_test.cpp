#include "platform/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  static RegistryKey MustCreate(Hive hive, std::string_view path, View view = View::kDefault) {
    auto k = RegistryKey::Create(hive, path, Access::kReadWrite, view);
    EXPECT_TRUE(k) << k.error().message();
    return std::move(*k);
  }
  std::string HiveFile(const char* name) const { return env_.registry_dir() + "/" + name + ".json"; }

  testing::TempEnv env_;
};

TEST_F(RegistryTest, ValuesRoundTripByTypeAndNameCase) {
  bool created = false;
  auto k = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite, View::k64, &created);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(created);
  ASSERT_TRUE(k->SetString("Version", "1.0.32"));
  ASSERT_TRUE(k->SetDword("Port", 0xFFFFFFFFu));
  ASSERT_TRUE(k->SetQword("Big", 1ull << 40));
  ASSERT_TRUE(k->SetString("", "default value"));

  // Another handle, another spelling of the path and of the value names.
  auto r = RegistryKey::Open(Hive::kLocalMachine, "software\\PARLEVOX", Access::kRead);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->GetString("version"), "1.0.32");
  EXPECT_EQ(*r->GetInteger("PORT"), 0xFFFFFFFFu);
  EXPECT_EQ(*r->GetInteger("Big"), 1ull << 40);
  EXPECT_EQ(*r->GetString(""), "default value");

  // Overwriting keeps the name as first written and may change the type.
  ASSERT_TRUE(k->SetDword("VERSION", 7));
  EXPECT_EQ(*r->ValueNames(), (std::vector<std::string>{"Version", "Port", "Big", ""}));
  EXPECT_EQ(r->GetValue("version")->type, ValueType::kDword);

  bool again = true;
  ASSERT_TRUE(RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kRead, View::k64, &again));
  EXPECT_FALSE(again);
}

TEST_F(RegistryTest, ErrorsReadLikeWindows) {
  RegistryKey k = MustCreate(Hive::kCurrentUser, "Software\\Parlevox");
  ASSERT_TRUE(k.SetDword("DashboardPort", 8376));

  auto missing_key = RegistryKey::Open(Hive::kCurrentUser, "Software\\Nope", Access::kRead);
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(Is(missing_key.error(), ErrNotFound));
  EXPECT_EQ(missing_key.error().message(), "The system cannot find the file specified.");

  auto missing_value = k.GetString("DashboardURL");
  ASSERT_FALSE(missing_value);
  EXPECT_TRUE(Is(missing_value.error(), ErrNotFound));

  auto wrong_type = k.GetString("DashboardPort");
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(Is(wrong_type.error(), ErrUnexpectedType));

  auto ro = RegistryKey::Open(Hive::kCurrentUser, "Software\\Parlevox", Access::kRead);
  ASSERT_TRUE(ro);
  Status denied = ro->SetString("DashboardURL", "x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Access is denied.");

  // Text that is not UTF-8 is refused and nothing else changes.
  Status bad_text = k.SetString("DashboardURL", "\xff\xfe");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "The parameter is incorrect.");
  EXPECT_EQ(*k.GetInteger("DashboardPort"), 8376u);

  EXPECT_TRUE(Is(k.DeleteValue("Nope").error(), ErrNotFound));
  ASSERT_TRUE(k.DeleteValue("dashboardport"));
  EXPECT_TRUE(Is(k.GetInteger("DashboardPort").error(), ErrNotFound));

  // Deleting a key under an open handle: the handle reports it, as on Windows.
  ASSERT_TRUE(DeleteRegistryKey(Hive::kCurrentUser, "Software\\Parlevox"));
  EXPECT_TRUE(Is(k.SetString("a", "b").error(), ErrKeyDeleted));
  EXPECT_TRUE(Is(k.GetString("a").error(), ErrKeyDeleted));

  auto bad_path = RegistryKey::Open(Hive::kCurrentUser, "Software\\\\x", Access::kRead);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "The parameter is incorrect.");
}

TEST_F(RegistryTest, ListsAndDeletesKeys) {
  RegistryKey run = MustCreate(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\firefox");
  MustCreate(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\Chromium\\shell\\open\\command");
  MustCreate(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\brave");
  auto parent = RegistryKey::Open(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet", Access::kRead);
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent->SubKeyNames(), (std::vector<std::string>{"brave", "Chromium", "firefox"}));

  Status has_children = DeleteRegistryKey(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\Chromium");
  ASSERT_FALSE(has_children);
  EXPECT_TRUE(Is(has_children.error(), ErrAccessDenied));
  ASSERT_TRUE(DeleteRegistryKey(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\FIREFOX"));
  EXPECT_TRUE(Is(DeleteRegistryKey(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\firefox").error(),
                 ErrNotFound));
  EXPECT_EQ(*parent->SubKeyNames(), (std::vector<std::string>{"brave", "Chromium"}));
}

TEST_F(RegistryTest, ThirtyTwoBitViewIsTheWow6432NodeOfTheMachineHive) {
  RegistryKey tally32 = MustCreate(Hive::kLocalMachine, "SOFTWARE\\TallyPrime", View::k32);
  ASSERT_TRUE(tally32.SetString("InstallPath", "C:\\Tally32"));
  RegistryKey tally64 = MustCreate(Hive::kLocalMachine, "SOFTWARE\\TallyPrime", View::k64);
  ASSERT_TRUE(tally64.SetString("InstallPath", "C:\\Tally64"));

  auto via_wow = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\WOW6432Node\\TallyPrime", Access::kRead, View::k64);
  ASSERT_TRUE(via_wow);
  EXPECT_EQ(*via_wow->GetString("InstallPath"), "C:\\Tally32");
  auto plain = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\TallyPrime", Access::kRead, View::kDefault);
  EXPECT_EQ(*plain->GetString("InstallPath"), "C:\\Tally64");
  // A path already naming the redirected node is not redirected twice.
  auto wow_in_32 = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\WOW6432Node\\TallyPrime", Access::kRead, View::k32);
  ASSERT_TRUE(wow_in_32);
  EXPECT_EQ(*wow_in_32->GetString("InstallPath"), "C:\\Tally32");

  // Classes are redirected below Software\Classes.
  RegistryKey clsid32 = MustCreate(Hive::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\{X}\\InprocServer32", View::k32);
  EXPECT_TRUE(RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{X}\\InprocServer32",
                                Access::kRead));
  EXPECT_FALSE(RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\{X}", Access::kRead, View::k64));
  // The user hive's Software is shared by both views.
  RegistryKey user32 = MustCreate(Hive::kCurrentUser, "Software\\Parlevox", View::k32);
  EXPECT_TRUE(RegistryKey::Open(Hive::kCurrentUser, "Software\\Parlevox", Access::kRead, View::k64));
}

TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
  RegistryKey machine = MustCreate(Hive::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\{A}");
  ASSERT_TRUE(machine.SetString("", "machine A"));
  ASSERT_TRUE(machine.SetString("ThreadingModel", "Apartment"));
  RegistryKey user = MustCreate(Hive::kCurrentUser, "Software\\Classes\\CLSID\\{A}");
  ASSERT_TRUE(user.SetString("", "user A"));
  MustCreate(Hive::kCurrentUser, "Software\\Classes\\CLSID\\{B}");
  MustCreate(Hive::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\{C}");

  auto a = RegistryKey::Open(Hive::kClassesRoot, "CLSID\\{A}", Access::kReadWrite);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a->GetString(""), "user A");
  EXPECT_EQ(*a->GetString("ThreadingModel"), "Apartment");
  auto clsid = RegistryKey::Open(Hive::kClassesRoot, "CLSID", Access::kRead);
  ASSERT_TRUE(clsid);
  EXPECT_EQ(*clsid->SubKeyNames(), (std::vector<std::string>{"{A}", "{B}", "{C}"}));
  EXPECT_TRUE(RegistryKey::Open(Hive::kClassesRoot, "CLSID\\{C}", Access::kRead));
  EXPECT_FALSE(RegistryKey::Open(Hive::kClassesRoot, "CLSID\\{D}", Access::kRead));

  // A write goes to the hive that holds the key: the user's here.
  ASSERT_TRUE(a->SetString("CodeBase", "file:///x.dll"));
  EXPECT_EQ(*user.GetString("CodeBase"), "file:///x.dll");
  EXPECT_FALSE(machine.GetString("CodeBase"));
}

TEST_F(RegistryTest, AnotherProcessSeesValuesAndConcurrentWritersLoseNothing) {
  RegistryKey k = MustCreate(Hive::kLocalMachine, "SOFTWARE\\Parlevox");
  ASSERT_TRUE(k.SetDword("Port", 1));
  constexpr int kChildren = 4;
  constexpr int kWrites = 25;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto ck = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite);
      if (!ck || *ck->GetInteger("Port") != 1) ::_exit(2);
      for (int i = 0; i < kWrites; ++i)
        if (!ck->SetDword("child" + std::to_string(c) + "_" + std::to_string(i), static_cast<uint32_t>(i))) ::_exit(3);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // Read-modify-write under the lock: no child's value was overwritten by another's copy.
  auto names = k.ValueNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u + kChildren * kWrites);
  EXPECT_EQ(*k.GetInteger("child3_24"), 24u);
}

TEST_F(RegistryTest, HiveFilesHaveTheirModesAndADamagedFileIsNeverOverwritten) {
  mode_t old_umask = ::umask(077);  // the machine hive must stay readable to local users anyway
  MustCreate(Hive::kLocalMachine, "SOFTWARE\\Parlevox");
  MustCreate(Hive::kCurrentUser, "Software\\Parlevox");
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(HiveFile("HKEY_LOCAL_MACHINE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(HiveFile("HKEY_CURRENT_USER").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string damaged = "{\"keys\": {\"SOFTWARE\": ";
  ASSERT_TRUE(WriteFileAtomic(HiveFile("HKEY_LOCAL_MACHINE"), damaged));
  auto k = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Other", Access::kReadWrite);
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().message().find("is damaged"), std::string::npos) << k.error().message();
  EXPECT_EQ(*ReadFile(HiveFile("HKEY_LOCAL_MACHINE")), damaged);
}

TEST_F(RegistryTest, OnlyTheOwnerMayWriteTheMachineHive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  RegistryKey k = MustCreate(Hive::kLocalMachine, "SOFTWARE\\Parlevox");
  ASSERT_TRUE(k.SetString("Secret", "abc"));
  ASSERT_EQ(::chmod(env_.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(env_.registry_dir().c_str(), 0755), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto ro = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kRead);
    if (!ro || *ro->GetString("Secret") != "abc") ::_exit(11);
    auto rw = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite);
    if (rw || !Is(rw.error(), ErrAccessDenied)) ::_exit(12);
    auto created = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite);
    if (created || !Is(created.error(), ErrAccessDenied)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: read, 12: open for write, 13: create";
}

}  // namespace
}  // namespace parlevo::platform
