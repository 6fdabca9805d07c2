/*
 * Hands the process's arguments to agentcmd::main and returns its exit code.
 */
#include "commands.h"

int main(int argc, char** argv) { return tolvane::agentcmd::main(argc, argv); }
