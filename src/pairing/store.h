// The paired-device store: the agent's list of paired devices in one JSON file.
// The file is the only state: every call sees it as it is now, and every change replaces it
// whole (a temporary file of its own renamed over it, the folder synced), so readers in any
// process see the old or the new list, and a crash leaves one of them. Lookups keep the list
// they read with the file's stamp (platform::fileStamp) and read the file again when the
// stamp changed, or when there is none; changes read it afresh.
#pragma once

#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/files.h"

namespace tolvane::pairing {

using base::Bytes;
using base::Error;
using base::Result;

// One paired device.
struct Device {
  std::string Name;  // "name": chosen by the device at pairing; need not be unique
  Bytes Key;         // "key": DER SubjectPublicKeyInfo from its TLS certificate; its identity
  base::Time Paired; // "paired": when pairing succeeded; written in the local time zone

  // The first 8 characters of the key's ID.
  std::string Fingerprint() const;
};

// The device file's exact form: "[", one indented object per device with the members
// name, key (standard base64) and paired (RFC 3339 with the local zone offset), "]", no
// final line break; "null" for an empty list.
std::string encodeDevices(const std::vector<Device>& list);
// A device file's contents; "null" and "[]" are an empty list.
Result<std::vector<Device>> decodeDevices(std::string_view text);

class Store {
 public:
  // A store for the file at path; reads nothing, the file need not exist.
  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // The stored list in file order; a missing file is an empty list.
  Result<std::vector<Device>> Devices();
  // The first device whose key equals key (compared in constant time), and whether one did.
  Result<std::pair<Device, bool>> Lookup(std::span<const std::uint8_t> key);
  // Appends d, replacing any stored device with the same key.
  Result<void> Add(const Device& d);
  // Removes every device whose name equals match under case folding, or whose fingerprint
  // starts with match (4 to 8 characters, any letter case). Gives the removed devices in
  // file order, also when saving the rest failed, and the error. Nothing matched: nothing
  // is written.
  std::pair<std::vector<Device>, Error> Remove(std::string_view match);

 private:
  Result<std::vector<Device>> load();  // mu_ held
  Result<void> save(const std::vector<Device>& list);  // mu_ held
  // The list as the file holds it now, read again only when its stamp changed. mu_ held.
  Result<const std::vector<Device>*> current();

  const std::string path_;
  std::mutex mu_;  // one operation at a time within this process
  // The list last read by current(), and the stamp the file had before it was read (none:
  // read it again).
  std::vector<Device> read_;
  std::optional<platform::FileStamp> readStamp_;
};

std::shared_ptr<Store> NewStore(std::string path);

}  // namespace tolvane::pairing
