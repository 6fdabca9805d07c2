#include "pairing/store.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/json.h"
#include "identity/identity.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tolvane::pairing {

namespace {


// RFC 3339 with the offset of the local time zone at t ("Z" when it is zero), as the file
// keeps pairing times.
std::string formatLocal(base::Time t) {
  // Rounds down also before 1970: half a second before the epoch becomes -1, not 0.
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  long offset = platform::utcOffset(secs);
  // Not t + offset: near either end of what Time holds that sum overflows.
  return base::formatRFC3339(t, std::chrono::seconds(offset));
}

bool sameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The sizes must match before CRYPTO_memcmp reads a.size() bytes from both. Two empty keys count
  // as equal without their pointers being used.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // In ASCII a small letter lies 32 above its capital: 'A' is 65 and 'a' is 97. Other bytes,
    // those of UTF-8 names included, stay as they are.
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

}  // namespace

std::string Device::Fingerprint() const { return identity::Fingerprint(Key); }

std::string encodeDevices(const std::vector<Device>& list) {
  if (list.empty()) return "null";
  base::JsonWriter w(true);
  w.beginArray();
  for (const Device& d : list) {
    w.beginObject();
    w.key("name").string(d.Name);
    w.key("key").bytes(d.Key);
    w.key("paired").string(formatLocal(d.Paired));
    w.endObject();
  }
  w.endArray();
  return w.take();
}

Result<std::vector<Device>> decodeDevices(std::string_view text) {
  auto v = base::parseJSON(text);
  if (!v) return v.error();
  auto arr = base::asArray(*v, "device list");
  if (!arr) return arr.error();
  std::vector<Device> list;
  // null arrives as a null pointer and has to be handled before **arr is used.
  if (*arr == nullptr) return list;
  list.reserve((*arr)->size());
  for (const auto& item : **arr) {
    auto o = base::asObject(item, "device");
    if (!o) return o.error();
    Device d;
    // A null entry is not an error: it stays in the list as a default Device.
    if (*o != nullptr) {
      if (auto r = base::readMember(**o, "name", d.Name); !r) return r.error();
      if (auto r = base::readMember(**o, "key", d.Key); !r) return r.error();
      if (auto r = base::readMember(**o, "paired", d.Paired); !r) return r.error();
    }
    list.push_back(std::move(d));
  }
  return list;
}

std::shared_ptr<Store> NewStore(std::string path) { return std::make_shared<Store>(std::move(path)); }

Result<std::vector<Device>> Store::load() {
  auto text = platform::readFile(path_);
  if (!text) {
    // Only a missing file counts as an empty list. If other read errors did too, the next Add
    // would replace the whole list with a single device.
    if (platform::isMissing(text.error())) return std::vector<Device>{};
    return text.error();
  }
  auto list = decodeDevices(*text);
  if (!list) return Error::wrap(path_ + ": ", list.error());
  return list;
}

Result<void> Store::save(const std::vector<Device>& list) {
  readStamp_.reset();  // read again after any change, whether it was saved or not
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (auto made = platform::makePrivateDirs(dir); !made) return made;
  return platform::replaceFile(path_, encodeDevices(list));
}

Result<const std::vector<Device>*> Store::current() {
  // The stamp is taken before the file is read: a change in between leaves a stamp that the
  // next call finds changed, never new contents under an old stamp.
  std::optional<platform::FileStamp> stamp = platform::fileStamp(path_);
  if (stamp && stamp == readStamp_) return &read_;
  readStamp_.reset();
  auto list = load();
  if (!list) return list.error();
  read_ = std::move(*list);
  readStamp_ = stamp;  // none: read again next time
  return &read_;
}

Result<std::vector<Device>> Store::Devices() {
  std::lock_guard lock(mu_);
  auto list = current();
  if (!list) return list.error();
  return **list;
}

Result<std::pair<Device, bool>> Store::Lookup(std::span<const std::uint8_t> key) {
  std::lock_guard lock(mu_);
  auto list = current();
  if (!list) return list.error();
  for (const Device& d : **list) {
    if (sameKey(d.Key, key)) return std::pair<Device, bool>{d, true};
  }
  return std::pair<Device, bool>{Device{}, false};
}

Result<void> Store::Add(const Device& d) {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return list.error();
  std::vector<Device> kept;
  kept.reserve(list->size() + 1);
  for (Device& old : *list) {
    // A device that pairs again moves to the end with its new name and time: adding A to a list of
    // A, B gives B, A.
    if (old.Key != d.Key) kept.push_back(std::move(old));
  }
  kept.push_back(d);
  return save(kept);
}

std::pair<std::vector<Device>, Error> Store::Remove(std::string_view match) {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return {{}, list.error()};
  std::string prefix = match.size() >= 4 ? lowerASCII(match) : std::string();
  std::vector<Device> removed, kept;
  for (Device& d : *list) {
    // By the name as stored or as the commands show it (without control characters).
    bool byName = base::equalFold(d.Name, match) || base::equalFold(base::safeText(d.Name), match);
    bool byFingerprint = !prefix.empty() && d.Fingerprint().starts_with(prefix);
    (byName || byFingerprint ? removed : kept).push_back(std::move(d));
  }
  if (removed.empty()) return {{}, Error()};
  Error err;
  if (auto saved = save(kept); !saved) err = saved.error();
  return {std::move(removed), err};
}

}  // namespace tolvane::pairing
