// Root's device commands on the folder of another account (the service's, or a user's): the
// device file stays that account's, so its agent can still read it.
#include "helpers.h"
#include "identity/identity.h"
#include "pairing/store.h"

namespace tolvane::testing {
namespace {

TEST(StateOwner, RootsRevokeLeavesTheDeviceFileToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir top;
  ASSERT_EQ(::chmod(top.path.c_str(), 0755), 0);
  fs::path config = top.path / "agent";
  fs::create_directories(config);
  ASSERT_EQ(::chmod(config.c_str(), 0700), 0);
  fs::path file = config / "devices.json";
  {
    pairing::Store store(file.string());
    for (const char* name : {"Lost phone", "Tablet"}) {
      auto id = identity::Generate();
      ASSERT_TRUE(id);
      ASSERT_TRUE(store.Add(pairing::Device{name, (*id)->PublicKey(), base::Time(std::chrono::seconds(1893627000))}));
    }
  }
  ASSERT_EQ(::chown(config.c_str(), nobodyUID, nogroupGID), 0);
  ASSERT_EQ(::chown(file.c_str(), nobodyUID, nogroupGID), 0);

  // No agent anywhere: revoke works on the file itself.
  std::vector<std::string> env = {"TOLVANE_CONTROL_NAME=tolvane-test-none-" + std::to_string(::getpid()),
                                  "TOLVANE_SYSTEM_CONTROL=" + (top.path / "none.sock").string()};
  RunResult revoked = runAs(0, 0, {}, {TOLVANE_AGENT_BIN, "revoke", "-config", config.string(), "Lost phone"}, env);
  ASSERT_EQ(revoked.status, 0) << revoked.out;
  EXPECT_NE(revoked.out.find("Revoked Lost phone ("), std::string::npos) << revoked.out;

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobodyUID);
  EXPECT_EQ(st.st_gid, nogroupGID);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Its owner still reads it.
  RunResult listed = runAs(nobodyUID, nogroupGID, {}, {TOLVANE_AGENT_BIN, "devices", "-config", config.string()},
                           env);
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("Tablet"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("Lost phone"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace tolvane::testing
