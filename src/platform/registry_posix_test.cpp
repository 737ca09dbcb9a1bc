// The POSIX registry: the Windows views and classes merge it imitates, its hive files and their
// rights.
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

// Each test gets its own TempEnv, so the hive files it makes lie in env_.registry_dir() and no
// test sees the keys of another.
class RegistryPosixTest : public ::testing::Test {
 protected:
  // Records a failure with EXPECT_TRUE because ASSERT_TRUE returns without a value and so fits
  // only void functions.
  static RegistryKey MustCreate(Hive hive, std::string_view path, View view = View::kDefault) {
    auto k = RegistryKey::Create(hive, path, Access::kReadWrite, view);
    EXPECT_TRUE(k) << k.error().message();
    return std::move(*k);
  }
  // The path of a hive's JSON file; name is the hive's full name, such as HKEY_LOCAL_MACHINE.
  std::string HiveFile(const char* name) const { return env_.registry_dir() + "/" + name + ".json"; }

  testing::TempEnv env_;
};

TEST_F(RegistryPosixTest, ThirtyTwoBitViewIsTheWow6432NodeOfTheMachineHive) {
  // Both views are given the same path. The 32-bit one lands in SOFTWARE\WOW6432Node\TallyPrime,
  // so the second SetString leaves the first value alone.
  RegistryKey tally32 = MustCreate(Hive::kLocalMachine, "SOFTWARE\\TallyPrime", View::k32);
  ASSERT_TRUE(tally32.SetString("InstallPath", "C:\\Tally32"));
  RegistryKey tally64 = MustCreate(Hive::kLocalMachine, "SOFTWARE\\TallyPrime", View::k64);
  ASSERT_TRUE(tally64.SetString("InstallPath", "C:\\Tally64"));

  // To the 64-bit view the node is an ordinary key, so the 32-bit value can be read by its full
  // path.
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
  // The default view is 64-bit and takes the path as written, which shows that the node sits after
  // Classes and not directly after SOFTWARE.
  EXPECT_TRUE(RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{X}\\InprocServer32",
                                Access::kRead));
  // Even the parent {X} must be absent here: Create made the missing parents below WOW6432Node
  // only.
  EXPECT_FALSE(RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Classes\\CLSID\\{X}", Access::kRead, View::k64));
  // The user hive's Software is shared by both views.
  RegistryKey user32 = MustCreate(Hive::kCurrentUser, "Software\\Parlevox", View::k32);
  EXPECT_TRUE(RegistryKey::Open(Hive::kCurrentUser, "Software\\Parlevox", Access::kRead, View::k64));
}

TEST_F(RegistryPosixTest, ClassesRootMergesUserOverMachine) {
  // {A} is put in both hives, {B} in the user's alone and {C} in the machine's alone, so each way
  // a key can take part in the merge is covered.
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
  // The user's {A} has no ThreadingModel, so the read falls through to the machine's {A}. The
  // merge works value by value; a user key does not hide the whole machine key.
  EXPECT_EQ(*a->GetString("ThreadingModel"), "Apartment");
  auto clsid = RegistryKey::Open(Hive::kClassesRoot, "CLSID", Access::kRead);
  ASSERT_TRUE(clsid);
  // CLSID exists in both hives. Its sub-keys are joined into one sorted list, in which {A} appears
  // once.
  EXPECT_EQ(*clsid->SubKeyNames(), (std::vector<std::string>{"{A}", "{B}", "{C}"}));
  EXPECT_TRUE(RegistryKey::Open(Hive::kClassesRoot, "CLSID\\{C}", Access::kRead));
  EXPECT_FALSE(RegistryKey::Open(Hive::kClassesRoot, "CLSID\\{D}", Access::kRead));

  // A write goes to the hive that holds the key: the user's here.
  ASSERT_TRUE(a->SetString("CodeBase", "file:///x.dll"));
  EXPECT_EQ(*user.GetString("CodeBase"), "file:///x.dll");
  // Read through the machine hive's own handle, where no merge can supply the user's value.
  EXPECT_FALSE(machine.GetString("CodeBase"));
}

TEST_F(RegistryPosixTest, HiveFilesHaveTheirModesAndADamagedFileIsNeverOverwritten) {
  // A mask of 077 turns a requested 0644 into 0600, so the first mode check below passes only if
  // the hive file gets its mode whatever the mask is. The mask belongs to the whole process and is
  // put back before anything can end the test early.
  mode_t old_umask = ::umask(077);  // the machine hive must stay readable to local users anyway
  MustCreate(Hive::kLocalMachine, "SOFTWARE\\Parlevox");
  MustCreate(Hive::kCurrentUser, "Software\\Parlevox");
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(HiveFile("HKEY_LOCAL_MACHINE").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(HiveFile("HKEY_CURRENT_USER").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // JSON that stops in the middle, as a partly written file would. Create has to read the hive
  // before it can add a key, so it must fail there; comparing the bytes afterwards shows that no
  // fresh hive took the file's place.
  const std::string damaged = "{\"keys\": {\"SOFTWARE\": ";
  ASSERT_TRUE(WriteFileAtomic(HiveFile("HKEY_LOCAL_MACHINE"), damaged));
  auto k = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Other", Access::kReadWrite);
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().message().find("is damaged"), std::string::npos) << k.error().message();
  EXPECT_EQ(*ReadFile(HiveFile("HKEY_LOCAL_MACHINE")), damaged);
}

TEST_F(RegistryPosixTest, OnlyTheOwnerMayWriteTheMachineHive) {
  // File modes do not hold root back, so the refusals must be seen by another user, and only root
  // can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  RegistryKey k = MustCreate(Hive::kLocalMachine, "SOFTWARE\\Parlevox");
  ASSERT_TRUE(k.SetString("Secret", "abc"));
  // The other user needs search permission on both folders to reach the hive file at all; without
  // it the read check would fail for the wrong reason.
  ASSERT_EQ(::chmod(env_.dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(env_.registry_dir().c_str(), 0755), 0);
  // Giving up root cannot be undone, so a child process does it. The child reports by exit status,
  // since test failures recorded in its copy of memory would never reach the parent, and it leaves
  // by _exit, so that the fixture's destructor and the exit handlers run in the parent alone.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto ro = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kRead);
    if (!ro || *ro->GetString("Secret") != "abc") ::_exit(11);
    auto rw = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite);
    if (rw || !Is(rw.error(), ErrAccessDenied)) ::_exit(12);
    // The key already exists, so there is nothing to create; asking for write access is enough to
    // be refused.
    auto created = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite);
    if (created || !Is(created.error(), ErrAccessDenied)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status to read, so that case is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: read, 12: open for write, 13: create";
}

}  // namespace
}  // namespace parlevo::platform
