// Where a user's agent listens on Linux: a socket file in a runtime folder only that user may
// write, else a name of the abstract namespace that carries the uid; never one name for all.
#include <sys/stat.h>
#include <unistd.h>

#include "agent_cmd.h"
#include "helpers.h"

namespace tolvane::agentcmd {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(ControlAddrs, EachUserHasAddressesOfTheirOwn) {
  const unsigned me = ::geteuid(), other = me + 1;
  TempDir runtime, open, deep;
  ASSERT_EQ(::chmod(runtime.path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.path.c_str(), 0775), 0);  // others of the group may write
  std::string tooLong = (deep.path / std::string(100, 'd')).string();
  std::filesystem::create_directory(tooLong);
  ::chmod(tooLong.c_str(), 0700);
  const std::string abstract = "tolvane-agent-" + std::to_string(me);
  const std::string file = runtime / "tolvane-agent.sock";
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    unsigned uid;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the runtime folder", {runtime.str()}, me, {file, abstract}},
      {"the first usable folder", {"", "relative/dir", open.str(), runtime.str()}, me, {file, abstract}},
      {"a missing folder", {runtime.str() + "/none"}, me, {abstract}},
      {"another user's folder", {runtime.str()}, other, {"tolvane-agent-" + std::to_string(other)}},
      {"a path too long for a socket", {tooLong}, me, {abstract}},
      {"no folder", {}, me, {abstract}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(userControlAddrs(c.dirs, c.uid), c.want);
  }

  // The environment picks the folder; the test setting overrides everything.
  {
    ScopedEnv name(controlNameEnv, "");
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.str());
    EXPECT_EQ(controlName(), file);
    EXPECT_EQ(controlAddrs(), (std::vector<std::string>{file, abstract}));
  }
  ScopedEnv name(controlNameEnv, "tolvane-test-x");
  EXPECT_EQ(controlAddrs(), std::vector<std::string>{"tolvane-test-x"});
  EXPECT_EQ(controlName(), "tolvane-test-x");
}

}  // namespace
}  // namespace tolvane::agentcmd
