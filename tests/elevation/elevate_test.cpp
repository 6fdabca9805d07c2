// Elevation through the approval prompt (with the system replaced), the Windows argument
// quoting, and enable-rdp's registry change.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "elevate.h"
#include "platform/files.h"
#include "setup_checks.h"

namespace tolvane::agentcmd {
namespace {

// Removes a test's temporary folder with what is left in it, and says whether it is gone (the C
// library's remove() takes no folders on Windows).
bool removeTree(const std::string& dir) {
  // A path made from char8_t text is read as UTF-8 on every platform, while Windows would read
  // plain char text in its own code page.
  std::u8string u8(dir.begin(), dir.end());
  std::filesystem::path p(u8);
  std::error_code ec;
  // The result is not used: a failed removal shows in the exists() check below, and a folder that
  // was already gone counts as removed.
  std::filesystem::remove_all(p, ec);
  return !std::filesystem::exists(p, ec);
}

// Quotes are put around an argument only if it is empty or holds a space or tab. A double quote is
// always escaped. Backslashes are doubled only in front of a quote, including the closing one: the
// two before the quote in two\\"q x become four, plus one for the quote itself, while those in
// C:\dir\file stay single.
TEST(QuoteArg, WindowsRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"Front Desk", R"("Front Desk")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},  // backslashes alone stay as they are
      {R"(back\"quote)", R"(back\\\"quote)"},
      {R"(two\\"q x)", R"("two\\\\\"q x")"},
      {R"(end\\ x\\)", R"("end\\ x\\\\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.in), c.want) << c.in;
  // The empty last argument must come out as a pair of quotes, or it would vanish from the command
  // line.
  EXPECT_EQ(joinArgs({"install", "-name", "Front Desk", ""}), R"(install -name "Front Desk" "")");
}

// An elevation whose prompt is a function of the test, and a report file in a test folder.
struct FakeSystem {
  bool elevated = false;
  std::string dir;
  std::string report;           // the report file made
  std::string params;           // what the prompt was asked to run
  std::string redirected;       // where this process's output was sent
  int prompts = 0;
  // Plays the elevated run: it gets the path of the report and returns the run's exit status, or
  // an error when the prompt itself failed.
  std::function<base::Result<unsigned long>(const std::string&)> onPrompt;

  // The callables that use state capture this, so changing a field later affects an Elevation
  // already made, and the FakeSystem must outlive it.
  Elevation elevation() {
    return Elevation{
        [this] { return elevated; },
        [] { return base::Result<std::string>(std::string("/opt/tolvane/tolvane-agent")); },
        [this]() -> base::Result<std::string> {
          report = dir + "/tolvane-agent-1234.txt";
          // The report exists, empty, before the prompt runs, so a run that writes nothing still
          // leaves a file to read.
          if (auto made = platform::replaceFile(report, ""); !made) return made.error();
          return report;
        },
        [this](const std::string& exe, const std::string& p) -> base::Result<unsigned long> {
          // The count and the parameters are stored before onPrompt is called, because a test's
          // function may read both while it runs.
          ++prompts;
          EXPECT_EQ(exe, "/opt/tolvane/tolvane-agent");
          params = p;
          return onPrompt(report);
        },
        [this](const std::string& report) { redirected = report; },
    };
  }
};

class AsAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::makeTempDir("tolvane-elevate-");
    ASSERT_TRUE(dir.has_value());
    sys.dir = *dir;
    outPath = sys.dir + "/out.txt";
    // Binary mode keeps line ends as written on Windows too, so the text comparisons and the
    // offsets from ftell() hold.
    out = std::fopen(outPath.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
  }
  void TearDown() override {
    // Closed first, since Windows does not normally delete a file that is still open.
    std::fclose(out);
    platform::removeFile(outPath);
    platform::removeFile(sys.report);
    EXPECT_TRUE(removeTree(sys.dir)) << sys.dir;
  }
  std::string printed() {
    // The code under test writes through the stdio buffer, while the file is read back by its
    // path. Without the flush the last output would be missing. The result is the whole file, not
    // just what is new.
    std::fflush(out);
    return platform::readFile(outPath).value();
  }
  bool reportExists() { return !sys.report.empty() && platform::readFile(sys.report).has_value(); }

  FakeSystem sys;
  std::string outPath;
  std::FILE* out = nullptr;
};

TEST_F(AsAdminTest, AlreadyElevatedRunsInPlaceWithoutAReport) {
  // onPrompt stays unset, so a prompt made by mistake would throw as well as being counted.
  sys.elevated = true;
  Args got;
  Error err = asAdmin("enable-rdp", {"-x"}, [&](const Args& a) { got = a; return Error(); }, sys.elevation(), out);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, Args{"-x"});
  EXPECT_EQ(sys.prompts, 0);
  EXPECT_TRUE(sys.report.empty());
}

TEST_F(AsAdminTest, ElevatedRunGetsItsArgumentsWholeAndItsReportIsShown) {
  sys.onPrompt = [](const std::string& report) -> base::Result<unsigned long> {
    EXPECT_TRUE(platform::replaceFile(report, "Installed.\n").has_value());
    return 0ul;
  };
  bool ranHere = false;
  Error err = asAdmin("install", {"-name", "Front Desk"}, [&](const Args&) { ranHere = true; return Error(); },
                      sys.elevation(), out);
  EXPECT_FALSE(err);
  EXPECT_FALSE(ranHere);
  // -report and its path come right after the command's name, ahead of the caller's own arguments,
  // and "Front Desk" is quoted so that it stays one argument.
  EXPECT_EQ(sys.params, "install -report " + quoteArg(sys.report) + R"( -name "Front Desk")");
  EXPECT_EQ(printed(), "Installed.\n");
  EXPECT_FALSE(reportExists());
}

TEST_F(AsAdminTest, FailuresOfTheElevatedRun) {
  // A non-zero exit status ends as errReported, even when the report is empty. An error from the
  // prompt itself is handed on with its own text and nothing is printed.
  struct Case {
    const char* name;
    base::Result<unsigned long> outcome;
    std::string reportText;
    bool reported;        // ends with errReported
    std::string errText;  // else this error
  } cases[] = {
      {"failed run", 1ul, "2026/12/15 10:00:00 the service exists\n", true, ""},
      {"killed run", 0xC000013Aul, "", true, ""},
      {"declined", Error::make("administrator approval was declined"), "", false, "administrator approval was declined"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys.onPrompt = [&](const std::string& report) {
      // Without a text the report stays the empty file that FakeSystem made.
      if (!c.reportText.empty()) {
        EXPECT_TRUE(platform::replaceFile(report, c.reportText).has_value());
      }
      return c.outcome;
    };
    // The cases share one output file, so the position before the run marks where this case's text
    // begins. The first case prints 39 characters, so the second one is compared from offset 39.
    long before = std::ftell(out);
    Error err = asAdmin("uninstall", {}, [](const Args&) { return Error(); }, sys.elevation(), out);
    ASSERT_TRUE(err);
    if (c.reported) {
      EXPECT_TRUE(err.is(errReported));
    } else {
      EXPECT_EQ(err.text(), c.errText);
    }
    EXPECT_EQ(printed().substr(std::size_t(before)), c.reportText);
    EXPECT_FALSE(reportExists()) << "the report file is left behind";
  }
}

// The parameters a prompt was given, split again (double quotes group, nothing is escaped).
Args splitParams(const std::string& params) {
  Args out;
  std::string arg;
  // any records that an argument has begun, even with no characters yet. That tells an empty
  // quoted argument from a run of spaces: a "" b gives three arguments, while a and b with two
  // spaces between give two.
  bool quoted = false, any = false;
  for (char c : params) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out.push_back(arg);
      arg.clear();
      any = false;
    } else {
      arg += c;
      any = true;
    }
  }
  // The last argument has no space after it to end it, so it is added here.
  if (any) out.push_back(arg);
  return out;
}

// Where the approval prompt is off for a standard account, the copy it starts gets no more
// rights than its caller had. That copy carries -report: it fails at once and says why in
// the report, which its caller shows; it does not start another copy (each one used to start
// the next, without end and without a word).
TEST_F(AsAdminTest, ACopyStartedWithoutTheRightsFailsOnceAndItsCallerSaysWhy) {
  bool ranHere = false;
  ElevatedOp op = [&](const Args&) {
    ranHere = true;
    return Error();
  };
  sys.onPrompt = [&](const std::string& report) -> base::Result<unsigned long> {
    // A backstop: if each copy did start the next, this ends the chain at the fourth prompt, and
    // the count checked below fails instead of the test never returning.
    if (sys.prompts > 3) return Error::make("asked again and again");
    // The system starts this program with the parameters asked for, without the rights; its
    // main prints the error where its output goes and ends with status 1.
    Args copy = splitParams(sys.params);
    EXPECT_EQ(reportArg(copy), report);
    // Plays the copy's main: the first parameter is the command and the rest, -report included,
    // are its arguments. sys.elevated is still false, so the copy lacks the rights just as its
    // caller did.
    Error err = asAdmin(copy.at(0), Args(copy.begin() + 1, copy.end()), op, sys.elevation(), out);
    if (!err) return 0ul;
    // The copy must have sent its output to the report before it failed, or the reason would be
    // lost with it.
    EXPECT_EQ(sys.redirected, report);
    // replaceFile() writes the file anew, so whatever the copy had already put there is read first
    // and kept in front of the error.
    auto before = platform::readFile(sys.redirected);
    std::string said = (before ? *before : std::string()) + err.text() + "\n";
    EXPECT_TRUE(platform::replaceFile(sys.redirected, said).has_value());
    return 1ul;
  };
  Error err = asAdmin("install", {"-name", "Front Desk"}, op, sys.elevation(), out);
  EXPECT_TRUE(err.is(errReported)) << base::str(err);
  EXPECT_EQ(sys.prompts, 1);
  EXPECT_FALSE(ranHere);
  // The line appears exactly once: the copy's error goes into the report, and the outer call
  // copies that report to out.
  EXPECT_EQ(printed(), "could not get administrator rights\n");
  EXPECT_FALSE(reportExists()) << "the report file is left behind";

  // With the rights, a run that carries -report does its work.
  sys.elevated = true;
  Args got;
  err = asAdmin("install", {"-report", sys.report, "-name", "Front Desk"}, [&](const Args& a) {
    got = a;
    return Error();
  }, sys.elevation(), out);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, (Args{"-report", sys.report, "-name", "Front Desk"}));
  EXPECT_EQ(sys.prompts, 1);
}

TEST(ReportArg, LastOneWinsAndNothingElseCounts) {
  EXPECT_EQ(reportArg({}), "");
  // A -report with no value after it counts as none given.
  EXPECT_EQ(reportArg({"-report"}), "");
  EXPECT_EQ(reportArg({"-report", "a.txt", "junk", "-report", "b.txt"}), "b.txt");
  EXPECT_EQ(reportArg({"-x", "-report", "c d.txt"}), "c d.txt");
}

// A registry of the test's own.
class MemoryRegistry final : public platform::Registry {
 public:
  // Strings and numbers live in separate maps, so a value is found only by the read that matches
  // its type. Clearing writable refuses opening for SetValue, while other access still works.
  struct Key {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> dwords;
    bool writable = true;
  };
  std::map<std::string, Key> keys;

  base::Result<std::unique_ptr<platform::RegistryKey>> openKey(std::string_view path,
                                                               platform::KeyAccess access) const override {
    auto it = keys.find(std::string(path));
    if (it == keys.end()) return Error::from(std::make_error_code(std::errc::no_such_file_or_directory));
    if (access == platform::KeyAccess::SetValue && !it->second.writable) {
      return Error::from(std::make_error_code(std::errc::permission_denied));
    }
    // openKey() is const in the interface, yet the opened key must write into this registry.
    // Dropping const is valid as long as the registry object itself is not const.
    return std::unique_ptr<platform::RegistryKey>(new OpenKey(const_cast<Key&>(it->second)));
  }

 private:
  // Refers to the stored Key instead of copying it, so writes show up in keys at once; it must not
  // outlive the registry.
  struct OpenKey final : platform::RegistryKey {
    explicit OpenKey(Key& k) : k(k) {}
    Key& k;
    base::Result<std::string> readString(std::string_view n) const override {
      auto it = k.strings.find(std::string(n));
      if (it == k.strings.end()) return Error::from(std::make_error_code(std::errc::no_such_file_or_directory));
      return it->second;
    }
    base::Result<std::uint32_t> readDWORD(std::string_view n) const override {
      auto it = k.dwords.find(std::string(n));
      if (it == k.dwords.end()) return Error::from(std::make_error_code(std::errc::no_such_file_or_directory));
      return it->second;
    }
    base::Result<void> setString(std::string_view n, std::string_view v) override {
      k.strings[std::string(n)] = std::string(v);
      return base::ok();
    }
    base::Result<void> setDWORD(std::string_view n, std::uint32_t v) override {
      k.dwords[std::string(n)] = v;
      return base::ok();
    }
    base::Result<void> deleteValue(std::string_view n) override {
      // The name is erased from both maps, and a name that is in neither still counts as success.
      k.dwords.erase(std::string(n));
      k.strings.erase(std::string(n));
      return base::ok();
    }
  };
};

TEST(EnableRDP, TurnsRemoteDesktopOnAndSaysSo) {
  MemoryRegistry reg;
  reg.keys[std::string(currentVersionKey)].strings["EditionID"] = "Professional";
  reg.keys[std::string(terminalServerKey)].dwords["fDenyTSConnections"] = 1;
  // Shows that the setting starts out as off, so the check after the run proves a change.
  ASSERT_TRUE(rdpOff(reg));

  auto dir = platform::makeTempDir("tolvane-rdp-").value();
  std::string outPath = dir + "/out.txt";
  for (int run = 0; run < 2; ++run) {  // a second run succeeds too
    // Opening with "wb" empties the file, so the second run's text is compared alone.
    std::FILE* out = std::fopen(outPath.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    Error err = enableRDPWith(reg, out);
    // Closing flushes the text, which must happen before the file is read below.
    std::fclose(out);
    EXPECT_FALSE(err) << base::str(err);
    EXPECT_FALSE(rdpOff(reg));
    EXPECT_EQ(platform::readFile(outPath).value(),
              "Remote Desktop is on. It stays closed to the network: phones reach it only through Tolvane.\n"
              "Accounts that aren't administrators also need adding to the Remote Desktop Users group (" +
                  helpURL("#rdp-users") + ").\n");
  }
  platform::removeFile(outPath);
  EXPECT_TRUE(removeTree(dir)) << dir;
}

TEST(EnableRDP, RefusesWindowsHomeAndReportsAKeyItCannotChange) {
  MemoryRegistry home;
  home.keys[std::string(currentVersionKey)].strings["EditionID"] = "CoreSingleLanguage";
  home.keys[std::string(terminalServerKey)].dwords["fDenyTSConnections"] = 1;
  Error err = enableRDPWith(home, stdout);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "this is Windows Home, which has no Remote Desktop; use a VNC server (" +
                            helpURL("#vnc-windows") + ")");
  // The value is still 1, so the refusal came before anything was written.
  EXPECT_EQ(home.keys[std::string(terminalServerKey)].dwords["fDenyTSConnections"], 1u) << "changed on Home";

  MemoryRegistry locked;
  // Indexing creates the key with no values, and no edition is stored at all. The run therefore
  // gets past the Windows Home check and fails only when it opens the key to change it.
  locked.keys[std::string(terminalServerKey)].writable = false;
  err = enableRDPWith(locked, stdout);
  ASSERT_TRUE(err);
  // rfind() with position 0 tests for a prefix. The rest of the message is the system's wording,
  // which differs between platforms.
  EXPECT_EQ(err.text().rfind("cannot change the Remote Desktop setting: ", 0), 0u) << err.text();
  // The original error code must survive the added text, so that callers can still tell what went
  // wrong.
  EXPECT_TRUE(err.hasCode(std::make_error_code(std::errc::permission_denied)));
}

}  // namespace
}  // namespace tolvane::agentcmd
