// The named pipe under the control channel on Windows.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <map>

#include "base/scope_exit.h"
#include "control/helpers.h"
#include "control/transport_win.h"
#include "platform/win.h"
#include "winservice.h"

namespace tolvane::control {

// Whether the system refuses a second instance that asks to be the first one (Windows does,
// Wine does not).
bool testing::systemRefusesSecondListener() {
  std::wstring path = platform::widen(R"(\\.\pipe\)" + uniqueAddr());
  auto create = [&] {
    return ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE,
                              PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  };
  HANDLE first = create();
  if (first == INVALID_HANDLE_VALUE) return true;  // nothing to learn; keep the check
  HANDLE second = create();
  bool refused = second == INVALID_HANDLE_VALUE;
  if (!refused) ::CloseHandle(second);
  ::CloseHandle(first);
  return refused;
}

namespace {

using namespace testing;

std::wstring ownPath() {
  std::vector<wchar_t> buf(32768);
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  return std::wstring(buf.data(), n);
}

// The control tests serve the pipe from this program: its callers take it for the agent.
class ThisProgramServes : public ::testing::Environment {
 public:
  void SetUp() override {
    std::wstring path = ownPath();
    agentProgram = path.substr(path.find_last_of(L"\\/") + 1);
  }
};
const auto* const thisProgramServes = ::testing::AddGlobalTestEnvironment(new ThisProgramServes);

struct PipeCreation {
  std::wstring path;
  DWORD openMode = 0;
  DWORD pipeMode = 0;
};
std::vector<PipeCreation> created;

HANDLE WINAPI recordingCreate(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBuffer,
                              DWORD inBuffer, DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
  created.push_back({name, openMode, pipeMode});
  return ::CreateNamedPipeW(name, openMode, pipeMode, maxInstances, outBuffer, inBuffer, timeout, sa);
}

// A listener holds its name alone: its first instance is created only if no pipe of that
// name exists, and the instances it adds for later callers do not ask for that (they would
// fail where the system enforces it). Wine does not enforce it, so this is what shows it here.
TEST(ControlPipe, OnlyTheListenersFirstInstanceClaimsTheName) {
  created.clear();
  createNamedPipe = recordingCreate;
  auto restore = base::onExit([] { createNamedPipe = ::CreateNamedPipeW; });

  std::string addr = uniqueAddr();
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ln = Listen(io.get_executor(), addr);
    CO_ASSERT_TRUE(ln.has_value());
    Context ctx = Context::background(io.get_executor());
    // Each caller is in before the agent asks for it: the instance waiting for callers is
    // there from the start, and after each one taken.
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await dial(ctx, addr);
      EXPECT_TRUE(conn.has_value()) << conn.error().text();
      auto taken = co_await (*ln)->accept();
      EXPECT_TRUE(taken.has_value()) << taken.error().text();
    }
    // A second listener on the same name asks for the first instance too.
    (void)Listen(io.get_executor(), addr);
    (*ln)->close();
  });

  std::wstring path = platform::widen(R"(\\.\pipe\)" + addr);
  ASSERT_GE(created.size(), 4u);
  for (std::size_t i = 0; i < created.size(); ++i) {
    bool claims = (created[i].openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0;
    bool listens = i == 0 || i + 1 == created.size();
    EXPECT_EQ(claims, listens) << "instance " << i;
    EXPECT_EQ(created[i].path, path) << "instance " << i;
    EXPECT_NE(created[i].pipeMode & PIPE_REJECT_REMOTE_CLIENTS, 0u) << "instance " << i;
  }
}

// What the pipe's access list allows each account, read back from a caller's handle, with
// generic rights mapped as the system maps them for a pipe; denials under "deny ".
std::map<std::wstring, DWORD> accessList(HANDLE h, bool& isProtected) {
  std::map<std::wstring, DWORD> out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD code = ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(code, DWORD(ERROR_SUCCESS));
  if (code != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
      ADD_FAILURE() << "an entry of type " << int(header->AceType);
      continue;
    }
    // Both kinds of entry have the same layout.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    DWORD mask = allowed->Mask;
    ::MapGenericMask(&mask, &files);
    LPWSTR sid = nullptr;
    ::ConvertSidToStringSidW(&allowed->SidStart, &sid);
    std::wstring key = (header->AceType == ACCESS_DENIED_ACE_TYPE ? L"deny " : L"") + std::wstring(sid);
    ::LocalFree(sid);
    out[key] |= mask;
  }
  ::LocalFree(sd);
  return out;
}

// Interactively signed-in users may read and write the agent's pipe but not add instances of
// their own to it, which would let them answer other users' callers in the agent's place: only
// the agent's own account, SYSTEM and administrators may. Wine keeps the access list but does
// not enforce it, so what it holds is what is checked.
TEST(ControlPipe, InteractiveUsersMayTalkToTheAgentButNotServeInItsPlace) {
  std::string addr = uniqueAddr();
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ln = Listen(io.get_executor(), addr);
    CO_ASSERT_TRUE(ln.has_value());
    std::wstring path = platform::widen(R"(\\.\pipe\)" + addr);
    platform::Handle caller(::CreateFileW(path.c_str(), callerAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    CO_ASSERT_TRUE(bool(caller));
    bool isProtected = false;
    auto acl = accessList(caller.get(), isProtected);
    EXPECT_TRUE(isProtected) << "the access list takes entries from its parent";
    const std::map<std::wstring, DWORD> want{
        {L"deny S-1-5-2", FILE_ALL_ACCESS},  // network logons
        {L"S-1-3-4", FILE_ALL_ACCESS},       // the owner: the agent's account
        {L"S-1-5-18", FILE_ALL_ACCESS},      // SYSTEM
        {L"S-1-5-32-544", FILE_ALL_ACCESS},  // Administrators
        {L"S-1-5-4", 0x12019b},              // interactive users
    };
    EXPECT_EQ(acl, want);
    EXPECT_EQ(acl[L"S-1-5-4"] & FILE_CREATE_PIPE_INSTANCE, 0u);
    EXPECT_EQ(acl[L"S-1-5-4"] & (FILE_READ_DATA | FILE_WRITE_DATA), DWORD(FILE_READ_DATA | FILE_WRITE_DATA));
    (*ln)->close();
  });
}

std::vector<DWORD> opened;
HANDLE WINAPI recordingOpen(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                            DWORD flags, HANDLE templateFile) {
  opened.push_back(access);
  return ::CreateFileW(name, access, share, sa, disposition, flags, templateFile);
}

// A caller asks for reading and writing the data, which interactive users are granted, and not
// for GENERIC_WRITE, which for a pipe includes the right to add instances that they no longer
// have (Windows would refuse such an open; Wine does not enforce it).
TEST(ControlPipe, CallersAskOnlyForWhatInteractiveUsersAreGranted) {
  opened.clear();
  openPipe = recordingOpen;
  auto restore = base::onExit([] { openPipe = ::CreateFileW; });
  Agent agent;
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    co_await agent.around(io, [&](Context ctx) -> asio::awaitable<void> {
      auto [resp, err] = co_await Call(ctx, agent.addr, {"status", ""});
      EXPECT_FALSE(err) << base::str(err);
    });
  });
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], DWORD(GENERIC_READ | FILE_WRITE_DATA));
  DWORD mapped = opened[0];
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ::MapGenericMask(&mapped, &files);
  EXPECT_EQ(mapped & ~interactiveAccess, 0u) << std::hex << mapped;
}

// Who callers take for the agent (Wine runs everything as one account, and a caller there can
// read every process: the other accounts and unreadable servers are shown here).
TEST(ControlPipe, OnlyTheAgentOfThisAccountOrTheServiceServes) {
  const std::wstring me = L"S-1-5-21-1-2-3-1001", other = L"S-1-5-21-1-2-3-1002", localService = L"S-1-5-19";
  const std::wstring agentExe = LR"(C:\Program Files\Tolvane\tolvane-agent.exe)";
  AgentAccounts noService{L"tolvane-agent.exe", me, 0, L""};
  AgentAccounts service{L"tolvane-agent.exe", me, 4242, localService};
  struct Case {
    const char* name;
    PipeServer server;
    AgentAccounts accepted;
    bool want;
  } cases[] = {
      {"this account's agent", {100, agentExe, me}, noService, true},
      {"from any folder, in any case", {100, LR"(D:\tools\Tolvane-Agent.EXE)", me}, noService, true},
      {"forward slashes", {100, L"C:/x/tolvane-agent.exe", me}, noService, true},
      {"another account's agent", {100, agentExe, other}, noService, false},
      {"another account's agent, the service installed", {100, agentExe, other}, service, false},
      {"another program of this account", {100, LR"(C:\Users\me\evil.exe)", me}, noService, false},
      {"a name that only starts like the agent's", {100, LR"(C:\x\tolvane-agent.exe.bak)", me}, noService, false},
      {"the agent's name as a folder", {100, LR"(C:\tolvane-agent.exe\evil.exe)", me}, noService, false},
      {"no program path", {100, L"", me}, noService, false},
      {"account unreadable", {100, agentExe, L""}, noService, false},
      {"account unreadable, own account unknown too", {100, agentExe, L""}, {L"tolvane-agent.exe", L"", 0, L""}, false},
      {"the service's process, unreadable to this caller", {4242, L"", L""}, service, true},
      {"the agent as the service's account", {100, agentExe, localService}, service, true},
      {"the service's account, another program", {100, LR"(C:\x\evil.exe)", localService}, service, false},
      {"the service's account with no service installed", {100, agentExe, localService}, noService, false},
      {"pid 0 with no service", {0, L"", L""}, noService, false},
      {"no agent program named", {100, agentExe, me}, {L"", me, 0, L""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(servedByAgent(c.server, c.accepted), c.want) << c.name;
  // Callers look for the service the agent installs.
  EXPECT_EQ(platform::narrow(agentService), agentcmd::winsvc::serviceName);
}

// pipeserver.exe (built beside this program), copied as `name` into a folder of its own when
// a name is given, serving `addr` until one caller has come.
struct StandIn {
  StandIn(const std::string& addr, const std::wstring& name = L"") {
    std::wstring built = ownPath();
    built = built.substr(0, built.find_last_of(L"\\/") + 1) + L"pipeserver.exe";
    path = built;
    if (!name.empty()) {
      wchar_t tmp[MAX_PATH];
      ::GetTempPathW(MAX_PATH, tmp);
      dir = std::wstring(tmp) + platform::widen(uniqueAddr());
      EXPECT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
      path = dir + L"\\" + name;
      EXPECT_TRUE(::CopyFileW(built.c_str(), path.c_str(), TRUE));
    }
    std::wstring line = L"\"" + path + L"\" " + platform::widen(addr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    process.reset(pi.hProcess);
    ::CloseHandle(pi.hThread);
    pid = pi.dwProcessId;
  }
  ~StandIn() {
    if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process.get(), 9);
    process.reset();
    if (!dir.empty()) {
      ::DeleteFileW(path.c_str());
      ::RemoveDirectoryW(dir.c_str());
    }
  }
  // Its exit code once it has ended.
  DWORD exitCode() {
    if (::WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) return DWORD(-1);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
  }
  std::wstring path, dir;
  platform::Handle process;
  DWORD pid = 0;
};

// Calls the address once something serves it (the stand-in takes a moment to start).
asio::awaitable<std::pair<Response, Error>> callOnceServed(Context ctx, std::string addr) {
  for (int i = 0; i < 600; ++i) {
    auto got = co_await Call(ctx, addr, {"revoke", "iPad"});
    if (!got.second.is(ErrNotRunning)) co_return got;
    (void)co_await base::sleep(ctx, 100ms);
  }
  co_return std::pair{Response{}, ErrNotRunning};
}

// Another program that took the name while no agent ran gets no request: the caller refuses
// it and names it.
TEST(ControlCall, RefusesAPipeServedByAnotherProgram) {
  std::string addr = uniqueAddr();
  StandIn standIn(addr);
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    auto [resp, err] = co_await callOnceServed(Context::background(io.get_executor()), addr);
    EXPECT_FALSE(err.is(ErrNotRunning));
    EXPECT_EQ(err.text(), "cannot reach the Tolvane agent: \\\\.\\pipe\\" + addr +
                              " is served by another program (pid " + std::to_string(standIn.pid) + ", path " +
                              platform::narrow(standIn.path) + ")");
    EXPECT_EQ(resp, Response{});
  });
  EXPECT_EQ(standIn.exitCode(), 3u) << "the stand-in was sent a request";
}

// The same program under the agent's name, running as this account, is taken for the agent:
// the request reaches it and its answer comes back.
TEST(ControlCall, TakesTheAgentsProgramRunningAsThisAccount) {
  std::wstring saved = agentProgram;
  agentProgram = L"tolvane-agent.exe";
  auto restore = base::onExit([saved] { agentProgram = saved; });
  std::string addr = uniqueAddr();
  StandIn standIn(addr, L"tolvane-agent.exe");
  runIO([&](asio::io_context& io) -> asio::awaitable<void> {
    auto [resp, err] = co_await callOnceServed(Context::background(io.get_executor()), addr);
    EXPECT_EQ(base::str(err), "answered by the stand-in");
  });
  EXPECT_EQ(standIn.exitCode(), 0u);
}

}  // namespace
}  // namespace tolvane::control
