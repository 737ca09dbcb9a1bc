/*
 * Exercises the store through its public interface against a real file: key order, bucket
 * separation, rollback, snapshots, locking and survival of an abrupt exit. The fixture opens a
 * fresh store for each test, and its helpers read committed state back through a View, so a test
 * writes in one transaction and checks from another. Two child entry points run in a second
 * process and report by exit code, since locking between processes and a sudden exit cannot be
 * shown from inside one. The fixture holds the store's lock while it is open, so a test must close
 * it before a child can open the same path.
 */
#include "kv/kv.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/os/os.hpp"
#include "platform/testing/child_process.hpp"

namespace parlevo::kv {
namespace {

namespace fs = std::filesystem;

// Drops the bucket handle, which is valid only inside the transaction, and keeps just the status,
// so a callback can return this call directly.
Status MakeBucket(Tx& tx, std::string_view name) {
  ASSIGN_OR_RETURN(Bucket b, tx.CreateBucketIfNotExists(name));
  (void)b;
  return Ok();
}

class KvTest : public ::testing::Test {
 protected:
  // The process ID and test name in the directory keep test processes running side by side apart.
  // Leftovers under the same name are removed first, so Open starts from an empty store.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv_test_" + std::to_string(platform::os::ProcessId()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
    auto db = DB::Open(path_, Options{.lock_timeout = std::chrono::milliseconds(200)});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // The store is destroyed before its directory is removed, so its files are no longer open when
  // they are deleted.
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  // Collects the keys in visiting order, copying each one because the views end with the callback.
  // A missing bucket gives an empty list, so an empty result alone does not prove that the bucket
  // exists. Failures use EXPECT because ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> Keys(std::string_view bucket, std::string_view from = {}, bool reverse = false) {
    std::vector<std::string> out;
    Status s = db_->View([&](Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto b, tx.GetBucket(bucket));
      if (!b) return Ok();
      return b->ForEach(
          [&](std::string_view k, std::string_view) {
            out.emplace_back(k);
            return true;
          },
          from, reverse);
    });
    EXPECT_TRUE(s) << s.error().message();
    return out;
  }

  // Keeps three outcomes apart: an error that Is kErrBucketNotFound for a missing bucket, an empty
  // optional for a missing key, and the value otherwise. The rollback tests depend on this
  // difference.
  Result<std::optional<std::string>> GetValue(std::string_view bucket, std::string_view key) {
    std::optional<std::string> out;
    Status s = db_->View([&](Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto b, tx.GetBucket(bucket));
      if (!b) return Fail(Error(kErrBucketNotFound));
      ASSIGN_OR_RETURN(out, b->Get(key));
      return Ok();
    });
    if (!s) return Fail(s.error());
    return out;
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

TEST_F(KvTest, KeysIterateInBytewiseOrderBothWays) {
  // Includes bytes above 0x7f and a NUL, which a text collation would order differently.
  const std::vector<std::string> keys = {std::string("a\0b", 3), "a", "ab", "b", "\xff", "\x80", "B", ""};
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(Bucket b, tx.CreateBucketIfNotExists("t"));
    // The keys go in unsorted, so the order read back has to come from the store and not from
    // insertion.
    for (const auto& k : keys) RETURN_IF_ERROR(b.Put(k, "v" + k));
    return Ok();
  }));
  std::vector<std::string> sorted = keys;
  // std::string compares characters as unsigned bytes, so this sort gives the expected order: "",
  // "B", "a", "a\0b", "ab", "b", 0x80, 0xff.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(Keys("t"), sorted);
  std::vector<std::string> rev(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(Keys("t", {}, true), rev);
  // The start key is inclusive in both directions, so "ab" appears in the forward and the reverse
  // result.
  EXPECT_EQ(Keys("t", "ab"), (std::vector<std::string>{"ab", "b", "\x80", "\xff"}));
  EXPECT_EQ(Keys("t", "ab", true), (std::vector<std::string>{"ab", std::string("a\0b", 3), "a", "B", ""}));

  std::vector<std::string> prefixed;
  ASSERT_TRUE(db_->View([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto b, tx.GetBucket("t"));
    return b->ForEachPrefix("a", [&](std::string_view k, std::string_view v) {
      // Not "v" + std::string(k): GCC 12 at -O3 flags that with a false -Wrestrict.
      EXPECT_EQ(v, std::string("v").append(k));
      prefixed.emplace_back(k);
      return true;
    });
  }));
  EXPECT_EQ(prefixed, (std::vector<std::string>{"a", std::string("a\0b", 3), "ab"}));
}

TEST_F(KvTest, BucketsAreSeparateAndCreatedOnDemand) {
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto missing, tx.GetBucket("x"));
    EXPECT_FALSE(missing.has_value());
    ASSIGN_OR_RETURN(Bucket x, tx.CreateBucketIfNotExists("x"));
    ASSIGN_OR_RETURN(Bucket y, tx.CreateBucketIfNotExists("y"));
    RETURN_IF_ERROR(x.Put("k", "in x"));
    RETURN_IF_ERROR(y.Put("k", "in y"));
    RETURN_IF_ERROR(y.Put("k", "in y again"));
    // Deleting an absent key must succeed here; an error would leave the callback early and roll
    // back both buckets.
    RETURN_IF_ERROR(y.Delete("absent"));
    return Ok();
  }));
  EXPECT_EQ(GetValue("x", "k").value(), "in x");
  EXPECT_EQ(GetValue("y", "k").value(), "in y again");
  EXPECT_EQ(GetValue("y", "nope").value(), std::nullopt);
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status { return tx.DeleteBucket("x"); }));
  EXPECT_TRUE(Is(GetValue("x", "k").error(), kErrBucketNotFound));
  Status again = db_->Update([&](Tx& tx) -> Status { return tx.DeleteBucket("x"); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrBucketNotFound));
}

TEST_F(KvTest, ReadTransactionRefusesWrites) {
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status { return MakeBucket(tx, "t"); }));
  Status s = db_->View([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto b, tx.GetBucket("t"));
    // The refusal comes back as the callback's own status, and View must pass it on with its
    // identity intact for the Is check below.
    return b->Put("k", "v");
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrTxNotWritable));
}

TEST_F(KvTest, FailedUpdateLeavesNothingBehind) {
  Status s = db_->Update([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(Bucket b, tx.CreateBucketIfNotExists("t"));
    RETURN_IF_ERROR(b.Put("k", "v"));
    return Fail("boom");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "boom");
  // The error is a missing bucket, not a missing key: creating the bucket was rolled back together
  // with the Put.
  EXPECT_TRUE(Is(GetValue("t", "k").error(), kErrBucketNotFound));
}

TEST_F(KvTest, BatchRollsBackOnlyTheFailingCall) {
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status { return MakeBucket(tx, "t"); }));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = std::to_string(t) + "/" + std::to_string(i);
        // Refuses i = 0, 5, 10, 15 and 20, which is 5 of the 25 calls in each thread.
        bool fail = i % 5 == 0;
        Status s = db_->Batch([&](Tx& tx) -> Status {
          ASSIGN_OR_RETURN(auto b, tx.GetBucket("t"));
          RETURN_IF_ERROR(b->Put(key, "v"));
          // The failure comes after the Put, so the key stays out of the store only if this call's
          // write is really undone.
          if (fail) return Fail("refused " + key);
          return Ok();
        });
        if (fail) {
          EXPECT_FALSE(s);
          if (!s) {
            EXPECT_EQ(s.error().message(), "refused " + key);
          }
          ++failures;
        } else {
          EXPECT_TRUE(s) << s.error().message();
          // The caller returns only after its write is committed.
          EXPECT_EQ(GetValue("t", key).value(), "v");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 * 25 / 5 = 40 refused calls, which leaves 200 - 40 = 160 keys for the next check.
  EXPECT_EQ(failures.load(), kThreads * kPerThread / 5);
  EXPECT_EQ(Keys("t").size(), static_cast<size_t>(kThreads * kPerThread - failures.load()));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(GetValue("t", std::to_string(t) + "/0").value(), std::nullopt);
}

TEST_F(KvTest, ReaderSeesCommittedSnapshotWhileWriterRuns) {
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(Bucket b, tx.CreateBucketIfNotExists("t"));
    return b.Put("k", "old");
  }));
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto b, tx.GetBucket("t"));
    RETURN_IF_ERROR(b->Put("k", "new"));
    // A View from inside the write sees the state before it.
    EXPECT_EQ(GetValue("t", "k").value(), "old");
    return Ok();
  }));
  EXPECT_EQ(GetValue("t", "k").value(), "new");
}

TEST_F(KvTest, SecondOpenerInThisProcessTimesOut) {
  // The fixture's db_ still holds the lock, so this open must give up after its own 100 ms
  // timeout.
  auto second = DB::Open(path_, Options{.lock_timeout = std::chrono::milliseconds(100)});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrLockTimeout));
  EXPECT_EQ(second.error().message(), "timeout");
  // After Close the file is free again, and the data is still there.
  ASSERT_TRUE(db_->Update([&](Tx& tx) -> Status {
    ASSIGN_OR_RETURN(Bucket b, tx.CreateBucketIfNotExists("t"));
    return b.Put("k", "kept");
  }));
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(db_->Close());  // idempotent
  EXPECT_FALSE(db_->View([](Tx&) { return Ok(); }));
  // db_ is closed but not yet destroyed, so this open shows that Close itself releases the lock,
  // without help from the destructor.
  auto reopened = DB::Open(path_, Options{.lock_timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(reopened) << reopened.error().message();
  db_ = std::move(*reopened);
  EXPECT_EQ(GetValue("t", "k").value(), "kept");
}

// A second process of this program opens the store at arg: 0 when the lock kept it out.
PARLEVO_TEST_CHILD(OpenLockedStore) {
  auto second = DB::Open(arg, Options{.lock_timeout = std::chrono::milliseconds(100)});
  return second ? 1 : (Is(second.error(), kErrLockTimeout) ? 0 : 2);
}

TEST_F(KvTest, SecondOpenerInAnotherProcessTimesOut) {
  platform::testing::ChildRun run = platform::testing::RunChild("OpenLockedStore", path_);
  EXPECT_EQ(run.exit_code, 0) << "1: the child opened the locked file; 2: it failed otherwise\n" << run.output;
}

// Writes 4 x 30 keys to the store at arg from four threads, unflushed (every third then Sync, every
// fifth refused, every seventh a flushed Batch), each seen by a reader at once; then the process
// ends without closing the store. Exit 0 when every write and read went as expected.
PARLEVO_TEST_CHILD(WriteUnsyncedThenDie) {
  auto db = DB::Open(arg, Options{.lock_timeout = std::chrono::milliseconds(500)});
  // Exit code 2 means that setup failed, which keeps it apart from 1, a wrong result in the
  // threads below.
  if (!db || !(*db)->Update([](Tx& tx) -> Status { return MakeBucket(tx, "t"); })) return 2;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        // Capturing i and key by reference works because Batch and BatchUnsynced return only after
        // this function has run, even when another caller's thread runs it.
        auto put = [&](Tx& tx) -> Status {
          ASSIGN_OR_RETURN(auto b, tx.GetBucket("t"));
          RETURN_IF_ERROR(b->Put(key, "v"));
          if (i % 5 == 0) return Fail("refused");
          return Ok();
        };
        Status s = i % 7 == 0 ? (*db)->Batch(put) : (*db)->BatchUnsynced(put);
        // Counts a mismatch when success coincides with a call meant to be refused, or failure
        // with one meant to succeed. For i = 5 the call fails, so false == true adds nothing; for
        // i = 1, true == false adds nothing either.
        if (s.has_value() == (i % 5 == 0)) ++wrong;
        if (i % 3 == 0 && !(*db)->Sync()) ++wrong;
        std::optional<std::string> seen;
        Status read = (*db)->View([&](Tx& tx) -> Status {
          ASSIGN_OR_RETURN(auto b, tx.GetBucket("t"));
          ASSIGN_OR_RETURN(seen, b->Get(key));
          return Ok();
        });
        // The same test applied to the read: a refused key must be absent, and an accepted one
        // must be visible even if no Sync has followed it.
        if (!read || seen.has_value() == (i % 5 == 0)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  // _Exit skips destructors and does not flush stdio, so the store is never closed, while the
  // output the parent prints on failure is flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(wrong.load() == 0 ? 0 : 1);
}

// A commit left unflushed is visible at once and, written to the log, outlives the process that
// made it; a refused call is rolled back alone whichever way it was batched.
TEST_F(KvTest, UnsyncedCommitsAreSeenAtOnceAndOutliveTheProcess) {
  // Releases the lock and closes the file, so that the child can open the store.
  db_.reset();
  platform::testing::ChildRun run = platform::testing::RunChild("WriteUnsyncedThenDie", path_);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto reopened = DB::Open(path_, Options{.lock_timeout = std::chrono::milliseconds(500)});
  ASSERT_TRUE(reopened) << reopened.error().message();
  db_ = std::move(*reopened);
  // Each thread has 6 of its 30 calls refused (i = 0, 5, 10, 15, 20, 25), leaving 24 keys, or 96
  // in total.
  EXPECT_EQ(Keys("t").size(), 4u * 24u);
  for (int t = 0; t < 4; ++t) {
    // Key 1 went through BatchUnsynced with no Sync of its own, and key 5 was refused on that same
    // path.
    EXPECT_EQ(GetValue("t", std::to_string(t) + "/1").value(), "v");
    EXPECT_EQ(GetValue("t", std::to_string(t) + "/5").value(), std::nullopt);
  }
  EXPECT_TRUE(db_->Sync());  // nothing left to flush: returns at once
}

}  // namespace
}  // namespace parlevo::kv
