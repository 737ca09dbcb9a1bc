// Test fixture shared by the store and dispatch tests: a temporary store file, a clock the test
// moves by hand and a log kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "outbox/outbox.hpp"
#include "platform/os/os.hpp"
#include "platform/testing/host.hpp"

namespace parlevo::outbox::test_support {

class ManualClock {
 public:
  explicit ManualClock(TimePoint t) : t_(t) {}
  TimePoint Now() const {
    std::lock_guard l(mu_);
    return t_;
  }
  void Advance(Duration d) {
    std::lock_guard l(mu_);
    t_ += d;
  }
  void Set(TimePoint t) {
    std::lock_guard l(mu_);
    t_ = t;
  }

 private:
  mutable std::mutex mu_;
  TimePoint t_;  // guarded by mu_
};

// 2026-03-02T10:00:00Z: inside the default allowed hours.
inline TimePoint BaseTime() { return FromUnixSeconds(1772445600); }

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are written in the local zone; the expectations are in UTC.
    platform::testing::SetTimeZone("UTC");
    dir_ = std::filesystem::temp_directory_path() /
           ("outbox_test_" + std::to_string(platform::os::ProcessId()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "outbox.db").string();
    clock_ = std::make_shared<ManualClock>(BaseTime());
    sink_ = std::make_shared<MemorySink>();
    Reopen();
  }
  void TearDown() override {
    box_.reset();
    std::filesystem::remove_all(dir_);
  }

  Clock TestClock() const {
    auto c = clock_;
    return [c] { return c->Now(); };
  }
  void Reopen() {
    if (box_) {
      ASSERT_TRUE(box_->Close());
    }
    box_.reset();
    auto box = Open(path_, Logger(sink_, LogLevel::kDebug), TestClock(), nullptr);
    ASSERT_TRUE(box) << box.error().message();
    box_ = std::move(*box);
  }

  Item NewItem(std::string recipient = "919876543210", std::string voucher = "sale") {
    return Item{.Recipient = std::move(recipient), .Kind = std::string(kKindText), .Text = "Invoice ready",
                .Voucher = std::move(voucher)};
  }
  Item MustEnqueue(Item item) {
    auto r = box_->Enqueue(std::move(item));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Item{};
  }
  Item MustGet(const std::string& id) {
    auto r = box_->Get(id);
    EXPECT_TRUE(r && *r) << (r ? "missing" : r.error().message());
    return r && *r ? **r : Item{};
  }
  // Writes raw bytes under an item's key, as a damaged file would hold them.
  void CorruptItem(const std::string& id) {
    ASSERT_TRUE(box_->DB()->Update([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto items, tx.GetBucket("items"));
      return items->Put(id, "{not json");
    }));
  }

  std::filesystem::path dir_;
  std::string path_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Outbox> box_;
};

}  // namespace parlevo::outbox::test_support
