// Structured logging: one JSON object per line (time, level, msg, then attributes in call order).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace parlevo {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute value. Errors are written as their text; durations in Go's text form.
struct LogValue {
  std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool, TimePoint, Duration,
               std::vector<std::string>>
      v;
  LogValue(std::nullptr_t) : v(nullptr) {}
  LogValue(std::string s) : v(std::move(s)) {}
  LogValue(std::string_view s) : v(std::string(s)) {}
  LogValue(const char* s) : v(std::string(s)) {}
  LogValue(int x) : v(int64_t{x}) {}
  LogValue(long x) : v(int64_t{x}) {}
  LogValue(long long x) : v(int64_t{x}) {}
  LogValue(unsigned x) : v(uint64_t{x}) {}
  LogValue(unsigned long x) : v(uint64_t{x}) {}
  LogValue(unsigned long long x) : v(uint64_t{x}) {}
  LogValue(double x) : v(x) {}
  LogValue(bool x) : v(x) {}
  LogValue(TimePoint t) : v(t) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d) : v(std::chrono::duration_cast<Duration>(d)) {}
  LogValue(const Error& e) : v(e.message()) {}
  // A list of texts, written as a JSON array of strings.
  LogValue(std::vector<std::string> list) : v(std::move(list)) {}
  // An absent error logs as null, a present one as its text.
  template <typename T>
  LogValue(const std::expected<T, Error>& r) : v(nullptr) {
    if (!r) v = r.error().message();
  }
};

struct LogAttr {
  std::string key;
  LogValue value;
};

// Where formatted lines go. THREAD-SAFETY: implementations serialise Write themselves.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;  // line ends with '\n'
};
// Writes to a stdio stream (stdout by default) under a mutex.
std::shared_ptr<LogSink> StdoutSink();
std::shared_ptr<LogSink> StderrSink();
// Keeps every line in memory; for tests.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Logger is a cheap value sharing a sink; With/Component make children that add attributes.
// A default-constructed Logger discards everything.
// THREAD-SAFETY: safe for concurrent use.
class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, LogLevel min = LogLevel::kInfo, Clock clock = nullptr);

  Logger With(std::string key, LogValue value) const;
  Logger Component(std::string_view name) const { return With("component", std::string(name)); }

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kError, msg, attrs); }
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;
  void Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;

  bool Enabled(LogLevel level) const { return sink_ && level >= min_; }

 private:
  std::shared_ptr<LogSink> sink_;
  LogLevel min_ = LogLevel::kInfo;
  Clock clock_;
  std::string prefix_;  // attributes of With, already formatted as ,"k":v
};

}  // namespace parlevo
