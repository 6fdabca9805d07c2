// Small facts and services of the operating system that the portable code asks for: local
// time, the host name, environment settings, the user's configuration folder, the console.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace tolvane::platform {

// The broken-down local time of t, and the local zone's offset from UTC at t in seconds.
std::tm localTime(std::time_t t);
long utcOffset(std::time_t t);

// The computer's host name as the system gives it (empty when it cannot be read).
std::string hostName();

// An environment setting in UTF-8 (empty when not set).
std::string getEnv(const char* name);

// Where per-user settings live: the roaming application-data folder on Windows,
// $XDG_CONFIG_HOME (only an absolute path counts) or $HOME/.config elsewhere; empty when
// unknown.
std::string userConfigBase();

// The system's folders for programs and for data shared by every user, as the system names them
// (Windows: its known folders, C:\Program Files and C:\ProgramData by default); empty where the
// system has none.
enum class SystemFolder { ProgramFiles, ProgramData };
std::string systemFolder(SystemFolder which);

// The program's arguments after its name, in UTF-8.
std::vector<std::string> commandLine(int argc, char** argv);

// Prepares the console: UTF-8 output, so that names outside ASCII show as they are.
void initConsole();

// The signals that ask a console program to stop: SIGINT and SIGTERM, and on Windows
// SIGBREAK (Ctrl+Break) too.
std::vector<int> interruptSignals();

// Whether the descriptor is a terminal.
bool isTerminal(int fd);

// A duplicate of a readable descriptor for a thread that reads it with ::read (not inherited
// by child processes); -1 on failure.
int duplicateInput(int fd);

}  // namespace tolvane::platform
