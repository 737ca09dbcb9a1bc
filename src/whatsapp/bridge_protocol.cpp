/*
 * Turns the raw streams and replies of the bridge into what the rest of the service works with.
 * ReadLines cuts a byte stream into lines, ForwardLogLine turns a line of standard error into a
 * log entry, and the error builders map reply codes to sentinel errors. The functions keep no
 * state between calls.
 */
#include "whatsapp/bridge_protocol.hpp"

#include <vector>

#include "outbox/sender.hpp"
#include "whatsapp/library.hpp"

namespace parlevo::whatsapp::internal {

using json::Json;

Error NotConnected(std::string_view why) {
  std::string text = "websocket not connected";
  // For example, "whatsapp bridge stopped" gives "websocket not connected (whatsapp bridge
  // stopped)".
  if (!why.empty() && why != text) text += " (" + std::string(why) + ")";
  return Error(kErrClientNotConnected, std::move(text)).Also(outbox::ErrNotConnected);
}

Error ReplyError(const std::string& code, const std::string& text) {
  if (code == "not_connected") {
    // The words "not connected" must be in the text, so they are put in front when the bridge left
    // them out.
    Error e(kErrClientNotConnected,
            text.find("not connected") != std::string::npos ? text : "websocket not connected: " + text);
    return e.Also(outbox::ErrNotConnected);
  }
  if (code == "not_logged_in") return Error(kErrClientNotLoggedIn);
  if (code == "already_connected") {
    return Error(kErrAlreadyConnected,
                 text.find("already connected") != std::string::npos ? text : "already connected: " + text);
  }
  if (code == "bad_request" || code == "unknown_op") return Error("whatsapp bridge: " + text);
  // Library refusals keep their own text: the delivery code classifies sends by it.
  return Error(text.empty() ? "whatsapp bridge: " + code : text);
}

namespace {

// Rounds down to the nearest threshold: 35 is logged as info, and anything below 30 as debug.
LogLevel PinoLevel(int64_t level) {
  if (level >= 50) return LogLevel::kError;
  if (level >= 40) return LogLevel::kWarn;
  if (level >= 30) return LogLevel::kInfo;
  return LogLevel::kDebug;
}

}  // namespace

void ForwardLogLine(const Logger& log, std::string line) {
  // ReadLines measures only unfinished lines, so a complete line over the limit can still arrive
  // here.
  if (line.size() > kMaxLogLine) line.resize(kMaxLogLine);
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    log.Warn("whatsapp bridge output", {{"line", line}});
    return;
  }
  const Json& j = *parsed;
  // A line without a level counts as 40, a warning.
  LogLevel level = PinoLevel(j.value("level", int64_t{40}));
  std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "whatsapp bridge";
  std::vector<LogAttr> attrs;
  for (const auto& [k, v] : j.items()) {
    if (k == "level" || k == "time" || k == "msg" || k == "pid" || k == "hostname") continue;
    if (v.is_string()) attrs.push_back({k, v.get<std::string>()});
    else if (v.is_number_integer()) attrs.push_back({k, v.get<int64_t>()});
    else if (v.is_boolean()) attrs.push_back({k, v.get<bool>()});
    else attrs.push_back({k, json::Encode(v)});
  }
  log.Log(level, msg, attrs);
}

std::string GetString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t GetInt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

void ReadLines(const std::function<size_t(char*, size_t)>& read, size_t max_line, bool flush_tail,
               const std::function<void(std::string)>& on_line) {
  std::string buf;
  std::vector<char> chunk(65536);
  for (size_t n; (n = read(chunk.data(), chunk.size())) > 0;) {
    buf.append(chunk.data(), n);
    size_t start = 0;
    // With "a\nb\nc" in the buffer, a and b are handed over and c stays for the next read.
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(buf.substr(start, nl - start));
    }
    buf.erase(0, start);
    if (max_line > 0 && buf.size() > max_line) {
      on_line(std::move(buf));
      buf.clear();
    }
  }
  // Without flush_tail an unfinished last line is dropped, so a reply cut off by the bridge's
  // death is never parsed.
  if (flush_tail && !buf.empty()) on_line(std::move(buf));
}

}  // namespace parlevo::whatsapp::internal
