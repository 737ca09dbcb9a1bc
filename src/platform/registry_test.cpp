/*
 * Checks the registry behaviour common to Windows and POSIX: typed values, names that ignore case,
 * error texts, listing and deleting keys, and writes from several processes. Tests often write
 * through one handle and read through another, which works because a handle shows the registry as
 * it is now and not as it was when opened. In the last test, child processes run
 * WriteRegistryValues and report back through their exit codes.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/testing/child_process.hpp"
#include "platform/testing/host.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

// env_ is a fixture member, so it is set up before a test body opens its first key and outlives
// the handles that the body holds.
class RegistryTest : public ::testing::Test {
 protected:
  // Returns an open read-write handle that the caller owns; dropping the result closes the handle
  // but keeps the key. EXPECT_TRUE is used because ASSERT_TRUE fits only void functions.
  static RegistryKey MustCreate(Hive hive, std::string_view path, View view = View::kDefault) {
    auto k = RegistryKey::Create(hive, path, Access::kReadWrite, view);
    EXPECT_TRUE(k) << k.error().message();
    return std::move(*k);
  }

  testing::TempEnv env_;
};

TEST_F(RegistryTest, ValuesRoundTripByTypeAndNameCase) {
  bool created = false;
  auto k = RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite, View::k64, &created);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(created);
  ASSERT_TRUE(k->SetString("Version", "1.0.32"));
  // The largest 32-bit number must come back as 4294967295, not sign-extended, and the next value,
  // 2^40, must not be cut to 32 bits.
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
  auto names = r->ValueNames();
  ASSERT_TRUE(names) << names.error().message();
  // Order is not under test here, because Wine lists names differently from Windows. After
  // sorting, the empty name comes first.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"", "Big", "Port", "Version"}));
  EXPECT_EQ(r->GetValue("version")->type, ValueType::kDword);

  // Starts as true, so a false below can only have been written by Create.
  bool again = true;
  ASSERT_TRUE(RegistryKey::Create(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kRead, View::k64, &again));
  EXPECT_FALSE(again);
}

TEST_F(RegistryTest, ValuesListInCreationOrder) {
  if (testing::UnderWine()) GTEST_SKIP() << "Wine lists a key's values sorted by name, Windows in creation order";
  RegistryKey k = MustCreate(Hive::kCurrentUser, "Software\\Parlevox");
  ASSERT_TRUE(k.SetString("Version", "1.0.32"));
  ASSERT_TRUE(k.SetDword("Port", 8376));
  ASSERT_TRUE(k.SetString("", "default value"));
  ASSERT_TRUE(k.SetDword("VERSION", 7));  // an overwrite keeps the value's place
  // Sorted names would put the empty one first, so this list can only come from creation order.
  // "Version" also keeps its first spelling and place after the write to "VERSION".
  EXPECT_EQ(*k.ValueNames(), (std::vector<std::string>{"Version", "Port", ""}));
}

TEST_F(RegistryTest, ErrorsReadLikeWindows) {
  RegistryKey k = MustCreate(Hive::kCurrentUser, "Software\\Parlevox");
  ASSERT_TRUE(k.SetDword("DashboardPort", 8376));

  auto missing_key = RegistryKey::Open(Hive::kCurrentUser, "Software\\Nope", Access::kRead);
  ASSERT_FALSE(missing_key);
  EXPECT_TRUE(Is(missing_key.error(), ErrNotFound));
  // The text is compared as well as the kind of error, because it must be the Windows wording on
  // other hosts too.
  EXPECT_EQ(missing_key.error().message(), "The system cannot find the file specified.");

  auto missing_value = k.GetString("DashboardURL");
  ASSERT_FALSE(missing_value);
  EXPECT_TRUE(Is(missing_value.error(), ErrNotFound));

  // The value exists but holds a number; GetString does not turn it into text.
  auto wrong_type = k.GetString("DashboardPort");
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(Is(wrong_type.error(), ErrUnexpectedType));

  auto ro = RegistryKey::Open(Hive::kCurrentUser, "Software\\Parlevox", Access::kRead);
  ASSERT_TRUE(ro);
  // Opening for reading succeeds; it is the write through that handle which is refused.
  Status denied = ro->SetString("DashboardURL", "x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Access is denied.");

  // Text that is not UTF-8 is refused and nothing else changes.
  Status bad_text = k.SetString("DashboardURL", "\xff\xfe");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "The parameter is incorrect.");
  EXPECT_EQ(*k.GetInteger("DashboardPort"), 8376u);

  EXPECT_TRUE(Is(k.DeleteValue("Nope").error(), ErrNotFound));
  // Deleting finds the value whatever the case of its name, as reading does.
  ASSERT_TRUE(k.DeleteValue("dashboardport"));
  EXPECT_TRUE(Is(k.GetInteger("DashboardPort").error(), ErrNotFound));

  // Deleting a key under an open handle: the handle reports it, as on Windows.
  ASSERT_TRUE(DeleteRegistryKey(Hive::kCurrentUser, "Software\\Parlevox"));
  EXPECT_TRUE(Is(k.SetString("a", "b").error(), ErrKeyDeleted));
  EXPECT_TRUE(Is(k.GetString("a").error(), ErrKeyDeleted));

  // The path has two backslashes in a row, so one key name between them is empty. That is refused
  // as a malformed path, not reported as a missing key.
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
  // A plain byte order would put "Chromium" before "brave", since capitals sort first; the list
  // must ignore case.
  EXPECT_EQ(*parent->SubKeyNames(), (std::vector<std::string>{"brave", "Chromium", "firefox"}));

  // Creating the command key above also made Chromium, shell and open, so Chromium has a sub-key
  // and cannot be deleted.
  Status has_children = DeleteRegistryKey(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\Chromium");
  ASSERT_FALSE(has_children);
  EXPECT_TRUE(Is(has_children.error(), ErrAccessDenied));
  // `run` is still open on this key, and the delete must succeed all the same, with the name in
  // another case.
  ASSERT_TRUE(DeleteRegistryKey(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\FIREFOX"));
  EXPECT_TRUE(Is(DeleteRegistryKey(Hive::kCurrentUser, "Software\\Clients\\StartMenuInternet\\firefox").error(),
                 ErrNotFound));
  // `parent` was opened before the deletes and must show their effect without being reopened.
  EXPECT_EQ(*parent->SubKeyNames(), (std::vector<std::string>{"brave", "Chromium"}));
}

// A second process of this program: opens the key, checks the value its parent wrote and adds
// its own 25 values, named after arg. 0 on success.
PARLEVO_TEST_CHILD(WriteRegistryValues) {
  // arg is the second argument of StartChild, so the child given "child3" writes child3_0 to
  // child3_24. Names never clash between children, and a missing value therefore means a lost
  // write.
  auto ck = RegistryKey::Open(Hive::kLocalMachine, "SOFTWARE\\Parlevox", Access::kReadWrite);
  if (!ck || *ck->GetInteger("Port") != 1) return 2;
  for (int i = 0; i < 25; ++i)
    if (!ck->SetDword(arg + "_" + std::to_string(i), static_cast<uint32_t>(i))) return 3;
  return 0;
}

TEST_F(RegistryTest, AnotherProcessSeesValuesAndConcurrentWritersLoseNothing) {
  RegistryKey k = MustCreate(Hive::kLocalMachine, "SOFTWARE\\Parlevox");
  ASSERT_TRUE(k.SetDword("Port", 1));
  constexpr int kChildren = 4;
  std::vector<std::unique_ptr<Child>> children;
  // All children are started before the first is waited for, so that their writes can overlap.
  for (int c = 0; c < kChildren; ++c) {
    auto child = testing::StartChild("WriteRegistryValues", "child" + std::to_string(c));
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait().exit_code, 0) << "2: read, 3: write";
  // Read-modify-write under the lock: no child's value was overwritten by another's copy.
  auto names = k.ValueNames();
  ASSERT_TRUE(names);
  // Port and 4 * 25 values from the children make 101.
  EXPECT_EQ(names->size(), 1u + kChildren * 25);
  EXPECT_EQ(*k.GetInteger("child3_24"), 24u);
}

}  // namespace
}  // namespace parlevo::platform
