/*
 * Builds each log record as one complete line of JSON in a local string and hands it to a sink in
 * a single Write, so the sink's lock is enough to keep lines from different threads apart.
 * Attributes fixed on a child logger are formatted once, when the child is made, and pasted into
 * its later lines. Records below the minimum level, or without a sink, are dropped before any
 * formatting.
 */
#include "base/log.hpp"

#include <cmath>
#include <cstdio>

#include "base/json.hpp"

namespace parlevo {
namespace {

class FileSink : public LogSink {
 public:
  explicit FileSink(FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Write and flush share one lock, so a line reaches the stream whole and is not left in the
    // stdio buffer if the process dies later.
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  FILE* f_;
};

// Going through the JSON encoder supplies the quotes and escapes, and replaces invalid UTF-8
// instead of throwing.
void AppendString(std::string& out, std::string_view s) { out += json::Encode(json::Json(std::string(s))); }

void AppendValue(std::string& out, const LogValue& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literal for NaN or infinity, and the library would dump them as null, so
          // they are written as strings.
          if (std::isfinite(x)) {
            out += json::Json(x).dump();
          } else {
            AppendString(out, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
          }
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          AppendString(out, FormatRFC3339(x));
        } else if constexpr (std::is_same_v<T, Duration>) {
          AppendString(out, FormatDuration(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            AppendString(out, x[i]);
          }
          out += ']';
        } else {
          // Only int64_t and uint64_t get here; a new variant alternative that to_string does not
          // accept needs its own branch above.
          out += std::to_string(x);
        }
      },
      value.v);
}

// The leading comma is why attributes can be appended only after an existing member, such as msg.
void AppendAttr(std::string& out, const LogAttr& a) {
  out += ',';
  AppendString(out, a.key);
  out += ':';
  AppendValue(out, a.value);
}

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::shared_ptr<LogSink> StdoutSink() {
  // One sink per stream for the whole process, so loggers that share stdout also share its mutex.
  static auto sink = std::make_shared<FileSink>(stdout);
  return sink;
}
std::shared_ptr<LogSink> StderrSink() {
  static auto sink = std::make_shared<FileSink>(stderr);
  return sink;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}
std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}
std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}
// Text takes the lock, and the mutex is not recursive, so it must not be held here. A needle may
// span several lines.
bool MemorySink::Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel min, Clock clock)
    : sink_(std::move(sink)), min_(min), clock_(std::move(clock)) {}

Logger Logger::With(std::string key, LogValue value) const {
  Logger child = *this;
  AppendAttr(child.prefix_, LogAttr{std::move(key), std::move(value)});
  return child;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Checked before the list is copied into a vector, which keeps disabled levels cheap.
  if (!Enabled(level)) return;
  Log(level, msg, std::vector<LogAttr>(attrs));
}

void Logger::Log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  if (!Enabled(level)) return;
  std::string line = "{\"time\":";
  AppendString(line, FormatRFC3339(clock_ ? clock_() : SystemNow()));
  line += ",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendString(line, msg);
  // prefix_ goes before the call's own attributes; a key used in both appears twice in the line.
  line += prefix_;
  for (const auto& a : attrs) AppendAttr(line, a);
  line += "}\n";
  sink_->Write(line);
}

}  // namespace parlevo
