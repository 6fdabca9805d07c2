// A registry stand-in for tests on systems without one: keys are folders under a root folder,
// values are files in them.
//
//   <root>/SYSTEM/CurrentControlSet/Control/Terminal Server/fDenyTSConnections
//
// A value file holds its type on the first line and its data after it:
//   REG_SZ\n<the text, to the end of the file>
//   REG_DWORD\n<a decimal number, or hexadecimal with 0x>
// Key and value names are stored with "%XX" escapes for any byte other than letters, digits,
// " ", "-", "_" and a "." that does not start the name; the unnamed (default) value is "%".
// Keys are opened and values found without regard to letter case, as on Windows.
// platform::setLocalMachine puts one in the place of the process's hive.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "platform/registry.h"

namespace tolvane::testing {

class FileRegistry final : public platform::Registry {
 public:
  // An empty root is a registry that cannot be read.
  explicit FileRegistry(std::filesystem::path root) : root_(std::move(root)) {}
  base::Result<std::unique_ptr<platform::RegistryKey>> openKey(std::string_view path,
                                                              platform::KeyAccess access) const override;

 private:
  std::filesystem::path root_;
};

// How a key or value name is stored as a file name, and back (nullopt for a file that is not
// a stored name, such as a temporary file).
std::string escapeRegistryName(std::string_view name);
std::optional<std::string> unescapeRegistryName(std::string_view stored);

namespace fs = std::filesystem;
using base::Error;

namespace file_registry_detail {

using base::Result;
using platform::KeyAccess;
using platform::RegistryKey;

inline constexpr std::string_view typeSZ = "REG_SZ";
inline constexpr std::string_view typeDWORD = "REG_DWORD";

inline Error codeError(std::errc e) { return Error::from(std::make_error_code(e)); }
inline Error errnoError(int e) { return Error::from(std::error_code(e, std::system_category())); }

inline bool keptAsIs(unsigned char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '_' || (c == '.' && !first);
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The stored entry for name in dir: the exact stored form if present, else the first whose
// name matches without regard to case; nullopt when there is none.
inline std::optional<fs::path> findEntry(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::path exact = dir / escapeRegistryName(name);
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto stored = unescapeRegistryName(entry.path().filename().string());
    if (stored && base::equalFold(*stored, name)) return entry.path();
  }
  return std::nullopt;
}

inline Result<std::string> readFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errnoError(e);
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

// Replaces (or creates) the file whole: a temporary file beside it, then a rename.
inline Result<void> replaceFile(const fs::path& dir, const fs::path& target, std::string_view data) {
  std::string tmpl = (dir / ".tmp-XXXXXX").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(name.data());
    return errnoError(e);
  };
  // Like the hive it stands in for, readable by every user, writable by its owner.
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += std::size_t(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.data());
    return errnoError(e);
  }
  if (::rename(name.data(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(name.data());
    return errnoError(e);
  }
  return base::ok();
}

class FileKey final : public RegistryKey {
 public:
  FileKey(fs::path dir, std::string path, KeyAccess access)
      : dir_(std::move(dir)), path_(std::move(path)), access_(access) {}

  Result<std::string> readString(std::string_view name) const override {
    auto v = read(name, typeSZ);
    if (!v) return v.error();
    return std::move(*v);
  }

  Result<std::uint32_t> readDWORD(std::string_view name) const override {
    auto v = read(name, typeDWORD);
    if (!v) return v.error();
    std::string_view text = base::trimSpace(*v);
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
      text.remove_prefix(2);
      base = 16;
    }
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Error::make(fmt::format("registry value {} of {} is not a valid REG_DWORD", base::quote(name),
                                     base::quote(path_)));
    }
    return n;
  }

  Result<void> setString(std::string_view name, std::string_view value) override {
    return write(name, fmt::format("{}\n{}", typeSZ, value));
  }

  Result<void> setDWORD(std::string_view name, std::uint32_t value) override {
    return write(name, fmt::format("{}\n{}", typeDWORD, value));
  }

  Result<void> deleteValue(std::string_view name) override {
    if (access_ != KeyAccess::SetValue) return denied("delete", name);
    auto entry = findEntry(dir_, name);
    if (!entry || fs::is_directory(*entry)) return notFound("delete", name);
    std::error_code ec;
    if (!fs::remove(*entry, ec) || ec) {
      return wrapped("delete", name, ec ? Error::from(ec) : codeError(std::errc::no_such_file_or_directory));
    }
    return base::ok();
  }

 private:
  Error wrapped(std::string_view what, std::string_view name, Error cause) const {
    return Error::wrap(fmt::format("{} registry value {} of {}: ", what, base::quote(name), base::quote(path_)),
                       std::move(cause));
  }
  Error notFound(std::string_view what, std::string_view name) const {
    return wrapped(what, name, codeError(std::errc::no_such_file_or_directory));
  }
  Error denied(std::string_view what, std::string_view name) const {
    return wrapped(what, name, codeError(std::errc::permission_denied));
  }

  // The data of a value of the given type.
  Result<std::string> read(std::string_view name, std::string_view type) const {
    auto entry = findEntry(dir_, name);
    if (!entry || fs::is_directory(*entry)) return notFound("read", name);
    auto content = readFile(*entry);
    if (!content) return wrapped("read", name, content.error());
    std::string_view text = *content;
    auto nl = text.find('\n');
    std::string_view got = text.substr(0, nl);
    if (got != type) {
      return Error::make(fmt::format("registry value {} of {} is {}, not {}", base::quote(name), base::quote(path_),
                                     got.empty() ? std::string_view("of no known type") : got, type));
    }
    return std::string(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  }

  Result<void> write(std::string_view name, std::string_view content) {
    if (access_ != KeyAccess::SetValue) return denied("set", name);
    auto entry = findEntry(dir_, name);
    if (entry && fs::is_directory(*entry)) entry.reset();  // a subkey of that name: store beside it
    fs::path target = entry ? *entry : dir_ / escapeRegistryName(name);
    if (auto r = replaceFile(dir_, target, content); !r) return wrapped("set", name, r.error());
    return base::ok();
  }

  fs::path dir_;
  std::string path_;
  KeyAccess access_;
};

}  // namespace file_registry_detail

inline std::string escapeRegistryName(std::string_view name) {
  using namespace file_registry_detail;
  if (name.empty()) return "%";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (keptAsIs(c, i == 0)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::optional<std::string> unescapeRegistryName(std::string_view stored) {
  using namespace file_registry_detail;
  if (stored == "%") return std::string();
  std::string out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != '%') {
      out += stored[i];
      continue;
    }
    if (i + 2 >= stored.size()) return std::nullopt;
    int hi = hexValue(stored[i + 1]);
    int lo = hexValue(stored[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  // Only the one canonical spelling counts (so ".tmp-..." files and the like are not values).
  if (escapeRegistryName(out) != stored) return std::nullopt;
  return out;
}

inline base::Result<std::unique_ptr<platform::RegistryKey>> FileRegistry::openKey(std::string_view path,
                                                                              platform::KeyAccess access) const {
  using namespace file_registry_detail;
  auto fail = [&](Error cause) { return Error::wrap(fmt::format("open registry key {}: ", base::quote(path)), cause); };
  if (root_.empty()) {
    return fail(Error::make("there is no registry here (the stand-in has no root folder)"));
  }
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) return fail(codeError(std::errc::no_such_file_or_directory));
  fs::path dir = root_;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    if (part.empty()) return fail(Error::make("invalid key path"));
    auto entry = findEntry(dir, part);
    if (!entry || !fs::is_directory(*entry, ec)) return fail(codeError(std::errc::no_such_file_or_directory));
    dir = *entry;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
    if (rest.empty()) return fail(Error::make("invalid key path"));
  }
  if (access == KeyAccess::SetValue && ::access(dir.c_str(), W_OK) != 0) return fail(errnoError(errno));
  return std::unique_ptr<RegistryKey>(new FileKey(dir, std::string(path), access));
}

}  // namespace tolvane::testing

namespace tolvane::testing {

// Puts a stand-in in the place of the process's hive while it lives.
class ScopedLocalMachine {
 public:
  explicit ScopedLocalMachine(std::shared_ptr<const platform::Registry> hive) {
    platform::setLocalMachine(std::move(hive));
  }
  ~ScopedLocalMachine() { platform::setLocalMachine(nullptr); }
  ScopedLocalMachine(const ScopedLocalMachine&) = delete;
  ScopedLocalMachine& operator=(const ScopedLocalMachine&) = delete;
};

}  // namespace tolvane::testing
