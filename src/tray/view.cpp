/*
 * Takes a snapshot of the agent and reduces it to a text for comparing. poll fills a View in one
 * of three shapes: error, neither status nor error, or status with phones; key then builds its
 * text from whichever parts are present.
 */
#include "tray/view.h"

#include <algorithm>

#include <fmt/format.h>

namespace tolvane::tray {

std::string View::key() const {
  std::string k;
  if (status) k += fmt::format("{}|{}|{}|", status->Online, status->Name, status->Setup);
  if (err) k += fmt::format("{}|{}", installed, err.text());
  for (const auto& d : devices) {
    k += '|';
    k += d.Fingerprint;
    k += d.Name;
  }
  return k;
}

View poll(ControlClient& control, Services& services) {
  View v;
  auto [st, err] = control.call(control::Request("status"));
  if (err) {
    // The service is looked up only when the error is ErrNotRunning, because && stops at the first
    // false. Both tests read err, so they come before the move below.
    v.installed = err.is(control::ErrNotRunning) && services.serviceInstalled();
    v.err = std::move(err);
    return v;
  }
  v.status = std::move(st.Status);
  if (!v.status) return v;  // an answer without a status record: neither status nor error

  auto [list, listErr] = control.call(control::Request("devices"));
  if (!listErr) {
    v.devices = std::move(list.Devices);
    std::stable_sort(v.devices.begin(), v.devices.end(),
                     [](const control::Device& a, const control::Device& b) { return a.Paired < b.Paired; });
  }
  return v;
}

}  // namespace tolvane::tray
