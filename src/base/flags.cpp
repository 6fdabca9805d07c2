/*
 * Keeps a set of typed flags and reads a command line into them. Each defining method allocates
 * its value, stores a setter for it in flags_ and hands out a raw pointer, so flags have to be
 * defined before parse runs. parse calls parseOne until the flags end; parseOne finds the entry,
 * runs its setter and notes the name in setFlags_. A failure goes through fail, which prints the
 * reason and the listing and then exits or returns an error, depending on mode_.
 */
#include "base/flags.h"

#include "base/log.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane::base {

const Error ErrHelp = Error::sentinel("flag: help requested");

// The reference stays valid while further flags are added, because a std::map does not move its
// entries. The callers fill in value and set through it.
FlagSet::Flag& FlagSet::add(std::string name, std::string usage, Kind kind, std::string defText) {
  // A second definition would free the value the first one handed out.
  if (flags_.contains(name)) throw std::logic_error(fmt::format("{} flag redefined: {}", name_, name));
  // name is copied here because the next line moves it into the map key. A check left empty means
  // that parse does not test the default.
  Flag f{name, std::move(usage), kind, std::move(defText), nullptr, nullptr};
  auto [it, inserted] = flags_.emplace(std::move(name), std::move(f));
  return it->second;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_shared<std::string>(def);
  Flag& f = add(std::move(name), std::move(usage), Kind::String, def);
  f.value = v;
  // The setter shares ownership of the value with f.value. It accepts any text, the empty one
  // included, and so never reports an error.
  f.set = [v](std::string_view s) {
    *v = std::string(s);
    return std::string();
  };
  return v.get();
}

std::string* FlagSet::StringChecked(std::string name, std::string def, std::string usage,
                                    std::function<std::string(std::string_view)> check) {
  auto v = std::make_shared<std::string>(def);
  Flag& f = add(std::move(name), std::move(usage), Kind::String, def);
  f.value = v;
  // check is copied into the setter, since it is moved into f.check below: the setter tests a
  // given value, f.check a kept default. It must hold a callable, as the setter calls it without
  // testing for an empty one.
  f.set = [v, check](std::string_view s) {
    if (std::string e = check(s); !e.empty()) return e;
    *v = std::string(s);
    return std::string();
  };
  f.check = std::move(check);
  return v.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_shared<bool>(def);
  // usageText compares this text with "false" to decide whether to show the default.
  Flag& f = add(std::move(name), std::move(usage), Kind::Bool, def ? "true" : "false");
  f.value = v;
  f.set = [v](std::string_view s) -> std::string {
    // Other spellings, such as "yes" or "tRUE", are a parse error and leave the value unchanged.
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") *v = true;
    else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") *v = false;
    else return "parse error";
    return {};
  };
  return v.get();
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Whether the underscores of a number stand only between digits (or after a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1f" passes.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      // Refuses a leading underscore and a doubled one, as in "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

enum class NumError { None, Syntax, Range };

// An integer as Go writes one: an optional sign, then decimal, 0x hexadecimal, 0o or 0
// octal, or 0b binary digits, with underscores allowed between digits.
NumError parseInt(std::string_view s0, std::int64_t& out) {
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError::Syntax;
  // Keeps the base prefix, which underscoreOK has to see.
  const std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls through to octal, where "x"
    // is no digit and gives Syntax; a lone "0" leaves no digits and yields 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  constexpr std::uint64_t limit = std::uint64_t(1) << 63;  // |min int64|
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = unsigned(lower(c) - 'a' + 10);
    } else {
      return NumError::Syntax;
    }
    if (d >= base) return NumError::Syntax;
    // Tests before multiplying, so that n never exceeds 2^63. With n = 922337203685477580 in base
    // 10, a next digit 8 gives exactly 2^63 and passes, while 9 is out of range.
    if (n > (limit - d) / base) return NumError::Range;
    n = n * base + d;
  }
  // The loop skips underscores wherever they stand; their places are judged here.
  if (underscores && !underscoreOK(digits)) return NumError::Syntax;
  // A magnitude of 2^63 fits only with a minus sign.
  if (!neg && n >= limit) return NumError::Range;
  // Negating as unsigned avoids signed overflow: 2^63 becomes the smallest int64.
  out = neg ? std::int64_t(std::uint64_t(0) - n) : std::int64_t(n);
  return NumError::None;
}

}  // namespace

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  // The nullptr becomes an empty std::function, which the setter skips.
  return IntChecked(std::move(name), def, std::move(usage), nullptr);
}

std::int64_t* FlagSet::IntChecked(std::string name, std::int64_t def, std::string usage,
                                  std::function<std::string(std::int64_t)> check) {
  auto v = std::make_shared<std::int64_t>(def);
  Flag& f = add(std::move(name), std::move(usage), Kind::Int, std::to_string(def));
  f.value = v;
  // Only the setter holds check. f.check stays empty, so parse does not test a kept integer
  // default.
  f.set = [v, check = std::move(check)](std::string_view s) -> std::string {
    // Parses into a local, so a refused number leaves the flag's value as it was.
    std::int64_t n = 0;
    switch (parseInt(s, n)) {
      case NumError::Syntax: return "parse error";
      case NumError::Range: return "value out of range";
      case NumError::None: break;
    }
    if (check) {
      if (std::string e = check(n); !e.empty()) return e;
    }
    *v = n;
    return {};
  };
  return v.get();
}

Duration* FlagSet::DurationFlag(std::string name, Duration def, std::string usage) {
  auto v = std::make_shared<Duration>(def);
  Flag& f = add(std::move(name), std::move(usage), Kind::Duration, formatDuration(def));
  f.value = v;
  f.set = [v](std::string_view s) -> std::string {
    auto d = parseDuration(s);
    // A duration that is out of range also ends here, as parseDuration does not tell the causes
    // apart.
    if (!d) return "parse error";
    *v = *d;
    return {};
  };
  return v.get();
}

bool FlagSet::isSet(std::string_view name) const {
  for (const auto& n : setFlags_) {
    if (n == name) return true;
  }
  return false;
}

Result<void> FlagSet::fail(std::string text) {
  // Under systemd the reason a service did not start is an error in the journal.
  const char* priority = out_ == stderr && isJournalStream(2) ? "<3>" : "";
  // The priority goes only into the printed line, not into the returned error.
  std::fprintf(out_, "%s%s\n", priority, text.c_str());
  printUsage();
  if (mode_ == OnError::Exit) std::exit(2);
  return Error::make(std::move(text));
}

// Returns true after taking one flag and false where the flags end. i then stands at the first
// argument not yet used.
Result<bool> FlagSet::parseOne(std::size_t& i, const std::vector<std::string>& args) {
  const std::string& s = args[i];
  // An empty argument and a lone "-" are not flags; i stays on them, so they begin rest_.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++i;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    auto r = fail("bad flag syntax: " + s);
    return Result<bool>(boost::system::in_place_error, r.error());
  }
  // From here on i points at the argument that may hold the value.
  ++i;
  bool hasValue = false;
  std::string_view value;
  // The first "=" splits, so "-a=b=c" gives "a" the value "b=c", and "-a=" gives it an empty
  // value.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Looked at only after flags_, so a set may define its own "h" or "help".
    if (name == "help" || name == "h") {
      printUsage();
      if (mode_ == OnError::Exit) std::exit(0);
      return Result<bool>(boost::system::in_place_error, ErrHelp);
    }
    auto r = fail(fmt::format("flag provided but not defined: -{}", name));
    return Result<bool>(boost::system::in_place_error, r.error());
  }
  Flag& f = it->second;
  if (f.kind == Kind::Bool) {
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the flags.
    std::string e = f.set(hasValue ? value : std::string_view("true"));
    if (!e.empty()) {
      auto r = fail(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, e));
      return Result<bool>(boost::system::in_place_error, r.error());
    }
  } else {
    if (!hasValue) {
      if (i >= args.size()) {
        auto r = fail(fmt::format("flag needs an argument: -{}", name));
        return Result<bool>(boost::system::in_place_error, r.error());
      }
      // Taken as it stands, even when it begins with "-" or is "--".
      value = args[i];
      ++i;
    }
    std::string e = f.set(value);
    if (!e.empty()) {
      auto r = fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, e));
      return Result<bool>(boost::system::in_place_error, r.error());
    }
  }
  // Reached only when the setter accepted the value, so isSet does not report refused flags.
  setFlags_.emplace_back(name);
  return true;
}

Result<void> FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    auto r = parseOne(i, args);
    if (!r) return r.error();
    if (!*r) break;
  }
  // i is already past a "--", so that is left out of the rest, while a first non-flag is kept.
  rest_.assign(args.begin() + std::ptrdiff_t(std::min(i, args.size())), args.end());
  // A checked flag that was not given keeps its default, which may come from the
  // environment: it has to pass the same check.
  for (const auto& [name, f] : flags_) {
    if (!f.check || isSet(name)) continue;
    // The cast holds because only StringChecked fills f.check, and its value is a std::string.
    const std::string& value = *std::static_pointer_cast<std::string>(f.value);
    if (std::string e = f.check(value); !e.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, e));
    }
  }
  return ok();
}

std::string FlagSet::usageText() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A name in back quotes in the usage text names the value; else the type does.
    std::string usage = f.usage;
    std::string typeName;
    bool named = false;
    // "write to `file` now" gives the type name "file" and the usage "write to file now". A single
    // back quote stays in the text.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        typeName = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + typeName + usage.substr(b + 1);
        named = true;
      }
    }
    if (!named) {
      switch (f.kind) {
        case Kind::String: typeName = "string"; break;
        case Kind::Int: typeName = "int"; break;
        case Kind::Duration: typeName = "duration"; break;
        case Kind::Bool: break;
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // "  -v" is four characters, so a one-letter flag without a type name has its usage on the
    // same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // These texts must match what the defining methods store as the default, such as "0s" from
    // formatDuration.
    bool zero = (f.kind == Kind::String && f.defText.empty()) || (f.kind == Kind::Bool && f.defText == "false") ||
                (f.kind == Kind::Int && f.defText == "0") || (f.kind == Kind::Duration && f.defText == "0s");
    if (!zero) {
      if (f.kind == Kind::String) line += fmt::format(" (default {})", quote(f.defText));
      else line += fmt::format(" (default {})", f.defText);
    }
    out += line + "\n";
  }
  if (!note_.empty()) out += "\n" + note_ + (note_.back() == '\n' ? "" : "\n");
  return out;
}

void FlagSet::printUsage() const {
  std::string text = usageText();
  std::fwrite(text.data(), 1, text.size(), out_);
}

}  // namespace tolvane::base
