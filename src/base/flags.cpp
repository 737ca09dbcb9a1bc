/*
 * Parses command lines in the style of Go's flag package. Flags are registered first, each call
 * handing back a pointer to the stored value; Parse then writes through the same storage and keeps
 * the arguments after the flags in rest_. Parsing stops at the first problem, and flags set before
 * it keep their new values.
 */
#include "base/flags.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <variant>

namespace parlevo {

// The alternative held by value is the flag's type: Parse and Usage choose their handling by it,
// and Parse assigns only within it.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string def_text;
  std::variant<bool, std::string, int64_t> value;
};

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
FlagSet::~FlagSet() = default;

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  flags_.push_back(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), def ? "true" : "false", def}));
  // Each Flag has its own heap allocation, so this pointer stays valid when flags_ grows.
  return &std::get<bool>(flags_.back()->value);
}
std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // The default is needed twice, as text for Usage and as the starting value, so it is copied
  // before def is moved.
  std::string text = def;
  flags_.push_back(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), std::move(text), std::move(def)}));
  return &std::get<std::string>(flags_.back()->value);
}
int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  flags_.push_back(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), std::to_string(def), def}));
  return &std::get<int64_t>(flags_.back()->value);
}

// The first match wins if a name was registered twice.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = header_.empty() ? "Usage of " + program_ + ":\n" : header_;
  for (const auto& f : flags_) {
    out += "  -" + f->name;
    if (std::holds_alternative<std::string>(f->value)) out += " string";
    if (std::holds_alternative<int64_t>(f->value)) out += " int";
    out += "\n    \t" + f->usage;
    bool zero = f->def_text.empty() || f->def_text == "false" || f->def_text == "0";
    if (!zero) {
      if (std::holds_alternative<std::string>(f->value))
        out += " (default \"" + f->def_text + "\")";
      else
        out += " (default " + f->def_text + ")";
    }
    out += "\n";
  }
  return out;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  // Prints the message and the usage itself, so a caller has no need to print a kErrBadFlag error
  // again.
  auto fail = [&](std::string msg) -> Status {
    std::fprintf(stderr, "%s\n%s", msg.c_str(), Usage().c_str());
    return Fail(Error(kErrBadFlag, std::move(msg)));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      // Steps past "--", so that it does not appear in rest_.
      ++i;
      break;
    }
    std::string_view body = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string_view name = body;
    std::optional<std::string> value;
    // Only the first '=' splits: "-name=a=b" gives the value "a=b", and "-name=" gives an empty
    // value, not a missing one.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    Flag* f = Find(name);
    if (!f) {
      // Reached only when the program has not defined a flag of that name itself.
      if (name == "h" || name == "help") {
        std::fprintf(stderr, "%s", Usage().c_str());
        return Fail(kErrHelp);
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A boolean takes its value only after '='. In "-debug false" the flag becomes true, and
    // "false" ends the flags and goes to rest_.
    if (auto* b = std::get_if<bool>(&f->value)) {
      if (!value) {
        *b = true;
      } else if (*value == "1" || *value == "t" || *value == "T" || *value == "true" || *value == "TRUE" ||
                 *value == "True") {
        *b = true;
      } else if (*value == "0" || *value == "f" || *value == "F" || *value == "false" || *value == "FALSE" ||
                 *value == "False") {
        *b = false;
      } else {
        return fail("invalid boolean value \"" + *value + "\" for -" + std::string(name) + ": parse error");
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken as it stands, even with a leading dash: "-name -debug" sets
      // name to "-debug".
      value = args[++i];
    }
    if (auto* s = std::get_if<std::string>(&f->value)) {
      *s = *value;
    } else if (auto* n = std::get_if<int64_t>(&f->value)) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
      // The whole text must be a number in range: "12x" stops early and is refused, and *n keeps
      // its old value.
      if (ec != std::errc() || p != value->data() + value->size())
        return fail("invalid value \"" + *value + "\" for flag -" + std::string(name) + ": parse error");
      *n = v;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

Status FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

void ParseOrExit(FlagSet& fs, int argc, char** argv) {
  auto st = fs.Parse(argc, argv);
  if (st) return;
  // Asking for help is no failure and exits with 0; a bad flag exits with 2. Parse has already
  // printed the text for both.
  std::exit(st.error().Is(kErrHelp) ? 0 : 2);
}

}  // namespace parlevo
