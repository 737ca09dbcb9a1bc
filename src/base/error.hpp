// Error values: a full message text plus sentinel codes that survive wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlevo {

// A sentinel identifies a kind of error by its address; its text is the message of an unwrapped
// instance. Define sentinels as `inline constexpr Sentinel kErrX{"pkg: text"};` at namespace scope.
struct Sentinel {
  std::string_view text;
};

// Context sentinels, shared by every blocking operation.
inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

// Error is a plain value. THREAD-SAFETY: immutable after construction; copy freely.
class Error {
 public:
  // An error with no sentinel.
  Error(std::string message) : message_(std::move(message)) {}  // NOLINT: implicit on purpose
  Error(const char* message) : message_(message) {}              // NOLINT
  // The sentinel itself.
  Error(const Sentinel& s) : message_(s.text), codes_{&s} {}  // NOLINT
  // A sentinel carrying another text (for example "outbox: permanent failure: bad file").
  Error(const Sentinel& s, std::string message) : message_(std::move(message)), codes_{&s} {}

  const std::string& message() const { return message_; }
  bool Is(const Sentinel& s) const {
    for (const Sentinel* c : codes_)
      if (c == &s) return true;
    return false;
  }
  // Adds a sentinel without changing the text (an error can be of several kinds at once).
  Error& Also(const Sentinel& s) {
    if (!Is(s)) codes_.push_back(&s);
    return *this;
  }
  const std::vector<const Sentinel*>& codes() const { return codes_; }

 private:
  std::string message_;
  std::vector<const Sentinel*> codes_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "prefix: message", keeping every sentinel of err.
inline Error Wrap(Error err, std::string_view prefix) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + err.message().size());
  msg.append(prefix).append(": ").append(err.message());
  Error out(std::move(msg));
  for (const Sentinel* c : err.codes()) out.Also(*c);
  return out;
}
// Wraps with a sentinel too: "s.text: message" that Is(s) and Is(every code of err).
inline Error WrapAs(Error err, const Sentinel& s) {
  Error out = Wrap(std::move(err), s.text);
  out.Also(s);
  return out;
}

inline bool Is(const Error& err, const Sentinel& s) { return err.Is(s); }

}  // namespace parlevo

#define PARLEVO_CONCAT_INNER(a, b) a##b
#define PARLEVO_CONCAT(a, b) PARLEVO_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define RETURN_IF_ERROR(expr)                                                         \
  do {                                                                                \
    auto&& parlevo_status_ = (expr);                                                  \
    if (!parlevo_status_.has_value()) return ::parlevo::Fail(std::move(parlevo_status_).error()); \
  } while (0)

// Declares or assigns lhs from a Result expression, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(PARLEVO_CONCAT(parlevo_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                 \
  if (!tmp.has_value()) return ::parlevo::Fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
