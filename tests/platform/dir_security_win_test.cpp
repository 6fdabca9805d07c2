// The system's forms of the service's platform layers: folders made with an access list and
// their owners, account names, and the service manager as seen from a program it did not start.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dir_security.h"
#include "platform/files.h"
#include "platform/service_manager.h"

namespace tolvane::platform {
namespace {

TEST(DirSecurityWin, CreatesOwnsAndProtects) {
  auto base = makeTempDir("tolvane-sec-");
  ASSERT_TRUE(base.has_value());
  std::string dir = *base + "\\Tolvane";
  auto sec = systemDirSecurity();
  // In this descriptor O:BA names Administrators as owner, and P in the D: part blocks entries
  // inherited from the parent. The three entries give full access to SYSTEM, Administrators and
  // Local Service, and OICI passes them on to files and folders inside.
  const std::string rule = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)";

  auto made = sec->createDir(dir, rule);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // Two levels of result: an error if the call failed, otherwise true when the folder was made and
  // false when it was already there.
  EXPECT_TRUE(*made);
  auto again = sec->createDir(dir, rule);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_FALSE(*again) << "an existing folder is reported, not made again";

  auto owner = sec->owner(dir);
  ASSERT_TRUE(owner.has_value()) << owner.error().text();
  // Where owners are not kept, the descriptor's owner cannot be expected back, so only the form of
  // the SID is checked.
  if (sec->keepsOwners()) {
    EXPECT_EQ(*owner, "S-1-5-32-544") << "the descriptor's owner, the Administrators group";
  } else {
    EXPECT_TRUE(owner->starts_with("S-1-")) << *owner << " (Wine: the prefix's user)";
  }
  EXPECT_TRUE(sec->protect(dir, "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;LS)").has_value());

  // A bad descriptor has to fail before anything is created, or a folder without the wanted access
  // list would stay behind.
  EXPECT_FALSE(sec->createDir(*base + "\\other", "not a descriptor").has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(*base + "\\other")));
  EXPECT_FALSE(sec->owner(*base + "\\missing").has_value());

  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(*base), ec);
}

TEST(DirSecurityWin, NamesWellKnownAccounts) {
  auto sec = systemDirSecurity();
  EXPECT_EQ(sec->accountName("S-1-5-18"), "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(sec->accountName("S-1-5-19"), "NT AUTHORITY\\LOCAL SERVICE");
  EXPECT_EQ(sec->accountName("S-1-5-32-544"), "BUILTIN\\Administrators");
  // Text that is no SID gives an empty name, not an error.
  EXPECT_EQ(sec->accountName("not a sid"), "");
}

TEST(ServiceManagerWin, FromATestProgram) {
  EXPECT_FALSE(startedByServiceManager());
  EXPECT_FALSE(runServiceDispatcher("TolvaneTest", [](ServiceRequests&, const ServiceReporter&) {
                 return ServiceExit{};
               }).has_value())
      << "the dispatcher needs a process the service manager started";
  auto mgr = connectServiceManager();
  ASSERT_TRUE(mgr.has_value()) << mgr.error().text();
  // Connecting and opening fail separately: the manager is reachable, but this service does not
  // exist.
  EXPECT_FALSE((*mgr)->open("TolvaneNoSuchService").has_value());
}

}  // namespace
}  // namespace tolvane::platform
