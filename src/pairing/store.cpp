#include "pairing/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/json.h"
#include "identity/identity.h"

namespace tolvane::pairing {

namespace {

Error systemError(std::string_view op, std::string_view path, int code) {
  return Error::wrap(fmt::format("{} {}: ", op, path), Error::from(std::error_code(code, std::system_category())));
}

// RFC 3339 with the offset of the local time zone at t ("Z" when it is zero), as the file
// keeps pairing times.
std::string formatLocal(base::Time t) {
  std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm local{};
  long offset = 0;
  if (localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  // Not t + offset: near either end of what Time holds that sum overflows.
  return base::formatRFC3339(t, std::chrono::seconds(offset));
}

// Creates dir and its missing parents with the given mode; an existing folder is fine.
Result<void> makeDirs(const std::filesystem::path& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return systemError("mkdir", dir.native(), ENOTDIR);
  }
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int code = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();  // made meanwhile
    return systemError("mkdir", dir.native(), code);
  }
  return base::ok();
}

Result<void> writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", path, errno);
  // An earlier file of that name keeps its mode through O_TRUNC; the new contents get ours.
  if (::fchmod(fd, mode) != 0) {
    int code = errno;
    ::close(fd);
    return systemError("chmod", path, code);
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return systemError("write", path, code);
    }
    data.remove_prefix(std::size_t(n));
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return systemError("sync", path, code);
  }
  if (::close(fd) != 0) return systemError("close", path, errno);
  return base::ok();
}

bool sameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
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
  if (*arr == nullptr) return list;
  list.reserve((*arr)->size());
  for (const auto& item : **arr) {
    auto o = base::asObject(item, "device");
    if (!o) return o.error();
    Device d;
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
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<Device>{};
    return systemError("open", path_, errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return systemError("read", path_, code);
    }
    if (n == 0) break;
    text.append(buf, std::size_t(n));
  }
  ::close(fd);
  auto list = decodeDevices(text);
  if (!list) return Error::wrap(path_ + ": ", list.error());
  return list;
}

Result<void> Store::save(const std::vector<Device>& list) {
  std::string data = encodeDevices(list);
  std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) {
    if (auto made = makeDirs(dir, 0700); !made) return made;
  }
  std::string tmp = path_ + ".tmp";
  if (auto written = writeFile(tmp, data, 0600); !written) return written;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return Error::wrap(fmt::format("rename {} {}: ", tmp, path_),
                       Error::from(std::error_code(errno, std::system_category())));
  }
  return base::ok();
}

Result<std::vector<Device>> Store::Devices() {
  std::lock_guard lock(mu_);
  return load();
}

Result<std::pair<Device, bool>> Store::Lookup(std::span<const std::uint8_t> key) {
  auto list = Devices();
  if (!list) return list.error();
  for (Device& d : *list) {
    if (sameKey(d.Key, key)) return std::pair<Device, bool>{std::move(d), true};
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
    bool byName = base::equalFold(d.Name, match);
    bool byFingerprint = !prefix.empty() && d.Fingerprint().starts_with(prefix);
    (byName || byFingerprint ? removed : kept).push_back(std::move(d));
  }
  if (removed.empty()) return {{}, Error()};
  Error err;
  if (auto saved = save(kept); !saved) err = saved.error();
  return {std::move(removed), err};
}

}  // namespace tolvane::pairing
