// The named pipe under the control channel on Windows.
#include <windows.h>

#include "control/helpers.h"
#include "control/transport_win.h"
#include "platform/win.h"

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
  struct Restore {
    ~Restore() { createNamedPipe = ::CreateNamedPipeW; }
  } restore;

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

}  // namespace
}  // namespace tolvane::control
