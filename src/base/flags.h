// Command-line flags, one set per subcommand: "-name value", "-name=value", "--name",
// booleans alone or "=false"; parsing stops at the first non-flag or after "--".
// Exit-on-error: a bad flag prints the error and the listing and ends with status 2;
// -h, -help and --help print the listing and end with status 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tolvane::base {

class FlagSet {
 public:
  // How parse ends when the flags are wrong or help was asked for.
  enum class OnError { Exit, Return };

  explicit FlagSet(std::string name, OnError mode = OnError::Exit, std::FILE* out = stderr)
      : name_(std::move(name)), mode_(mode), out_(out) {}

  // Each returns where the parsed value will be found; the set owns it.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage);
  Duration* DurationFlag(std::string name, Duration def, std::string usage);
  // A text flag whose value check runs while parsing (an error text, or empty for fine); a
  // default that is kept is checked once parsing is done.
  std::string* StringChecked(std::string name, std::string def, std::string usage,
                             std::function<std::string(std::string_view)> check);
  // An integer flag whose value check runs while parsing (an error text, or empty for fine).
  std::int64_t* IntChecked(std::string name, std::int64_t def, std::string usage,
                           std::function<std::string(std::int64_t)> check);

  // Parses args (without the program and subcommand names). In Exit mode a bad flag or
  // help ends the process; in Return mode they come back as errors (ErrHelp for help).
  Result<void> parse(const std::vector<std::string>& args);

  const std::vector<std::string>& args() const { return rest_; }
  const std::string& name() const { return name_; }
  // Whether the flag was given on the command line.
  bool isSet(std::string_view name) const;

  // A paragraph that the listing ends with (empty: none).
  void setNote(std::string note) { note_ = std::move(note); }

  // "Usage of NAME:" and each flag with its usage and default, then the note.
  void printUsage() const;
  std::string usageText() const;

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    std::string defText;
    std::shared_ptr<void> value;
    std::function<std::string(std::string_view)> set;  // returns an error text or empty
    std::function<std::string(std::string_view)> check;  // text flags: the check of a kept default
  };
  Flag& add(std::string name, std::string usage, Kind kind, std::string defText);
  Result<bool> parseOne(std::size_t& i, const std::vector<std::string>& args);
  Result<void> fail(std::string text);

  std::string name_;
  OnError mode_;
  std::FILE* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> setFlags_;
  std::vector<std::string> rest_;
  std::string note_;
};

extern const Error ErrHelp;  // "flag: help requested"

}  // namespace tolvane::base
