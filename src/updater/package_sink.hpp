// Where the package's bytes go as they arrive: its SHA-256 and its file, each on a thread of its
// own, so that neither the digest nor the disk holds up the download.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "loopback/sign.hpp"
#include "platform/sealed_file.hpp"

namespace parlevo::updater {

// Gathers appended bytes into blocks of kBlockBytes; a full block is hashed by one thread and
// written to the file by another while the caller fills the next, with at most kBlocks in use.
// The file is written in order and only by the writing thread until Finish returns.
// THREAD-SAFETY: Append and Finish from one thread; the workers are internal.
class PackageSink {
 public:
  static constexpr size_t kBlockBytes = 512 << 10;
  static constexpr size_t kBlocks = 8;

  explicit PackageSink(platform::SealedFile& file);
  // Stops the workers; bytes not yet finished are dropped.
  ~PackageSink();
  PackageSink(const PackageSink&) = delete;
  PackageSink& operator=(const PackageSink&) = delete;

  // false once writing has failed (Finish says why); the bytes are then not taken.
  bool Append(std::string_view data);
  // Waits until every byte is hashed and written: the lower-case hex SHA-256 of them all, or the
  // file's error.
  Result<std::string> Finish();

 private:
  enum Stage { kHash, kWrite, kStages };
  struct Block {
    std::string data;
    int pending = 0;  // stages still to see it; guarded by mu_
  };

  // Hands the block being filled to both stages and waits until the next one is free; false
  // when writing failed.
  bool Publish();
  void Work(std::stop_token st, Stage stage);

  platform::SealedFile& file_;
  loopback::Sha256 sha_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<Block, kBlocks> ring_;
  size_t filling_ = 0;                    // blocks handed over so far; the next one is filled
  std::array<size_t, kStages> done_{};    // blocks each stage has finished; guarded by mu_
  size_t published_ = 0;                  // guarded by mu_
  bool closed_ = false;                   // no more blocks; guarded by mu_
  std::optional<Error> failure_;          // the file's first error; guarded by mu_
  std::array<std::jthread, kStages> workers_;  // last: stopped and joined before what they use goes
};

}  // namespace parlevo::updater
