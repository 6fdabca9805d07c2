// tolvane-agent install and uninstall on Linux: the program, the unit and the service's
// account and folder put in place, and taken away again.
#include "service_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "service.h"
#include "service_util_posix.h"

namespace tolvane::agentcmd {

namespace fs = std::filesystem;
using base::Result;

// ---- install and uninstall ----

namespace {

// Copies src over dest through a new file beside it, so that a running copy of dest keeps
// its own file.
Result<void> copyProgram(const std::string& src, const std::string& dest) {
  std::error_code ec;
  // Installing from the installed copy itself leaves nothing to copy. A dest that does not exist
  // yet is not equivalent, and the error this may put in ec is ignored.
  if (fs::equivalent(src, dest, ec)) return base::ok();
  auto failed = [&](Error cause) {
    return Error::wrap(fmt::format("copying {} to {}: ", fs::path(src).filename().string(),
                                   fs::path(dest).parent_path().string()),
                       std::move(cause));
  };
  std::ifstream in(src, std::ios::binary);
  // A stream need not set errno when opening fails, so ENOENT stands in when it is zero.
  if (!in) return failed(errnoError(errno ? errno : ENOENT));
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (ec) return failed(Error::from(ec));
  // The temporary file sits in dest's own folder because rename cannot cross file systems.
  std::string tmp = dest + ".new-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return failed(errnoError(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool good = true;
  int err = 0;
  // write may take only part of the data: if 4 of 10 bytes go out, done becomes 4 and the next
  // call offers the remaining 6. An interrupted call is repeated with nothing counted.
  for (std::size_t done = 0; good && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      good = false;
      err = errno;
    } else {
      done += std::size_t(n);
    }
  }
  // mkstemp creates the file with mode 0600, which the service's account could not run. The fsync
  // comes before the rename, so that the final name does not come to stand for data that never
  // reached the disk.
  if (good && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)) good = false, err = errno;
  // The descriptor is closed on failure too, but a close error is kept only when nothing failed
  // earlier, so err holds the first cause.
  if (::close(fd) != 0 && good) good = false, err = errno;
  if (good && ::rename(tmp.c_str(), dest.c_str()) != 0) good = false, err = errno;
  if (!good) {
    ::unlink(tmp.c_str());
    return failed(errnoError(err));
  }
  return base::ok();
}

// Writes a whole file through a new one beside it.
Result<void> writeFile(const std::string& path, std::string_view text, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Error::wrap(fmt::format("writing {}: ", path), Error::from(ec));
  std::string tmp = path + ".new-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error::wrap(fmt::format("writing {}: ", path), errnoError(errno));
  // A short write counts as failure here, unlike in copyProgram, which carries on. The mode is set
  // before the rename, so the file never appears under its real name with mkstemp's 0600.
  bool good = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fchmod(fd, mode) == 0;
  int err = good ? 0 : errno;
  if (::close(fd) != 0 && good) good = false, err = errno;
  // The rename swaps the whole file in at once: a reader of path sees either the old text or the
  // new one, and on failure the old file is still there.
  if (good && ::rename(tmp.c_str(), path.c_str()) != 0) good = false, err = errno;
  if (!good) {
    ::unlink(tmp.c_str());
    return Error::wrap(fmt::format("writing {}: ", path), errnoError(err));
  }
  return base::ok();
}

// Looks at the entry itself and does not follow a link, so a dangling link counts as present. A
// unit file linked to /dev/null therefore makes install take the update path, where its empty text
// is refused.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Error needsRoot(const char* cmd) {
  return Error::make(fmt::format("{} needs root; run it with sudo: sudo tolvane-agent {}", cmd, cmd));
}

}  // namespace

// Installs the service, or updates it when its unit file is already there. Checks that can refuse
// come first, then group, account, program, unit and finally systemctl, each step relying on the
// ones before it. Nothing is rolled back when a step fails; a later run finds what is in place and
// continues from there.
Error installWith(const Args& args, const ServiceLayout& layout, ServiceSystem& sys, std::FILE* out) {
  base::FlagSet flags("install");
  ServiceFlags sf = serviceFlags(flags);
  std::string* prefix = flags.String("prefix", layout.prefix, "where the program is copied to (PREFIX/bin)");
  flags.setNote("Run again on an installed service, install changes the settings given (and only those) and restarts "
                "the service; its key and paired phones stay. Without -relay (or TOLVANE_RELAY) the relay is "
                TOLVANE_DEFAULT_RELAY ", the public relay this build was made for.");
  (void)flags.parse(args);
  if (!flags.args().empty()) return Error::make("usage: tolvane-agent install [flags]  (-h for flags)");
  ServiceLayout l = layout;
  // The layout is the caller's and constant, so the chosen prefix goes into a copy, which the
  // update below may change again.
  l.prefix = *prefix;

  if (!sys.isRoot()) return needsRoot("install");
  if (auto r = sys.managerReady(); !r) return Error::wrap("cannot reach the service manager: ", r.error());
  std::string unitFile = l.under(l.unitFile());

  // Installed already: the settings given replace those of the unit, the others stay.
  std::optional<UnitSettings> before;
  // Decided before anything is written, since writeFile below makes the unit exist in either case.
  bool update = exists(unitFile);
  if (update) {
    std::ifstream in(unitFile);
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    before = unitSettings(unit);
    // A unit that cannot be read back as settings is not overwritten, as whatever else it says
    // would be lost.
    if (!before) {
      return Error::make(fmt::format("{} is not one that tolvane-agent install wrote; remove it first (sudo tolvane-agent uninstall)",
                                     l.unitFile()));
    }
    const std::string& p = before->program;
    // Without -prefix an update stays where the program was: "/opt/t/bin/tolvane-agent" gives the
    // prefix "/opt/t". The packaged path is left out, because its prefix would be "/usr" and the
    // copy would then replace the package's own file.
    if (!flags.isSet("prefix") && p != l.packagedAgent && p.ends_with("/bin/tolvane-agent")) {
      l.prefix = fs::path(p).parent_path().parent_path().string();
    }
  }

  // The folder first: one that somebody else made stops the installation before anything
  // changes.
  std::vector<uid_t> trusted;
  // On a first install the account does not exist yet, so only a folder owned by root passes.
  if (auto uid = sys.userID(std::string(serviceAccount))) trusted.push_back(*uid);
  if (auto r = checkServiceDir(l.under(l.stateDir), trusted); !r) return r.error();

  // The group comes before the account, because useradd is given it as the primary group and needs
  // it to exist.
  if (auto r = sys.addGroup(std::string(controlGroup)); !r) return r.error();
  if (auto r = sys.addUser(std::string(serviceAccount), std::string(controlGroup), l.stateDir); !r) return r.error();

  // The packaged program serves as it is; any other copy of this program is copied to the
  // prefix.
  auto self = sys.selfPath();
  if (!self) return self.error();
  // This path goes into the unit as systemd will see it, without the layout's root; under() is
  // applied only where files are touched.
  std::string program = l.installedAgent();
  std::error_code ec;
  if (exists(l.under(l.packagedAgent)) && fs::equivalent(*self, l.under(l.packagedAgent), ec)) {
    program = l.packagedAgent;
  } else if (auto r = copyProgram(*self, l.under(program)); !r) {
    return r.error();
  }

  UnitSettings us{program, *sf.relay, *sf.name, *sf.target};
  // Flags not given keep the unit's values. An empty relay or name in the unit yields to the
  // flag's default, but the target is taken over even when empty, since empty is a setting of its
  // own: the service then follows the target by itself.
  if (before) {
    if (!flags.isSet("relay") && !before->relay.empty()) us.relay = before->relay;
    if (!flags.isSet("name") && !before->name.empty()) us.name = before->name;
    if (!flags.isSet("target")) us.target = before->target;
  }
  // Written after the program is in place, so the unit does not name a file that is still missing.
  // systemd goes on using the unit it has loaded until daemon-reload.
  if (auto r = writeFile(unitFile, unitText(us), 0644); !r) return r.error();
  if (auto r = sys.systemctl({"daemon-reload"}); !r) return r.error();
  if (auto r = sys.systemctl({"enable", std::string(serviceUnit)}); !r) return r.error();
  // An update implies that before holds a value, because a unit that could not be read back has
  // already ended the run.
  if (update) {
    // A start would do nothing to a service that is already running, leaving it on the old program
    // and flags.
    if (auto r = sys.systemctl({"restart", std::string(serviceUnit)}); !r) {
      return Error::wrap("updated, but it did not start: ", r.error());
    }
    // A program copied elsewhere before is not needed any more.
    if (before->program != program && before->program != l.packagedAgent && before->program.ends_with("/bin/tolvane-agent")) {
      ::unlink(l.under(before->program).c_str());
    }
    fmt::print(out, "Updated and restarted {} as {}, forwarding to {}, through {}.\n", base::quote("Tolvane Agent"),
               base::quote(us.name), targetWording(us.target), us.relay);
    fmt::print(out, "Its key and paired phones stay in {}.\n", l.stateDir);
    std::fflush(out);
    return Error();
  }
  // The unit is of Type=notify, so this waits until the agent reports READY=1, and an agent that
  // fails while starting is reported here.
  if (auto r = sys.systemctl({"start", std::string(serviceUnit)}); !r) {
    return Error::wrap("installed, but it did not start: ", r.error());
  }

  fmt::print(out, "Installed and started {} as {}, forwarding to {}.\n", base::quote("Tolvane Agent"),
             base::quote(*sf.name), targetWording(*sf.target));
  fmt::print(out, "Its key and paired phones are in {}, its log in the journal (journalctl -u tolvane-agent).\n",
             l.stateDir);
  fmt::print(out, "The service runs {} as the account {}; its unit is {}.\n", program, serviceAccount, l.unitFile());
  fmt::print(out, "Root and the members of the group {} may pair phones; add a user with: sudo usermod -aG {} USER\n",
             controlGroup, controlGroup);
  fmt::print(out, "Pair a phone with: tolvane-agent pair\n");
  std::fflush(out);
  return Error();
}

// Stops the service and removes its unit and program. The state folder, the account and the group
// stay, so a later install finds the same key and phones.
Error uninstallWith(const Args& args, const ServiceLayout& layout, ServiceSystem& sys, std::FILE* out) {
  base::FlagSet flags("uninstall");
  (void)flags.parse(args);
  if (!flags.args().empty()) return Error::make("usage: tolvane-agent uninstall");
  if (!sys.isRoot()) return needsRoot("uninstall");
  if (auto r = sys.managerReady(); !r) return Error::wrap("cannot reach the service manager: ", r.error());
  std::string unitFile = layout.under(layout.unitFile());
  // The text is read before the unit is deleted, as it is the only record of which program to
  // remove. It need not be a unit that install wrote: install sends the user here to get rid of a
  // foreign one.
  std::ifstream in(unitFile);
  if (!in) return Error::make("the service is not installed");
  std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();

  // systemctl stop waits until the agent has stopped (or systemd gave up on it). Neither a
  // service that is not running nor one that is not enabled stops the removal.
  (void)sys.systemctl({"stop", std::string(serviceUnit)});
  (void)sys.systemctl({"disable", std::string(serviceUnit)});
  // A unit that has vanished in the meantime is as good as removed.
  if (::unlink(unitFile.c_str()) != 0 && errno != ENOENT) {
    return Error::wrap(fmt::format("removing {}: ", layout.unitFile()), errnoError(errno));
  }
  (void)sys.systemctl({"daemon-reload"});
  (void)sys.systemctl({"reset-failed", std::string(serviceUnit)});

  // The program the unit ran goes too, unless the package owns it.
  std::string program = unitProgram(unit);
  // Only an absolute path with the agent's own file name is deleted, so a foreign unit that runs
  // /bin/sh loses nothing but its unit file.
  if (program.starts_with('/') && program.ends_with("/bin/tolvane-agent") && program != layout.packagedAgent) {
    ::unlink(layout.under(program).c_str());
  }

  fmt::print(out, "Removed {}. Its key and paired phones are still in {}.\n", base::quote("Tolvane Agent"),
             layout.stateDir);
  std::fflush(out);
  return Error();
}

Error install(const Args& args) { return installWith(args, ServiceLayout{}, hostSystem(), stdout); }
Error uninstall(const Args& args) { return uninstallWith(args, ServiceLayout{}, hostSystem(), stdout); }

}  // namespace tolvane::agentcmd
