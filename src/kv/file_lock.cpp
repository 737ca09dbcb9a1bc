/*
 * Takes the lock by trying, sleeping and trying again, until an attempt succeeds, the lock call
 * itself fails or the deadline passes.
 */
#include "kv/file_lock.hpp"

#include <thread>

#include "kv/kv.hpp"

namespace parlevo::kv::internal {

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds timeout, int mode) {
  auto file = platform::LockFile::Open(path, mode);
  if (!file) return Fail("kv: " + file.error().message());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto taken = file->TryLock();
    if (!taken) return Fail("kv: lock " + path + ": " + taken.error().message());
    if (*taken) return FileLock(std::move(*file));
    auto now = std::chrono::steady_clock::now();
    // The deadline is checked after an attempt, so even a zero timeout tries once, and the sleep
    // below is always positive.
    if (now >= deadline) return Fail(Error(kErrLockTimeout));
    // Another process holds the file; it is polled because the lock has no timed wait.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses run 5, 10, 20 and 40 ms, then stay at 50.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace parlevo::kv::internal
