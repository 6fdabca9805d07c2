// limited PROGRAM [ARGS...]: runs a program with the limited token linked to this process's
// elevated one (what a standard account, or an administrator's unelevated programs, run
// with), its output on this console; exits with its exit code, or 2 when it cannot start it.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += L' ';
    line += L'"' + std::wstring(argv[i]) + L'"';
  }
  HANDLE own = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) return 2;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!::GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size)) {
    std::fprintf(stderr, "limited: no linked token (%lu)\n", ::GetLastError());
    return 2;
  }
  TOKEN_ELEVATION elevation{};
  if (!::GetTokenInformation(linked.LinkedToken, TokenElevation, &elevation, sizeof elevation, &size) ||
      elevation.TokenIsElevated != 0) {
    std::fprintf(stderr, "limited: the linked token is not a limited one\n");
    return 2;
  }
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    std::fprintf(stderr, "limited: DuplicateTokenEx failed (%lu)\n", ::GetLastError());
    return 2;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessAsUserW(primary, argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "limited: CreateProcessAsUserW failed (%lu)\n", ::GetLastError());
    return 2;
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 2;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return int(code);
}
