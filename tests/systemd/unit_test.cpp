// The generated unit: its quoting, its settings, and what systemd itself says about it.
#include "helpers.h"

namespace tolvane::testing {
namespace {

using agentcmd::execQuote;
using agentcmd::UnitSettings;
using agentcmd::unitProgram;
using agentcmd::unitText;

TEST(Unit, ExecArgumentsAreQuotedSoSystemdChangesNothing) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Front Desk", R"("Front Desk")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"100% $HOME ${X}", R"("100%% $$HOME $${X}")"},
      {"two\nlines\t", R"("two\x0alines\x09")"},
      {"Café", "\"Café\""},
  };
  for (const auto& c : cases) EXPECT_EQ(execQuote(c.in), c.want) << c.in;
}

TEST(Unit, ExecStartRunsTheServiceWithTheFlags) {
  std::string unit = unitText(UnitSettings{"/usr/local/bin/tolvane-agent", "wss://r.example", "Front Desk", ""});
  EXPECT_NE(unit.find("\nExecStart=\"/usr/local/bin/tolvane-agent\" \"service\" \"-relay\" \"wss://r.example\" "
                      "\"-name\" \"Front Desk\"\n"),
            std::string::npos)
      << unit;
  unit = unitText(UnitSettings{"/usr/bin/tolvane-agent", "ws://127.0.0.1:8080", "pc", "127.0.0.1:5900"});
  EXPECT_NE(unit.find("\"-name\" \"pc\" \"-target\" \"127.0.0.1:5900\"\n"), std::string::npos) << unit;
}

TEST(Unit, ThePackagedUnitTakesItsRelayFromItsEnvironmentFile) {
  std::string unit = unitText(UnitSettings{"/usr/bin/tolvane-agent", "", "", "", true});
  EXPECT_NE(unit.find("\nEnvironmentFile=-/etc/default/tolvane-agent\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"/usr/bin/tolvane-agent\" \"service\" \"-relay\" \"${TOLVANE_RELAY}\"\n"),
            std::string::npos)
      << unit;
  // A setting that cannot work is not retried every 10 seconds.
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=2\n"), std::string::npos) << unit;
  EXPECT_EQ(unitText(UnitSettings{"/usr/bin/tolvane-agent", "ws://x", "", ""}).find("EnvironmentFile"), std::string::npos);
}

TEST(Unit, SettingsAreReadBackFromTheUnit) {
  UnitSettings s{"/opt/x y/bin/tolvane-agent", "wss://r.example/a?b=%41", "Front \"Desk\" 100% $HOME", "[::1]:5900"};
  auto back = agentcmd::unitSettings(unitText(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->program, s.program);
  EXPECT_EQ(back->relay, s.relay);
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->target, s.target);
  EXPECT_FALSE(agentcmd::unitSettings("[Service]\nExecStart=/bin/true\n"));
  EXPECT_FALSE(agentcmd::unitSettings("[Service]\nExecStart=\"/usr/bin/tolvane-agent\" \"service\" \"-x\" \"y\"\n"));
}

TEST(Unit, ProgramIsReadBackFromTheUnit) {
  for (std::string program : {"/usr/local/bin/tolvane-agent", "/opt/my tools/$x/100%/bin/tolvane-agent"}) {
    EXPECT_EQ(unitProgram(unitText(UnitSettings{program, "wss://r", "n", ""})), program);
  }
  EXPECT_EQ(unitProgram("[Service]\nType=simple\n"), "");
}

TEST(Unit, HasTheAccountFoldersRestartAndSandbox) {
  std::string unit = unitText(UnitSettings{"/usr/bin/tolvane-agent", "wss://r", "n", ""});
  for (const char* line : {
           "Type=notify", "User=tolvane-agent", "Group=tolvane", "UMask=0077", "StateDirectory=tolvane-agent",
           "StateDirectoryMode=0700", "RuntimeDirectory=tolvane-agent", "RuntimeDirectoryMode=0750",
           "Restart=on-failure", "RestartSec=10", "LimitNOFILE=8192", "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=yes",
           "PrivateTmp=yes", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "CapabilityBoundingSet=",
           "WantedBy=multi-user.target",
       }) {
    EXPECT_NE(unit.find(fmt::format("\n{}\n", line)), std::string::npos) << line;
  }
  // Callers of the control socket must keep their real user and group numbers.
  EXPECT_EQ(unit.find("PrivateUsers="), std::string::npos);
  EXPECT_EQ(unit.find("DynamicUser="), std::string::npos);
}

// systemd-analyze reads a unit file by itself, without systemd running as the first process.
RunResult analyze(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/systemd-analyze"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runAs(::getuid(), ::getgid(), {}, argv, {"SYSTEMD_LOG_COLOR=0", "SYSTEMD_PAGER=cat"});
}

TEST(Unit, SystemdAcceptsItAndRatesItsSandbox) {
  TempDir dir;
  fs::path unit = dir.path / "tolvane-agent.service";
  // A name that needs every kind of quoting, so systemd parses what the quoting made.
  writeAll(unit, unitText(UnitSettings{TOLVANE_AGENT_BIN, "ws://127.0.0.1:8080", "Front \"Desk\" 100% $HOME", ""}));
  RunResult verify = analyze({"verify", unit.string()});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");

  // The exposure systemd-analyze gives the unit stays where the sandbox put it (lower is
  // safer, 10 is no sandbox): a lost setting shows here.
  RunResult security = analyze({"security", "--offline=true", "--threshold=20", "--no-pager", unit.string()});
  EXPECT_EQ(security.status, 0) << security.out;
  EXPECT_NE(security.out.find("Overall exposure level for tolvane-agent.service:"), std::string::npos)
      << security.out;
}

}  // namespace
}  // namespace tolvane::testing
