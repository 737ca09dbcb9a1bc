/*
 * Turns service notices into single text lines and hands them to a log sink. The three severity
 * methods differ only in the level word they pass to one shared writer, which builds the complete
 * line before a single sink call. Closing sets an atomic flag that the writer checks first; the
 * sink itself is not closed.
 */
#include "platform/event_log.hpp"

#include <atomic>

namespace parlevo::platform {
namespace {

class LineEventLog final : public EventLog {
 public:
  LineEventLog(std::string source, std::shared_ptr<LogSink> sink)
      : source_(std::move(source)), sink_(std::move(sink)) {}

  Status Info(uint32_t id, std::string_view msg) override { return Write("INFO", id, msg); }
  Status Warning(uint32_t id, std::string_view msg) override { return Write("WARNING", id, msg); }
  Status Error(uint32_t id, std::string_view msg) override { return Write("ERROR", id, msg); }
  Status Close() override {
    closed_ = true;
    return Ok();
  }

 private:
  Status Write(std::string_view level, uint32_t id, std::string_view msg) {
    if (closed_) return Fail("event log: closed");
    std::string line;
    // 24 covers the fixed text: " WARNING [", "]: " and the line feed take 14, leaving ten digits
    // for the largest id, 4294967295. Escaped line breaks may still make the string grow.
    line.reserve(source_.size() + msg.size() + 24);
    line.append(source_).append(" ").append(level).append(" [").append(std::to_string(id)).append("]: ");
    for (char c : msg) {
      if (c == '\n') line.append("\\n");
      else if (c == '\r') line.append("\\r");
      else line.push_back(c);
    }
    line.push_back('\n');
    sink_->Write(line);
    return Ok();
  }

  const std::string source_;
  const std::shared_ptr<LogSink> sink_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<EventLog> NewLineEventLog(std::string source, std::shared_ptr<LogSink> sink) {
  return std::make_unique<LineEventLog>(std::move(source), std::move(sink));
}

std::unique_ptr<EventLog> NewStderrEventLog(std::string source) {
  return NewLineEventLog(std::move(source), StderrSink());
}

}  // namespace parlevo::platform
