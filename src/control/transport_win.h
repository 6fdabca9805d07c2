// The named pipe under the control channel on Windows (transport_win.cpp).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tolvane::control {

// How the transport creates each pipe instance: CreateNamedPipeW unless a test puts a
// recording stand-in here to see how the instances are asked for. The first instance carries
// FILE_FLAG_FIRST_PIPE_INSTANCE, which makes the name the agent's alone while it runs.
using CreateNamedPipeFn = HANDLE(WINAPI*)(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                          DWORD outBuffer, DWORD inBuffer, DWORD timeout,
                                          LPSECURITY_ATTRIBUTES sa);
extern CreateNamedPipeFn createNamedPipe;

// How a caller opens the pipe: CreateFileW unless a test records what is asked for.
using CreateFileFn = HANDLE(WINAPI*)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                     DWORD disposition, DWORD flags, HANDLE templateFile);
extern CreateFileFn openPipe;

// What interactively signed-in users may do with the pipe: read and write its data and
// attributes, but not add instances of their own (FILE_CREATE_PIPE_INSTANCE, which for a
// pipe is the bit FILE_APPEND_DATA has for a file), so nobody but the agent's own account,
// SYSTEM and administrators can answer in its name.
inline constexpr DWORD interactiveAccess = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~DWORD(FILE_CREATE_PIPE_INSTANCE);
static_assert(interactiveAccess == 0x12019b);
// What a caller asks for when it opens the pipe: no more than interactiveAccess.
inline constexpr DWORD callerAccess = GENERIC_READ | FILE_WRITE_DATA;

// The service whose process may serve the pipe, whatever account it runs as.
inline constexpr std::wstring_view agentService = L"TolvaneAgent";

// Who serves a pipe instance, as far as a caller can tell.
struct PipeServer {
  DWORD pid = 0;
  std::wstring path;  // its program's full path; empty when it cannot be read
  std::wstring user;  // the account it runs as (a SID string); empty when it cannot be read
};

// What a caller accepts as the agent.
struct AgentAccounts {
  std::wstring program;      // the agent's file name, e.g. tolvane-agent.exe
  std::wstring self;         // the caller's own account (a SID string)
  DWORD servicePid = 0;      // the process of the running TolvaneAgent service, 0 if none
  std::wstring serviceUser;  // the account the service is set to run as (a SID string), or empty
};

// Whether the pipe's server is the agent: the TolvaneAgent service's own process, or a
// program of the agent's file name (any case, any folder) that runs as the caller's account
// or as the service's. A server whose account cannot be read is not the agent.
bool servedByAgent(const PipeServer& server, const AgentAccounts& accepted);

// The file name callers accept as the agent's program: tolvane-agent.exe. The control
// tests, which serve the pipe from their own program, put its name here.
extern std::wstring agentProgram;

}  // namespace tolvane::control
