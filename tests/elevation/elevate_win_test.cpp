// The quoting read back the way Windows programs split their command line.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "elevate.h"
#include "platform/win.h"

namespace tolvane::agentcmd {
namespace {

TEST(QuoteArg, WindowsSplitsItBackIntoTheSameArguments) {
  Args args{"install", "", "Front Desk", "tab\there", R"(say "hi")", R"(C:\Program Files\)", R"(two\\"q x)",
            R"(back\"quote)", "Zürich 東京"};
  std::wstring line = L"tolvane-agent.exe " + platform::widen(joinArgs(args));
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  Args back;
  for (int i = 1; i < n; ++i) back.push_back(platform::narrow(argv[i]));
  ::LocalFree(argv);
  EXPECT_EQ(back, args);
}

}  // namespace
}  // namespace tolvane::agentcmd
