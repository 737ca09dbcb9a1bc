// The notification-area icon with its tooltip and menu. On Windows it is a Shell_NotifyIcon icon
// with a pop-up menu; where the desktop offers no notification area the tray is headless: the
// same calls are kept and nothing is drawn, so the program around it works the same.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlevo::platform {

struct TrayItem {
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool checkbox = false;
  bool checked = false;
  bool separator = false;
};

// THREAD-SAFETY: Run on the main thread; every other method from any thread (the facility
// serialises them with its message loop).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon and runs the facility's loop on the calling thread. on_ready runs once the
  // icon exists; after Quit, on_exit runs and Run returns.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  virtual void Quit() = 0;
  // ico: an ICO file's bytes.
  virtual void SetIcon(const std::string& ico) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // Appends a menu item (or separator) and returns its id.
  virtual int AddItem(const TrayItem& item) = 0;
  virtual void SetItemTitle(int id, std::string_view title) = 0;
  virtual void SetItemChecked(int id, bool checked) = 0;
  // Waits for the next click on an item; its id, or -1 once the tray quit.
  virtual int NextClick() = 0;
  // Whether an icon is actually drawn.
  virtual bool Shown() const = 0;
};

// Keeps icon, tooltip and menu in memory and draws nothing; Click queues a click as the user's
// would. A drawn tray builds on it.
class HeadlessTray : public TrayIcon {
 public:
  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void Quit() override;
  void SetIcon(const std::string& ico) override;
  void SetTooltip(std::string_view text) override;
  int AddItem(const TrayItem& item) override;
  void SetItemTitle(int id, std::string_view title) override;
  void SetItemChecked(int id, bool checked) override;
  int NextClick() override;
  bool Shown() const override { return false; }

  void Click(int id);
  std::string Icon() const;
  std::string Tooltip() const;
  std::vector<TrayItem> Items() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;              // guarded by mu_
  std::string icon_, tooltip_;     // guarded by mu_
  std::vector<TrayItem> items_;    // guarded by mu_
  std::deque<int> clicks_;         // guarded by mu_
};

// The system's tray, or a HeadlessTray where there is none.
std::unique_ptr<TrayIcon> NewTrayIcon(std::string_view app_name);

}  // namespace parlevo::platform
