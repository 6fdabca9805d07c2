// pipeserver NAME: a stand-in for a program that takes the agent's pipe name while no agent
// runs. Serves \\.\pipe\NAME to one caller: answers whatever request comes with an error
// record and exits with 0, or exits with 3 when the caller leaves without sending anything.
// Gives up after 60 seconds (exit 4) so that nothing is left behind.
#include <windows.h>

#include <string>

namespace {

DWORD WINAPI giveUp(void*) {
  ::Sleep(60000);
  ::ExitProcess(4);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  ::CreateThread(nullptr, 0, giveUp, nullptr, 0, nullptr);
  std::wstring path = std::wstring(LR"(\\.\pipe\)") + argv[1];
  HANDLE pipe = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  char buf[4096];
  DWORD n = 0;
  if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) return 3;
  const char answer[] = "{\"error\":\"answered by the stand-in\"}\n";
  DWORD written = 0;
  ::WriteFile(pipe, answer, DWORD(sizeof answer - 1), &written, nullptr);
  ::FlushFileBuffers(pipe);
  ::DisconnectNamedPipe(pipe);
  return 0;
}
