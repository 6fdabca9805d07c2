// One snapshot of the agent's state as the tray shows it, and how it is taken.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/control.h"
#include "tray/desktop.h"

namespace tolvane::tray {

struct View {
  std::optional<control::Status> status;  // the answer to "status"; absent when that failed
  // The paired phones, earliest paired first. Empty when "devices" failed or listed none, and
  // always when status is absent.
  std::vector<control::Device> devices;
  base::Error err;  // why "status" failed; absent when it succeeded
  // Whether the service exists; only asked when err is control::ErrNotRunning, else false.
  bool installed = false;

  // A text that changes exactly when the menu must be rebuilt: the status's Online, Name and
  // Setup, or `installed` and the error's text, then each phone's fingerprint and name. The
  // agent's ID, target, protocol and relay and the pairing times do not count.
  std::string key() const;
};

// Asks the agent for its status and, when that answers with a status, for its paired phones.
// A failed "devices" request after a good "status" counts as no phones.
View poll(ControlClient& control, Services& services);

}  // namespace tolvane::tray
