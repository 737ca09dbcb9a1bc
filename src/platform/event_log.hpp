// The event-log writer: the service's own notices (started, stop requested, failures) that an
// administrator finds in the system's event log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"

namespace parlevo::platform {

// One event source. THREAD-SAFETY: implementations are safe for concurrent use.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Status Info(uint32_t id, std::string_view msg) = 0;
  virtual Status Warning(uint32_t id, std::string_view msg) = 0;
  virtual Status Error(uint32_t id, std::string_view msg) = 0;
  // Releases the source; later writes fail.
  virtual Status Close() = 0;
};

// Writes each event as one line, "<source> <LEVEL> [<id>]: <msg>", to sink (line breaks inside
// msg are escaped so an event stays one line). The fallback when the system log cannot be opened.
std::unique_ptr<EventLog> NewLineEventLog(std::string source, std::shared_ptr<LogSink> sink);
// The same on standard error.
std::unique_ptr<EventLog> NewStderrEventLog(std::string source);

// Opens the system event log under source. On Windows the registered event source; on POSIX
// always the standard-error writer (the journal picks it up under systemd).
Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source);

}  // namespace parlevo::platform
