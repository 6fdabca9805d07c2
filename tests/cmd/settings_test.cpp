/*
 * Checks the values that subcommands derive from build data, flags, environment variables and the
 * host name. The tests run tables of cases, in which an unset variable and an empty one are
 * separate inputs. Tests that change variables do so through an EnvGuard, whose destructor
 * restores them even when a failed ASSERT returns early. Flag tests register the flag, parse, and
 * then read the value through the returned pointer.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "commands.h"

namespace tolvane::agentcmd {
namespace {

// Sets (or with nullopt unsets) environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Just the first call for a name saves the old value; a later one in a case loop would save
    // what the test itself had set.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied, because a later setenv may invalidate getenv's pointer. nullopt means the variable
      // was unset, which differs from empty and is restored by unsetting it.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Version, Line) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string revision, modified, time, want;
  };
  for (const Case& c : {
           // The revision is cut to 12 characters, and a shorter one such as abc123 stays whole.
           // "+changes" appears for "true" but not for "yes". Without a revision the line says
           // "unknown" if there is a time or a change mark, and "(unknown build)" if there is
           // nothing at all.
           Case{"", "", "", "tolvane-agent (unknown build)"},
           Case{rev, "false", "2024-05-06T07:08:09Z", "tolvane-agent 0123456789ab 2024-05-06T07:08:09Z"},
           Case{rev, "true", "2024-05-06T07:08:09Z", "tolvane-agent 0123456789ab+changes 2024-05-06T07:08:09Z"},
           Case{rev, "yes", "", "tolvane-agent 0123456789ab"},
           Case{"abc123", "true", "", "tolvane-agent abc123+changes"},
           Case{"", "", "2024-05-06T07:08:09Z", "tolvane-agent unknown 2024-05-06T07:08:09Z"},
           Case{"", "true", "", "tolvane-agent unknown+changes"},
       }) {
    EXPECT_EQ(versionLine(c.revision, c.modified, c.time), c.want);
  }
}

TEST(Settings, RelayURL) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {
           // The flag wins over the variable, and the variable over the built-in relay. An empty
           // variable counts as unset.
           Case{std::nullopt, {}, TOLVANE_DEFAULT_RELAY},
           Case{"", {}, TOLVANE_DEFAULT_RELAY},
           Case{"wss://env.example", {}, "wss://env.example"},
           Case{"wss://env.example", {"-relay", "wss://flag.example"}, "wss://flag.example"},
           Case{std::nullopt, {"-relay=wss://flag.example"}, "wss://flag.example"},
       }) {
    env.set("TOLVANE_RELAY", c.env);
    base::FlagSet fs("run", base::FlagSet::OnError::Return);
    std::string* relay = relayURL(fs);
    ASSERT_TRUE(fs.parse(c.args));
    // Read after parse, which may have replaced the default that the pointer showed before.
    EXPECT_EQ(*relay, c.want) << c.env.value_or("(unset)");
  }
  EXPECT_TRUE(std::string_view(TOLVANE_DEFAULT_RELAY).starts_with("wss://"));
}

TEST(Settings, RelayURLThatCanNeverWorkFailsAtStart) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : {
           Case{std::nullopt, {"-relay", "relay.example"}, "invalid value \"relay.example\" for flag -relay: no scheme"},
           Case{std::nullopt, {"-relay", "ws://[::1"}, "invalid value \"ws://[::1\" for flag -relay: unclosed '['"},
           Case{std::nullopt, {"-relay", "ftp://x"},
                "invalid value \"ftp://x\" for flag -relay: the scheme must be ws, wss, http or https"},
           Case{std::nullopt, {"-relay", "ws://host:99999"}, "invalid value \"ws://host:99999\" for flag -relay: bad port"},
           Case{"relay.example", {}, "invalid value \"relay.example\" for flag -relay: no scheme"},
       }) {
    env.set("TOLVANE_RELAY", c.env);
    base::FlagSet fs("run", base::FlagSet::OnError::Return, std::tmpfile());
    (void)relayURL(fs);
    // In the last case no flag is given, yet parse fails and words the error as if the variable's
    // value had come from -relay.
    auto r = fs.parse(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // As a command: status 2, as for any bad flag, and -h explains the default relay.
  EXPECT_EXIT(
      {
        base::FlagSet fs("client");
        (void)relayURL(fs);
        (void)fs.parse({"-relay", "relay.example"});
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "no scheme");
  base::FlagSet fs("run", base::FlagSet::OnError::Return);
  (void)relayURL(fs);
  // TOLVANE_RELAY still holds relay.example from the last case, so this also shows that the help
  // names the built-in relay and not the variable's value.
  EXPECT_NE(fs.usageText().find(std::string("Without -relay (or TOLVANE_RELAY) the relay is ") + TOLVANE_DEFAULT_RELAY),
            std::string::npos);
}

TEST(Settings, DefaultConfigDir) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  // XDG_CONFIG_HOME counts when it is an absolute path; empty or relative, it gives way to .config
  // under HOME. With neither usable, the result is a dotted name relative to the current
  // directory.
  for (const Case& c : {
           Case{"/x/conf", "/home/u", "/x/conf/tolvane-agent"},
           Case{std::nullopt, "/home/u", "/home/u/.config/tolvane-agent"},
           Case{"", "/home/u", "/home/u/.config/tolvane-agent"},
           Case{"relative", "/home/u", "/home/u/.config/tolvane-agent"},
           Case{"/x/conf", std::nullopt, "/x/conf/tolvane-agent"},
           Case{std::nullopt, std::nullopt, ".tolvane-agent"},
           Case{"", "", ".tolvane-agent"},
       }) {
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(defaultConfigDir(), c.want) << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(Settings, ConfigFlag) {
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/x/conf");
  // The first argument after the flag set is appended as a last path component; an empty one adds
  // nothing, not even a slash.
  for (auto [sub, want] : {std::pair{"", "/x/conf/tolvane-agent"}, {"client", "/x/conf/tolvane-agent/client"}}) {
    base::FlagSet fs("client", base::FlagSet::OnError::Return);
    std::string* dir = configFlag(fs, sub);
    ASSERT_TRUE(fs.parse({}));
    EXPECT_EQ(*dir, want);
  }
  base::FlagSet fs("devices", base::FlagSet::OnError::Return);
  std::string* dir = configFlag(fs, "");
  // The trailing x is an operand and must not make parsing fail.
  ASSERT_TRUE(fs.parse({"-config", "/elsewhere", "x"}));
  EXPECT_EQ(*dir, "/elsewhere");
  EXPECT_NE(fs.usageText().find("where keys and pairings are kept"), std::string::npos) << fs.usageText();
}

TEST(Settings, ComputerName) {
  // The part before the first dot is kept. If that is empty, as for "" and ".example", the name
  // becomes "computer".
  for (auto [host, want] : {std::pair{"desk.example.com", "desk"}, {"desk", "desk"}, {"desk.", "desk"},
                            {"", "computer"}, {".example", "computer"}}) {
    EXPECT_EQ(computerName(host), want) << host;
  }
  // The zeroed buffer and the size reduced by one guarantee a terminating null even if gethostname
  // cuts the name short.
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(hostname(), computerName(buf));
}

}  // namespace
}  // namespace tolvane::agentcmd
