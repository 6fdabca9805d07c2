#include "base/flags.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tolvane::base {

const Error ErrHelp = Error::sentinel("flag: help requested");

FlagSet::Flag& FlagSet::add(std::string name, std::string usage, Kind kind, std::string defText) {
  Flag f{name, std::move(usage), kind, std::move(defText), nullptr, nullptr};
  auto [it, inserted] = flags_.insert_or_assign(std::move(name), std::move(f));
  return it->second;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_shared<std::string>(def);
  Flag& f = add(std::move(name), std::move(usage), Kind::String, def);
  f.value = v;
  f.set = [v](std::string_view s) {
    *v = std::string(s);
    return std::string();
  };
  return v.get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_shared<bool>(def);
  Flag& f = add(std::move(name), std::move(usage), Kind::Bool, def ? "true" : "false");
  f.value = v;
  f.set = [v](std::string_view s) -> std::string {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") *v = true;
    else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") *v = false;
    else return "parse error";
    return {};
  };
  return v.get();
}

namespace {
bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::string tmp(s);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(tmp.c_str(), &end, 0);
  if (errno != 0 || end != tmp.c_str() + tmp.size()) return false;
  out = v;
  return true;
}
}  // namespace

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  return IntChecked(std::move(name), def, std::move(usage), nullptr);
}

std::int64_t* FlagSet::IntChecked(std::string name, std::int64_t def, std::string usage,
                                  std::function<std::string(std::int64_t)> check) {
  auto v = std::make_shared<std::int64_t>(def);
  Flag& f = add(std::move(name), std::move(usage), Kind::Int, std::to_string(def));
  f.value = v;
  f.set = [v, check = std::move(check)](std::string_view s) -> std::string {
    std::int64_t n;
    if (!parseInt(s, n)) return "parse error";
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
  std::fprintf(out_, "%s\n", text.c_str());
  printUsage();
  if (mode_ == OnError::Exit) std::exit(2);
  return Error::make(std::move(text));
}

Result<bool> FlagSet::parseOne(std::size_t& i, const std::vector<std::string>& args) {
  const std::string& s = args[i];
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
  ++i;
  bool hasValue = false;
  std::string_view value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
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
      value = args[i];
      ++i;
    }
    std::string e = f.set(value);
    if (!e.empty()) {
      auto r = fail(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, e));
      return Result<bool>(boost::system::in_place_error, r.error());
    }
  }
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
  rest_.assign(args.begin() + std::ptrdiff_t(std::min(i, args.size())), args.end());
  return ok();
}

std::string FlagSet::usageText() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A name in back quotes in the usage text names the value; else the type does.
    std::string usage = f.usage;
    std::string typeName;
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        typeName = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + typeName + usage.substr(b + 1);
      }
    }
    if (typeName.empty()) {
      switch (f.kind) {
        case Kind::String: typeName = "string"; break;
        case Kind::Int: typeName = "int"; break;
        case Kind::Duration: typeName = "duration"; break;
        case Kind::Bool: break;
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    bool zero = (f.kind == Kind::String && f.defText.empty()) || (f.kind == Kind::Bool && f.defText == "false") ||
                (f.kind == Kind::Int && f.defText == "0") || (f.kind == Kind::Duration && f.defText == "0s");
    if (!zero) {
      if (f.kind == Kind::String) line += fmt::format(" (default {})", quote(f.defText));
      else line += fmt::format(" (default {})", f.defText);
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::printUsage() const {
  std::string text = usageText();
  std::fwrite(text.data(), 1, text.size(), out_);
}

}  // namespace tolvane::base
