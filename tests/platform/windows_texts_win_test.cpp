// What a Windows user sees of the programs: their file icon, and the system's own words for a
// file that another program holds open.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/files.h"
#include "platform/win.h"
#include "winservice.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

// Each program carries the icon group "APP", which Explorer and "Installed apps" show.
TEST(ProgramResources, BothProgramsHaveTheAppIcon) {
  for (const char* exe : {TOLVANE_AGENT_BIN, TOLVANE_TRAY_BIN}) {
    HMODULE m = ::LoadLibraryExW(widen(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(m, nullptr) << exe << ": " << lastError("load").text();
    EXPECT_NE(::FindResourceW(m, L"APP", MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */), nullptr) << exe;
    EXPECT_NE(::LoadImageW(m, L"APP", IMAGE_ICON, 32, 32, 0), nullptr) << exe;
    ::FreeLibrary(m);
  }
}

// Their version blocks carry the build's version, the one "Installed apps" shows for the MSI.
TEST(ProgramResources, VersionIsTheBuildsVersion) {
  for (const char* exe : {TOLVANE_AGENT_BIN, TOLVANE_TRAY_BIN}) {
    std::wstring path = widen(exe);
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << exe;
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) << exe;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len)) << exe;
    std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                          std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                          std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, TOLVANE_VERSION) << exe;
    wchar_t* text = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                                 reinterpret_cast<void**>(&text), &len))
        << exe;
    EXPECT_EQ(narrow(text), TOLVANE_VERSION) << exe;
  }
}

// A file held open without sharing, as a running program holds its own file.
struct HeldFile {
  explicit HeldFile(const std::string& path)
      : h(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  Handle h;
};

struct InUse : ::testing::Test {
  std::string dir;
  void SetUp() override {
    auto d = makeTempDir("tolvane-inuse-");
    ASSERT_TRUE(d.has_value());
    dir = *d;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(widen(dir)), ec);
    EXPECT_FALSE(fs::exists(fs::path(widen(dir))));
  }
  // The system's message for a sharing violation, as FormatMessageW gives it.
  static std::string inUseText() { return winError(ERROR_SHARING_VIOLATION).text(); }
};

TEST_F(InUse, CopyOntoARunningProgramSaysSoInTheSystemsWords) {
  std::string src = dir + "\\new\\tolvane-tray.exe", dest = dir + "\\Tolvane\\tolvane-tray.exe";
  fs::create_directories(fs::path(widen(dir + "\\new")));
  fs::create_directories(fs::path(widen(dir + "\\Tolvane")));
  std::ofstream(fs::path(widen(src))) << "tray";
  HeldFile held(dest);
  ASSERT_TRUE(held.h);

  auto copied = agentcmd::winsvc::copyFile(src, dest);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().text(), "copying tolvane-tray.exe to " + dir + "\\Tolvane: " + inUseText());
  EXPECT_TRUE(copied.error().hasCode(winCode(ERROR_SHARING_VIOLATION)));
  EXPECT_NE(copied.error().text().find(inUseText()), std::string::npos);
  // Not the C library's word for it.
  EXPECT_EQ(copied.error().text().find(std::strerror(EACCES)), std::string::npos) << copied.error().text();

  // A missing source is named in the system's words too, and still counts as missing.
  auto missing = agentcmd::winsvc::copyFile(dir + "\\none.exe", dir + "\\out.exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir + "\\none.exe: " + winError(ERROR_FILE_NOT_FOUND).text());
  EXPECT_TRUE(isMissing(missing.error()));
}

TEST_F(InUse, ALogHeldByAnotherProgram) {
  HeldFile held(dir + "\\agent.log");
  ASSERT_TRUE(held.h);
  auto log = agentcmd::winsvc::openLog(dir);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().text(), "open " + dir + "\\agent.log: " + inUseText());
}

}  // namespace
}  // namespace tolvane::platform
