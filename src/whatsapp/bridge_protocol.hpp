// The bridge's line protocol: one JSON object per line on the child's standard output (replies
// matched to requests by ID, and events), its standard error forwarded to our log, and its error
// replies as the client library's errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace parlevo::whatsapp::internal {

inline constexpr size_t kMaxLogLine = 16 * 1024;

// Not connected in both senses the service reads: the library's "not connected" text, and the
// outbox's class that retries without blaming the account.
Error NotConnected(std::string_view why);
// The bridge's error reply as the contract's errors.
Error ReplyError(const std::string& code, const std::string& text);
// One stderr line of the bridge (pino JSON, or anything a crashing runtime prints) into our log.
void ForwardLogLine(const Logger& log, std::string line);

// A member of an object; empty or 0 when it is missing or of another type.
std::string GetString(const json::Json& j, const char* key);
int64_t GetInt(const json::Json& j, const char* key);

// Reads a stream to its end, handing over each line without its line feed. A line longer than
// max_line (0: no limit) is handed over in pieces rather than held in memory; an unterminated
// last line is handed over at the end when flush_tail is set.
void ReadLines(const std::function<size_t(char*, size_t)>& read, size_t max_line, bool flush_tail,
               const std::function<void(std::string)>& on_line);

}  // namespace parlevo::whatsapp::internal
