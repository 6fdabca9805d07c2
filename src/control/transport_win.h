// The named pipe under the control channel on Windows (transport_win.cpp).
#pragma once

#include <windows.h>

namespace tolvane::control {

// How the transport creates each pipe instance: CreateNamedPipeW unless a test puts a
// recording stand-in here to see how the instances are asked for. The first instance carries
// FILE_FLAG_FIRST_PIPE_INSTANCE, which makes the name the agent's alone while it runs.
using CreateNamedPipeFn = HANDLE(WINAPI*)(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                          DWORD outBuffer, DWORD inBuffer, DWORD timeout,
                                          LPSECURITY_ATTRIBUTES sa);
extern CreateNamedPipeFn createNamedPipe;

}  // namespace tolvane::control
