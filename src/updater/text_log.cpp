/*
 * Wraps a log sink so that each JSON object line becomes one line of key=value pairs. KeyValueSink
 * parses the line, joins the pairs with spaces, quotes where needed and hands the result to the
 * wrapped sink.
 */
#include "updater/text_log.hpp"

#include "base/json.hpp"

namespace parlevo::updater {
namespace {

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  return false;
}

std::string Text(const json::Ordered& v) {
  if (!v.is_string()) return v.dump();
  const std::string& s = v.get_ref<const std::string&>();
  // dump() adds the quotes and escapes inner quotes and line feeds, so a value stays on one line.
  return NeedsQuotes(s) ? json::Ordered(s).dump() : s;
}

class KeyValueSink : public LogSink {
 public:
  explicit KeyValueSink(std::shared_ptr<LogSink> out) : out_(std::move(out)) {}
  void Write(std::string_view line) override {
    Result<json::Ordered> rec = json::ParseOrdered(line);
    if (!rec || !rec->is_object()) {
      // Anything else passes on unchanged, so no line is lost.
      out_->Write(line);
      return;
    }
    std::string text;
    for (const auto& [key, value] : rec->items()) {
      if (!text.empty()) text += ' ';
      text += NeedsQuotes(key) ? json::Ordered(key).dump() : key;
      text += '=';
      text += Text(value);
    }
    text += '\n';
    out_->Write(text);
  }

 private:
  std::shared_ptr<LogSink> out_;
};

}  // namespace

std::shared_ptr<LogSink> TextSink(std::shared_ptr<LogSink> out) { return std::make_shared<KeyValueSink>(std::move(out)); }

}  // namespace parlevo::updater
