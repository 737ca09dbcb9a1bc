#include "updater/package_sink.hpp"

#include <algorithm>


namespace parlevo::updater {

PackageSink::PackageSink(platform::SealedFile& file) : file_(file) {
  for (Block& b : ring_) b.data.reserve(kBlockBytes);
  workers_[kHash] = std::jthread([this](std::stop_token st) { Work(st, kHash); });
  workers_[kWrite] = std::jthread([this](std::stop_token st) { Work(st, kWrite); });
}

PackageSink::~PackageSink() {
  for (std::jthread& w : workers_) w.request_stop();
}

bool PackageSink::Append(std::string_view data) {
  while (!data.empty()) {
    Block& b = ring_[filling_ % kBlocks];
    size_t n = std::min(data.size(), kBlockBytes - b.data.size());
    b.data.append(data.substr(0, n));
    data.remove_prefix(n);
    if (b.data.size() == kBlockBytes && !Publish()) return false;
  }
  return true;
}

bool PackageSink::Publish() {
  std::unique_lock lock(mu_);
  ring_[filling_ % kBlocks].pending = kStages;
  published_ = ++filling_;
  cv_.notify_all();
  // The next block to fill is free once both stages are past it.
  Block& next = ring_[filling_ % kBlocks];
  cv_.wait(lock, [&] { return next.pending == 0 || failure_; });
  if (failure_) return false;
  next.data.clear();
  return true;
}

void PackageSink::Work(std::stop_token st, Stage stage) {
  for (size_t i = 0;; ++i) {
    Block* b = nullptr;
    bool failed = false;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return published_ > i || closed_; }) || published_ <= i) return;
      b = &ring_[i % kBlocks];
      failed = failure_.has_value();
    }
    // The block is not touched by anyone else until this stage lets go of it.
    if (stage == kHash) {
      sha_.Update(b->data);
    } else if (!failed) {
      if (Status w = file_.Write(b->data); !w) {
        std::lock_guard lock(mu_);
        failure_ = w.error();
      }
    }
    {
      std::lock_guard lock(mu_);
      --b->pending;
      done_[stage] = i + 1;
    }
    cv_.notify_all();
  }
}

Result<std::string> PackageSink::Finish() {
  {
    std::unique_lock lock(mu_);
    // After a failure the block being filled may still be in use: nothing more is handed over.
    if (failure_) return Fail(*failure_);
    if (!ring_[filling_ % kBlocks].data.empty()) {
      ring_[filling_ % kBlocks].pending = kStages;
      published_ = ++filling_;
    }
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_[kHash] == published_ && done_[kWrite] == published_; });
    if (failure_) return Fail(*failure_);
  }
  return sha_.HexDigest();
}

}  // namespace parlevo::updater
