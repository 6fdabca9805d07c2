/*
 * Checks the command-line flag parser from both sides: the values it stores and the exact text it
 * prints. A struct defines one sample set of flags whose output goes to a captured file, and a
 * usage listing written out by hand is what that output is compared with. Tests of good input
 * share a fixture built on the struct, while the error and help tests build a new one for each
 * case. The rest make small sets of their own for listings, value checks, redefinition and the
 * mode that ends the process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/capture.h"
#include "base/flags.h"

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;

using testing::Capture;

// The flags of a subcommand, in the returning mode.
struct RunFlags {
  // Must stay above fs: members are built in declaration order and fs takes out.file() in its
  // initializer. Destruction runs in reverse, so the file also outlives the FlagSet.
  Capture out;
  FlagSet fs{"run", FlagSet::OnError::Return, out.file()};
  // These pointers come from fs and are read after parse(), so tests see a new value without
  // asking the set again.
  std::string* relay = fs.String("relay", "wss://relay.example", "relay URL");
  std::string* name = fs.String("name", "", "device name");
  bool* pair = fs.Bool("pair", false, "show a pairing code");
  bool* quiet = fs.Bool("q", false, "say less");
  std::int64_t* mb = fs.Int("mb", 64, "MiB to send");
  std::int64_t* count = fs.Int("count", 0, "how many");
  // The backquoted word becomes the value's name in the listing ("-wait wait" rather than "-wait
  // duration"), and the newline continues on a second indented line.
  Duration* wait = fs.DurationFlag("wait", 5min, "how long to `wait` for\nthe relay");
  Duration* grace = fs.DurationFlag("grace", 0s, "grace period");

  Result<void> parse(const std::vector<std::string>& args) { return fs.parse(args); }
  std::string output() { return out.text(); }
};

// Inheriting the struct lets test bodies use relay, fs or parse() directly. GoogleTest builds a
// new fixture object per test, so no flag value carries over between tests.
class Flags : public ::testing::Test, protected RunFlags {};

// Sorted by flag name, not by definition order. Defaults of "", false, 0 and 0s are left out, and
// the one-letter boolean has its text on the same line after a tab.
const char* const kUsage =
    "Usage of run:\n"
    "  -count int\n"
    "    \thow many\n"
    "  -grace duration\n"
    "    \tgrace period\n"
    "  -mb int\n"
    "    \tMiB to send (default 64)\n"
    "  -name string\n"
    "    \tdevice name\n"
    "  -pair\n"
    "    \tshow a pairing code\n"
    "  -q\tsay less\n"
    "  -relay string\n"
    "    \trelay URL (default \"wss://relay.example\")\n"
    "  -wait wait\n"
    "    \thow long to wait for\n"
    "    \tthe relay (default 5m0s)\n";

TEST_F(Flags, DefaultsStandWithoutArguments) {
  ASSERT_TRUE(parse({}));
  EXPECT_EQ(*relay, "wss://relay.example");
  EXPECT_EQ(*name, "");
  EXPECT_FALSE(*pair);
  EXPECT_EQ(*mb, 64);
  EXPECT_EQ(*wait, 5min);
  EXPECT_TRUE(fs.args().empty());
  EXPECT_FALSE(fs.isSet("relay"));
  EXPECT_EQ(output(), "");
}

TEST_F(Flags, ParsesEveryForm) {
  // Mixes one and two dashes, and values after "=" or as the next argument. "-3" is taken as the
  // value of -count despite its dash. "devices" ends the flags, so the later "-name x" stays in
  // args() and name keeps "my phone".
  ASSERT_TRUE(parse({"-relay", "wss://a", "--name=my phone", "-pair", "--q=true", "-mb=0x10", "--wait", "1m30s",
                     "-count", "-3", "devices", "-name", "x"}));
  EXPECT_EQ(*relay, "wss://a");
  EXPECT_EQ(*name, "my phone");
  EXPECT_TRUE(*pair);
  EXPECT_TRUE(*quiet);
  EXPECT_EQ(*mb, 16);
  EXPECT_EQ(*wait, 90s);
  EXPECT_EQ(*count, -3);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"devices", "-name", "x"}));
  EXPECT_TRUE(fs.isSet("name"));
  EXPECT_TRUE(fs.isSet("count"));
  EXPECT_FALSE(fs.isSet("grace"));
}

TEST_F(Flags, BooleansTakeNoSeparateValue) {
  ASSERT_TRUE(parse({"-pair=false", "-q", "false", "-mb", "1"}));
  EXPECT_FALSE(*pair);
  // A flag counts as set because it was given, even when the value equals its default.
  EXPECT_TRUE(fs.isSet("pair"));
  EXPECT_TRUE(*quiet);
  EXPECT_EQ(*mb, 64);  // "false" ended the flags
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"false", "-mb", "1"}));
}

TEST_F(Flags, StopsAfterDoubleDashAndAtPlainArguments) {
  // One set is parsed four times here, and args() holds only the latest call's leftovers: the lone
  // "--" empties a list that held two entries.
  ASSERT_TRUE(parse({"-q", "--", "-pair", "x"}));
  EXPECT_FALSE(*pair);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"-pair", "x"}));
  ASSERT_TRUE(parse({"-", "-pair"}));  // a lone dash is an argument
  EXPECT_FALSE(*pair);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"-", "-pair"}));
  ASSERT_TRUE(parse({"--"}));
  EXPECT_TRUE(fs.args().empty());
  ASSERT_TRUE(parse({"-name", "--", "rest"}));  // a value may look like anything
  EXPECT_EQ(*name, "--");
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"rest"}));
}

// A leading 0 means octal, so 017 is 1*8+7 = 15, and an underscore may follow a base prefix.
// INT64_MIN is included because its magnitude is one more than INT64_MAX, so it can't be read as a
// positive number and then negated.
TEST_F(Flags, IntegersAsGoWritesThem) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {{"0", 0},      {"42", 42},       {"+7", 7},      {"-7", -7},     {"0x1F", 31},
               {"0X1f", 31},  {"017", 15},      {"0o17", 15},   {"0O17", 15},   {"0b101", 5},
               {"1_000", 1000}, {"0x_1f", 31},  {"-0", 0},
               {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    ASSERT_TRUE(parse({"-count", c.in})) << c.in;
    EXPECT_EQ(*count, c.want) << c.in;
  }
}

// Malformed numbers and numbers too large get different words: "08" fails because 8 is no octal
// digit, while 9223372036854775808 is well formed but one past INT64_MAX. Unknown flags are
// reported with one dash however they were typed, and quoted values show control and invalid bytes
// as escapes.
TEST(FlagErrors, InGoWords) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-zzz"}, "flag provided but not defined: -zzz"},
      {{"--zzz=1"}, "flag provided but not defined: -zzz"},
      {{"-count", "abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count="}, "invalid value \"\" for flag -count: parse error"},
      {{"-count", "1.5"}, "invalid value \"1.5\" for flag -count: parse error"},
      {{"-count", " 5"}, "invalid value \" 5\" for flag -count: parse error"},
      {{"-count", "08"}, "invalid value \"08\" for flag -count: parse error"},
      {{"-count", "1__0"}, "invalid value \"1__0\" for flag -count: parse error"},
      {{"-count", "_1"}, "invalid value \"_1\" for flag -count: parse error"},
      {{"-count", "1_"}, "invalid value \"1_\" for flag -count: parse error"},
      {{"-count", "0x"}, "invalid value \"0x\" for flag -count: parse error"},
      {{"-count", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-count", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -count: value out of range"},
      {{"-count", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -count: value out of range"},
      {{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-wait=soon"}, "invalid value \"soon\" for flag -wait: parse error"},
      {{"-name", "caf\u00e9", "-count", "\t\xff"}, "invalid value \"\\t\\xff\" for flag -count: parse error"},
      {{"-pair=maybe"}, "invalid boolean value \"maybe\" for -pair: parse error"},
      {{"-pair="}, "invalid boolean value \"\" for -pair: parse error"},
      {{"-name", "x", "-relay"}, "flag needs an argument: -relay"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    // A new set and capture per case, since text() returns everything written so far and earlier
    // messages would break the exact comparison.
    RunFlags f;
    auto r = f.parse(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_FALSE(r.error().is(ErrHelp));
    // The message, then the listing.
    EXPECT_EQ(f.output(), std::string(c.want) + "\n" + kUsage);
  }
}

// Help is recognised although the set defines no such flag. It prints the listing with no message
// before it, and it stops parsing: the unknown -zzz after -help is never reported.
TEST(FlagErrors, HelpInAnySpelling) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-h=1"}, {"-pair", "-help", "-zzz"}}) {
    RunFlags f;
    auto r = f.parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrHelp));
    EXPECT_EQ(r.error().text(), "flag: help requested");
    EXPECT_EQ(f.output(), kUsage);
  }
}

TEST_F(Flags, ListingAsPrintDefaults) {
  EXPECT_EQ(fs.usageText(), kUsage);
  fs.printUsage();
  EXPECT_EQ(output(), kUsage);
}

// An empty pair of backquotes names nothing and just vanishes, leaving two spaces in "extra
// name". String defaults are quoted and escaped, so a single space stays visible, and 1500ms
// prints as 1.5s.
TEST(FlagListing, DefaultsAndNames) {
  FlagSet fs("bench", FlagSet::OnError::Return);
  fs.Bool("v", true, "verbose");
  fs.Bool("x", false, "extra `` name");
  fs.String("token", "", "relay access `token`");
  fs.String("space", " ", "one space");
  fs.String("quoted", "a\"b\n", "odd default");
  fs.Int("neg", -1, "negative");
  fs.DurationFlag("tick", 1500ms, "tick");
  fs.DurationFlag("neg-tick", -1s, "backwards");
  EXPECT_EQ(fs.usageText(),
            "Usage of bench:\n"
            "  -neg int\n"
            "    \tnegative (default -1)\n"
            "  -neg-tick duration\n"
            "    \tbackwards (default -1s)\n"
            "  -quoted string\n"
            "    \todd default (default \"a\\\"b\\n\")\n"
            "  -space string\n"
            "    \tone space (default \" \")\n"
            "  -tick duration\n"
            "    \ttick (default 1.5s)\n"
            "  -token token\n"
            "    \trelay access token\n"
            "  -v\tverbose (default true)\n"
            "  -x\textra  name\n");
  FlagSet unnamed("", FlagSet::OnError::Return);
  EXPECT_EQ(unnamed.usageText(), "Usage:\n");
}

TEST(FlagCheck, CheckedIntegersReportTheCheck) {
  Capture out;
  {
    FlagSet fs("bench", FlagSet::OnError::Return, out.file());
    // The check returns an empty string to accept a value; other text becomes the reason in the
    // error.
    auto* mb = fs.IntChecked("mb", 64, "MiB", [](std::int64_t v) {
      return v < 1 ? std::string("must be at least 1") : std::string();
    });
    ASSERT_TRUE(fs.parse({"-mb", "2"}));
    EXPECT_EQ(*mb, 2);
    auto r = fs.parse({"-mb", "0"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid value \"0\" for flag -mb: must be at least 1");
    // Still 2 from the earlier parse: a rejected value is not stored.
    EXPECT_EQ(*mb, 2);
  }
}

TEST(FlagCheck, CheckedTextsCheckTheGivenValueAndAKeptDefault) {
  auto check = [](std::string_view v) { return v.starts_with("ws") ? std::string() : std::string("no scheme"); };
  Capture out;
  FlagSet fs("run", FlagSet::OnError::Return, out.file());
  std::string* relay = fs.StringChecked("relay", "ws://default", "relay URL", check);
  ASSERT_TRUE(fs.parse({}));
  EXPECT_EQ(*relay, "ws://default");
  auto r = fs.parse({"-relay", "relay.example"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value \"relay.example\" for flag -relay: no scheme");
  EXPECT_EQ(*relay, "ws://default");

  // A default that came from somewhere else (the environment) is checked once parsing ends.
  FlagSet bad("run", FlagSet::OnError::Return, out.file());
  // The returned pointer is dropped because only the result of parse() matters here.
  bad.StringChecked("relay", "relay.example", "relay URL", check);
  r = bad.parse({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value \"relay.example\" for flag -relay: no scheme");
  // ... unless the flag replaces it.
  FlagSet replaced("run", FlagSet::OnError::Return, out.file());
  std::string* v = replaced.StringChecked("relay", "relay.example", "relay URL", check);
  ASSERT_TRUE(replaced.parse({"-relay=wss://x"}));
  EXPECT_EQ(*v, "wss://x");
}

// The note follows the flags after a blank line.
TEST(FlagListing, TheNoteEndsTheListing) {
  FlagSet fs("run", FlagSet::OnError::Return);
  fs.Bool("pair", false, "show a pairing code");
  fs.setNote("The default relay is ours.");
  EXPECT_EQ(fs.usageText(), "Usage of run:\n  -pair\n    \tshow a pairing code\n\nThe default relay is ours.\n");
}

TEST(FlagDefinition, RedefinitionIsAProgrammingError) {
  FlagSet fs("run", FlagSet::OnError::Return);
  std::string* first = fs.String("relay", "a", "relay URL");
  EXPECT_THROW(fs.Bool("relay", false, "again"), std::logic_error);
  // The failed redefinition must leave the first flag working, with its pointer still receiving
  // values.
  ASSERT_TRUE(fs.parse({"-relay", "b"}));
  EXPECT_EQ(*first, "b");
}

TEST(FlagExit, ExitModeEndsTheProcess) {
  // This style runs the test binary again for each death test instead of continuing in a bare
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("run", FlagSet::OnError::Exit);
    fs.Bool("pair", false, "show a pairing code");
    (void)fs.parse(args);
    // Reached only if parse() returns. 7 differs from the 2 and 0 expected of parse() itself, so
    // the exit code tells who ended the process.
    std::exit(7);
  };
  // The pattern is matched against the child's stderr, so this also shows where output goes when
  // no FILE is given.
  EXPECT_EXIT(run({"-zzz"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -zzz\nUsage of run:\n");
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "Usage of run:\n  -pair\n");
  // The empty pattern matches any output; only the exit code counts.
  EXPECT_EXIT(run({"-pair"}), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tolvane::base
