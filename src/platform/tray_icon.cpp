/*
 * Keeps a tray's state in memory behind one mutex. Run blocks its caller until Quit, while
 * NextClick hands out queued clicks in order; both wait on the same condition variable.
 */
#include "platform/tray_icon.hpp"

namespace parlevo::platform {

void HeadlessTray::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  // Called without the lock, so the callback may use the tray's other methods. A Quit from there,
  // or before Run, is not lost: quit_ stays set and the wait ends at once.
  if (on_ready) on_ready();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
  }
  if (on_exit) on_exit();
}

void HeadlessTray::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void HeadlessTray::SetIcon(const std::string& ico) {
  std::lock_guard lock(mu_);
  icon_ = ico;
}

void HeadlessTray::SetTooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

int HeadlessTray::AddItem(const TrayItem& item) {
  std::lock_guard lock(mu_);
  items_.push_back(item);
  // The id is the item's index, 0 for the first; items are never removed, so ids stay valid.
  return static_cast<int>(items_.size()) - 1;
}

void HeadlessTray::SetItemTitle(int id, std::string_view title) {
  std::lock_guard lock(mu_);
  if (id >= 0 && static_cast<size_t>(id) < items_.size()) items_[static_cast<size_t>(id)].title = title;
}

void HeadlessTray::SetItemChecked(int id, bool checked) {
  std::lock_guard lock(mu_);
  if (id >= 0 && static_cast<size_t>(id) < items_.size()) items_[static_cast<size_t>(id)].checked = checked;
}

int HeadlessTray::NextClick() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return quit_ || !clicks_.empty(); });
  // Quitting wins over clicks still in the queue.
  if (quit_) return -1;
  int id = clicks_.front();
  clicks_.pop_front();
  return id;
}

void HeadlessTray::Click(int id) {
  std::lock_guard lock(mu_);
  clicks_.push_back(id);
  // Wakes all waiters, since waking just one could pick Run, which ignores clicks.
  cv_.notify_all();
}

std::string HeadlessTray::Icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

std::string HeadlessTray::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::vector<TrayItem> HeadlessTray::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

}  // namespace parlevo::platform
