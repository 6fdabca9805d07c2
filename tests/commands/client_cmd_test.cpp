// The desktop client's pairings file: which computer is chosen, how pairings are saved, and
// what its errors say.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent_cmd.h"
#include "client_cmd.h"
#include "commands.h"
#include "helpers.h"

namespace tolvane::agentcmd {
namespace {

using testing::TempDir;

// The key bytes 1 and 2 are "AQI=" in base64, the text that the test of the saved file expects.
pairedAgent agentNamed(std::string id, std::string name) { return pairedAgent{std::move(id), {1, 2}, std::move(name), "rdp"}; }

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ClientPairings, ChoosingAComputer) {
  const std::string none = "not paired with any computer: run `tolvane-agent run -pair` there, then `client -pair URI` here";
  const std::string several = "several computers are paired; choose one with -to NAME";
  struct Case {
    std::vector<pairedAgent> stored;
    std::string to;
    std::string want;  // the chosen name, or the error text
  };
  // The ids abcd and abxy share the prefix "ab", so "a" is ambiguous while "ABX" picks the laptop.
  const auto desk = agentNamed("abcd", "Desk"), laptop = agentNamed("abxy", "Läptop"), nas = agentNamed("q123", "nas");
  // An empty -to is enough when exactly one computer is paired. Otherwise it can be a name or the
  // start of an id, both without regard to case; the name match also folds letters outside ASCII,
  // such as Ä and ä.
  const Case cases[] = {
      {{}, "", none},
      {{}, "desk", none},
      {{laptop}, "", "Läptop"},
      {{desk, laptop}, "", several},
      {{desk, laptop}, "DESK", "Desk"},
      {{desk, laptop}, "LÄPTOP", "Läptop"},
      {{desk, laptop, nas}, "q", "nas"},
      {{desk, laptop, nas}, "ABX", "Läptop"},
      {{desk, laptop, nas}, "a", several},
      {{desk, laptop}, "nope", "no paired computer matches \"nope\""},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps pairings from piling up. With nothing stored there is
    // no file at all, which has to read as "not paired", not as a failure to open.
    TempDir dir;
    std::string path = dir / "pairings.json";
    for (const auto& p : c.stored) ASSERT_TRUE(savePairing(path, p));
    auto chosen = choosePairing(path, c.to);
    EXPECT_EQ(chosen ? chosen->Name : chosen.error().text(), c.want) << "-to " << c.to;
  }
}

TEST(ClientPairings, SavingReplacesTheFileWhole) {
  TempDir dir;
  std::string path = dir / "pairings.json";
  ASSERT_TRUE(savePairing(path, agentNamed("aaaa", "one")));
  ASSERT_TRUE(savePairing(path, agentNamed("bbbb", "two")));
  ASSERT_TRUE(savePairing(path, agentNamed("aaaa", "one again")));  // moves to the end
  // The id identifies a pairing: saving aaaa again leaves one entry with the new name. The exact
  // text also pins the order of the fields, the indentation and the absence of a final line end.
  EXPECT_EQ(readAll(path),
            "[\n  {\n    \"id\": \"bbbb\",\n    \"key\": \"AQI=\",\n    \"name\": \"two\",\n    \"proto\": \"rdp\"\n  },\n"
            "  {\n    \"id\": \"aaaa\",\n    \"key\": \"AQI=\",\n    \"name\": \"one again\",\n    \"proto\": \"rdp\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds keys, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) files.insert(e.path().filename());
  // The lock file stays behind on purpose of this check, but a leftover temporary file would fail
  // it.
  EXPECT_EQ(files, (std::set<std::string>{"pairings.json", "pairings.json.lock"}));
}

// `client -pair` runs in several processes at once: each one's pairing is kept.
TEST(ClientPairings, ConcurrentPairingRunsKeepEveryPairing) {
  TempDir dir;
  std::string path = dir / "pairings.json";
  constexpr int runs = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < runs; ++i) {
    // Real processes, not threads, so the saves must exclude each other across process boundaries.
    // Each save reads the list and writes it back, and two overlapping ones could lose an entry.
    pid_t pid = ::fork();
    // The child has to leave through _exit below; falling through, it would go on forking and run
    // the rest of the tests.
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < 5; ++round) {
        // Ids such as id2-4 are unique across children and rounds, so no save replaces another's
        // entry. After a failure the `&&` skips the remaining saves.
        ok = ok && savePairing(path, agentNamed(fmt::format("id{}-{}", i, round), "x")).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = loadPairings(path);
  ASSERT_TRUE(list) << list.error().text();
  // Six children with five rounds each make 30 entries; a lost update would leave fewer.
  EXPECT_EQ(list->size(), std::size_t(runs * 5));
}

// Errors name the file; bad JSON says where it broke. Both modes read the file the same way.
TEST(ClientPairings, ErrorsNameTheFile) {
  TempDir dir;
  std::string path = dir / "pairings.json";
  struct Case {
    std::string text;
    std::string want;
  };
  // Lines and columns count from 1. In the second line of the first text, two spaces and `{"id":
  // "a",` fill columns 1 to 13, so the stray comma is at 14. The second text ends after column 12,
  // so its error points at 13.
  const Case cases[] = {
      {"[\n  {\"id\": \"a\",,}\n]", path + ": invalid JSON: syntax error (line 2, column 14)"},
      {"[\n  {\"id\": \"a\"", path + ": unexpected end of JSON input (line 2, column 13)"},
      {"[{\"id\": 5}]", path + ": json: cannot unmarshal number into field \"id\" of type string"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    auto chosen = choosePairing(path, "");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().text(), c.want);
    // Saving has to read the old list first. If that fails it must refuse, or it would replace
    // pairings it could not understand.
    auto saved = savePairing(path, agentNamed("b", "b"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.want);
    EXPECT_EQ(readAll(path), c.text);  // nothing written
  }
  std::filesystem::remove(path);
  // A directory in the file's place makes reading fail for root too, which removed permissions
  // would not.
  std::filesystem::create_directory(path);
  auto unreadable = choosePairing(path, "");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("read " + path + ": ")) << unreadable.error().text();
}

TEST(Target, ValuesThatCannotBeDialledAreRefused) {
  // Covers both ends of the port range, an IPv6 address in brackets, and an empty host, which is
  // accepted.
  for (const char* good : {"127.0.0.1:3389", "localhost:5900", "[::1]:1", ":65535"}) {
    EXPECT_TRUE(checkTarget(good)) << good;
  }
  // The port is missing, out of range by one on either side, a name, or negative. "::1:3389" has
  // no brackets to show where the address ends, and a host may not contain a space.
  for (const char* bad : {"127.0.0.1:", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:rdp", "[::1]",
                          "::1:3389", "127.0.0.1:-1", "host name:1"}) {
    auto r = checkTarget(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), fmt::format("-target \"{}\": want host:port with a port from 1 to 65535", bad));
  }
}

}  // namespace
}  // namespace tolvane::agentcmd

namespace tolvane::agentcmd {
namespace {

// Where -pair takes the invite from; only the URI given as it is draws a warning.
TEST(ClientPairFlag, StandardInputAFileOrTheCommandLine) {
  TempDir dir;
  const std::string uri = "tolvane-pair:1?k=KEY&s=SECRET";
  // The file ends in CR LF, and both characters must be gone from the URI.
  std::ofstream(dir / "invite.txt") << uri << "\r\n";
  // White space alone counts as no URI.
  std::ofstream(dir / "empty.txt") << " \n";
  struct Case {
    std::string name;
    std::string value;
    std::string input;
    bool terminal;
    std::string want;  // the URI, or the error's text
    std::string prompt;
    bool warned;
  };
  const std::string prompt = "Pairing URI (printed by tolvane-agent run -pair): ";
  // Standard input supplies its first line with surrounding spaces removed, so "more" is ignored,
  // and a missing line end is accepted. The prompt is expected for a terminal and must stay away
  // when input is piped.
  const Case cases[] = {
      {"standard input", "-", "  " + uri + "\nmore\n", false, uri, "", false},
      {"standard input without a line end", "-", uri, false, uri, "", false},
      {"a terminal gets a prompt", "-", uri + "\n", true, uri, prompt, false},
      {"nothing on standard input", "-", "", false, "-pair -: no pairing URI on standard input", "", false},
      {"a file", "@" + (dir / "invite.txt"), "", false, uri, "", false},
      {"an empty file", "@" + (dir / "empty.txt"), "", false,
       "-pair @FILE: " + (dir / "empty.txt") + " holds no pairing URI", "", false},
      {"a missing file", "@" + (dir / "none.txt"), "", false,
       "-pair @FILE: open " + (dir / "none.txt") + ": No such file or directory", "", false},
      {"the command line", uri, "", false, uri, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    testing::Capture promptOut;
    std::vector<std::string> warnings;
    // The input stream and the terminal flag are passed in, so the prompt can be tested without a
    // real terminal. Warnings are copied into strings, as a string_view does not own its text.
    auto got = pairingURI(c.value, in, c.terminal, promptOut.file(), [&](std::string_view m) { warnings.emplace_back(m); });
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
    EXPECT_EQ(promptOut.text(), c.prompt);
    if (c.warned) {
      // ASSERT, because the next check reads element 0.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "warning: other users of this computer can read the pairing URI on the command line; give it with "
                "-pair - (standard input) or -pair @FILE instead");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// -token-file holds the token as the relay's -tokens file does; -token and the environment
// stay as they were.
TEST(RelayTokenFlags, FromTheFileOrTheFlag) {
  TempDir dir;
  // Comment lines and blank lines are skipped, spaces around a token are dropped, and the first
  // token wins over T0KEN-2.
  std::ofstream(dir / "tokens") << "# the relay's token\n\n  T0KEN-1  \nT0KEN-2\n";
  std::ofstream(dir / "comments") << "# nothing yet\n\n";
  // Set for all cases, so the other results also show that both flags beat the variable, and that
  // a file without a token is an error instead of a fall back to "from-env".
  testing::ScopedEnv envToken("TOLVANE_RELAY_TOKEN", "from-env");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the token, or the error's text
  };
  const Case cases[] = {
      {{}, "from-env"},
      {{"-token", "given"}, "given"},
      {{"-token-file", dir / "tokens"}, "T0KEN-1"},
      {{"-token-file", dir / "comments"}, "-token-file " + (dir / "comments") + ": no token in the file"},
      {{"-token-file", dir / "none"}, "-token-file: open " + (dir / "none") + ": No such file or directory"},
      {{"-token", "given", "-token-file", dir / "tokens"}, "give -token or -token-file, not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::FlagSet fs("client", base::FlagSet::OnError::Return);
    TokenFlags flags = tokenFlags(fs);
    ASSERT_TRUE(fs.parse(c.args));
    auto got = relayToken(fs, flags);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tolvane::agentcmd
