// Printing a pairing invite in the console: its URI as a QR code drawn with half blocks, and
// as text for a desktop client.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tolvane::agentcmd {

// The QR code of text at error-correction level L in the smallest version, with a light quiet
// zone of 4 modules, drawn two module rows per line: "█" for two light modules, "▀" for light
// above dark, "▄" for dark above light and a space for two dark ones. Light modules take the
// terminal's text colour, which suits a dark background; the row below the last one counts as
// dark, so the bottom quiet zone is exactly 4 modules too. Each line ends with "\n". Empty
// when the text is too long for any QR code.
std::string qrHalfBlocks(std::string_view text);

// What printInvite writes for an invite URI.
std::string inviteText(std::string_view uri);

// Writes the invite to out (standard output by default) and flushes it.
void printInvite(std::string_view uri, std::FILE* out = stdout);

}  // namespace tolvane::agentcmd
