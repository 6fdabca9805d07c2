#include "winservice.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/scope_exit.h"
#include "elevate.h"
#include "platform/files.h"
#include "platform/system.h"
#include "tunnel/agent.h"

namespace tolvane::agentcmd::winsvc {

namespace {

namespace fs = std::filesystem;
using platform::ServiceExit;
using platform::ServiceRequest;
using platform::ServiceState;

// The char8_t string makes the path take the bytes as UTF-8; given plain chars, Windows would read
// them in the process's code page.
fs::path u8path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string fromPath(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// One of the system's folders, or the fallback where the system names none.
std::string systemFolder(platform::SystemFolder which, const char* fallback) {
  std::string v = platform::systemFolder(which);
  return v.empty() ? std::string(fallback) : v;
}

// A C library file call that just failed, in the system's own words.
Error fileError(std::string_view what, const std::string& path, const Error& cause) {
  return Error::wrap(std::string(what) + " " + path + ": ", cause);
}

// fopen with a UTF-8 path.
std::FILE* openFile(const std::string& path, const char* mode) {
  platform::clearFileCallError();
#ifdef _WIN32
  std::wstring wmode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(u8path(path).c_str(), wmode.c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

// Makes a key for comparing paths, not for opening them: absolute, with . and .. resolved in the
// text alone, and lowercased. C:\Tools\..\APP.exe and C:\app.exe both give c:\app.exe on Windows.
// The file need not exist, and links are not followed.
std::string folded(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(u8path(path), ec);
  if (ec) p = u8path(path);
  std::string s = fromPath(p.lexically_normal());
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string serviceDir() { return joinPath(systemFolder(platform::SystemFolder::ProgramData, R"(C:\ProgramData)"), "Tolvane"); }
std::string programDir() { return joinPath(systemFolder(platform::SystemFolder::ProgramFiles, R"(C:\Program Files)"), "Tolvane"); }
std::string installedExe() { return joinPath(programDir(), "tolvane-agent.exe"); }
std::string installedTray() { return joinPath(programDir(), "tolvane-tray.exe"); }

// Compares whole identifiers, so a person's own account is refused even when it is a member of the
// Administrators group.
bool trustedOwner(std::string_view sid) {
  // SYSTEM, the Administrators group, LOCAL SERVICE.
  return sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == "S-1-5-19";
}

base::Result<void> prepareServiceDir(platform::DirSecurity& sec, const std::string& dir, const std::string& sddl) {
  auto made = sec.createDir(dir, sddl);
  if (!made) return Error::wrap("creating " + dir + ": ", made.error());
  // A folder made just now already carries sddl, so there is no earlier owner or access list to
  // deal with.
  if (*made) return base::ok();
  // The owner is checked before the access list is reset, since on Windows the owner of a folder
  // can rewrite its list whatever the list says.
  if (sec.keepsOwners()) {
    auto owner = sec.owner(dir);
    if (!owner) return Error::wrap("checking who owns " + dir + ": ", owner.error());
    if (!trustedOwner(*owner)) return Error::record(untrustedDirError{dir, *owner, sec.accountName(*owner)});
  }
  // An existing folder gets serviceRule even when the caller passed another sddl, so the owner
  // part of installerRule takes effect only on a new folder.
  if (auto p = sec.protect(dir, std::string(serviceRule)); !p) return Error::wrap("securing " + dir + ": ", p.error());
  return base::ok();
}

base::Result<std::shared_ptr<ServiceLog>> openLog(const std::string& dir) {
  if (auto made = platform::makePrivateDirs(dir); !made) return made.error();
  std::string path = joinPath(dir, "agent.log");
  std::error_code ec;
  auto size = fs::file_size(u8path(path), ec);
  if (!ec && size > maxLogSize) {
    fs::path old = u8path(path + ".old");
    fs::rename(u8path(path), old, ec);
    if (ec) {
      // Some systems do not rename over an existing file.
      fs::remove(old, ec);
      fs::rename(u8path(path), old, ec);
    }
  }
  std::FILE* f = openFile(path, "ab");
  if (f == nullptr) return fileError("open", path, platform::fileCallError());
  return std::make_shared<ServiceLog>(f);
}

namespace {

// Execute's state, shared by its tasks; everything runs on the one thread of its io_context.
struct Execution {
  // ctx and stopTimer are built from io, so io must stay declared before them.
  Execution(const platform::ServiceReporter& r, base::Logf l)
      : report(r), logf(std::move(l)), ctx(Context::background(io.get_executor()).withCancel()), stopTimer(io) {}

  void say(ServiceState s) {
    last = s;
    report(s);
  }
  // The first call decides the exit and later ones do nothing, so the stop timer and the agent's
  // end may both arrive. Stopping io makes Execute's run return without waiting for the tasks that
  // are left.
  void finish(ServiceExit e) {
    if (finished) return;
    finished = true;
    exit = e;
    ctx.cancel();
    io.stop();
  }
  void stopped() {
    logf("service stopped");
    finish({false, 0});
  }
  // Runs on io's thread. A stop does not end the service at once: it cancels ctx and lets
  // serveAgent finish, which reaches stopped through agentEnded. The timer calls stopped itself if
  // that takes longer than stopLimit, 5 seconds by default.
  void handle(ServiceRequest r) {
    switch (r) {
      case ServiceRequest::Stop:
      case ServiceRequest::Shutdown:
        // A second stop, or a shutdown after a stop, must not start the time limit again.
        if (stopping) return;
        stopping = true;
        say(ServiceState::StopPending);
        ctx.cancel();
        stopTimer.expires_after(stopLimit);
        stopTimer.async_wait([this](boost::system::error_code ec) {
          if (!ec) stopped();
        });
        return;
      case ServiceRequest::Interrogate:
        // Interrogate is answered by repeating the last state reported, which is why states go
        // through say and not straight to report.
        say(last);
        return;
      case ServiceRequest::Other:
        return;
    }
  }
  // The same event means two things: after a stop request it is a normal end with {false, 0},
  // otherwise a failure with {true, 2}. A start that fails gives {true, 1}.
  void agentEnded(const Error& err) {
    if (stopping) {
      stopped();
      return;
    }
    logf("agent stopped: " + base::str(err));
    finish({true, 2});
  }

  const platform::ServiceReporter& report;
  base::Logf logf;
  asio::io_context io;
  Context ctx;
  asio::steady_timer stopTimer;
  base::Duration stopLimit{};
  ServiceState last = ServiceState::StartPending;
  bool stopping = false;
  bool finished = false;
  ServiceExit exit;
};

asio::awaitable<void> startService(Execution& x, ServiceArgs args, platform::ServiceRequests& requests,
                                   ServiceRuntime rt) {
  auto a = co_await newAgent(x.ctx, args.relay, rt.dir, args.target, args.name, x.logf, rt.probe);
  if (!a) {
    x.logf("cannot start: " + a.error().text());
    x.finish({true, 1});
    co_return;
  }
  AgentPtr agent = *a;
  if (args.target.empty()) {
    asio::co_spawn(x.io, followTarget(x.ctx, agent, std::chrono::seconds(30), rt.probe), asio::detached);
  }
  auto serving = rt.serve ? rt.serve(x.ctx, agent, rt.controlAddr) : serveAgent(x.ctx, agent, rt.controlAddr);
  asio::co_spawn(x.io, std::move(serving), [&x](std::exception_ptr ep, Error err) {
    if (ep) std::rethrow_exception(ep);
    x.agentEnded(err);
  });
  x.say(ServiceState::Running);
  x.logf(fmt::format("service started ({})", version()));
  requests.setNotify([&x, &requests] {
    asio::post(x.io, [&x, &requests] {
      while (auto r = requests.pop()) x.handle(*r);
    });
  });
}

}  // namespace

// Blocks until the service is over. The state reports, the request handling and the agent's tasks
// share the one thread that calls io.run().
ServiceExit Execute(const ServiceArgs& args, platform::ServiceRequests& requests,
                    const platform::ServiceReporter& report, base::Logf logf, ServiceRuntime rt) {
  Execution x(report, std::move(logf));
  x.stopLimit = rt.stopLimit;
  x.say(ServiceState::StartPending);
  asio::co_spawn(x.io, startService(x, args, requests, std::move(rt)), [](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  x.io.run();
  // No more news from the service manager's side: what arrives now stays in the queue.
  requests.setNotify(nullptr);
  // Changes nothing after finish, which has cancelled already; it covers a run that ended without
  // it.
  x.ctx.cancel();
  return x.exit;
}

Error serviceWith(const Args& args, const ServiceSystem& sys) {
  base::FlagSet fs("service");
  ServiceFlags f = serviceFlags(fs);
  (void)fs.parse(args);
  // Checked before the folder and log are touched, so a start from a console leaves nothing
  // behind.
  if (!sys.startedByManager()) return Error::make(std::string(notStartedByWindows));

  auto prepared = prepareServiceDir(*sys.security, sys.dir, std::string(serviceRule));
  // Only a folder with an untrusted owner stops the service here. Other failures wait in prepared
  // until there is a log to write them to.
  if (!prepared && prepared.error().as<untrustedDirError>() != nullptr) return prepared.error();
  auto log = openLog(sys.dir);
  if (!log) return log.error();
  std::shared_ptr<ServiceLog> serviceLog = *log;
  if (!prepared) {
    serviceLog->print(fmt::format("could not restrict access to {}: {}", sys.dir, prepared.error().text()));
  }

  ServiceArgs sa{*f.relay, *f.target, *f.name};
  ServiceRuntime rt;
  rt.dir = sys.dir;
  // The function holds serviceLog by value because logf() captures a bare pointer to the
  // ServiceLog, which must stay alive as long as Execute logs.
  auto ran = sys.dispatch(std::string(serviceName),
                          [sa, rt, serviceLog](platform::ServiceRequests& requests,
                                               const platform::ServiceReporter& report) {
                            return Execute(sa, requests, report, serviceLog->logf(), rt);
                          });
  if (!ran) return ran.error();
  return Error();
}

// ---- Installation ----

base::Result<void> copyFile(const std::string& src, const std::string& dest) {
  if (folded(src) == folded(dest)) return base::ok();
  std::FILE* in = openFile(src, "rb");
  if (in == nullptr) return fileError("open", src, platform::fileCallError());
  auto closeIn = base::onExit([in] { std::fclose(in); });

  fs::path destPath = u8path(dest);
  if (auto made = platform::makePrivateDirs(fromPath(destPath.parent_path())); !made) return made.error();
  std::FILE* out = openFile(dest, "wb");
  if (out == nullptr) {
    Error cause = platform::fileCallError();
    return Error::wrap(fmt::format("copying {} to {}: ", fromPath(u8path(src).filename()),
                                   fromPath(destPath.parent_path())),
                       cause);
  }
  char buf[64 * 1024];
  for (;;) {
    platform::clearFileCallError();
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n < sizeof buf && std::ferror(in)) {
      Error cause = platform::fileCallError();
      std::fclose(out);
      return fileError("read", src, cause);
    }
    platform::clearFileCallError();
    if (n > 0 && std::fwrite(buf, 1, n, out) != n) {
      Error cause = platform::fileCallError();
      std::fclose(out);
      return fileError("write", dest, cause);
    }
    if (n < sizeof buf) break;
  }
  platform::clearFileCallError();
  if (std::fclose(out) != 0) return fileError("close", dest, platform::fileCallError());
  return base::ok();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(u8path(path), ec);
  return !ec && fs::exists(st);
}

std::string serviceCommandLine(const std::string& exe, const std::string& relay, const std::string& name,
                               const std::string& target) {
  Args args{exe, "service", "-relay", relay, "-name", name};
  // An empty target is left out, so the installed service gets the empty default and follows
  // whichever server answers.
  if (!target.empty()) {
    args.push_back("-target");
    args.push_back(target);
  }
  return joinArgs(args);
}

base::Result<void> setTrayAtSignIn(const platform::Registry& reg, bool on, const std::string& tray) {
  auto key = reg.openKey(runKey, platform::KeyAccess::SetValue);
  if (!key) return key.error();
  // The quotes keep a path with spaces, such as one under C:\Program Files, together as one
  // program name. When on is false, tray is not used.
  if (on) return (*key)->setString(runValue, "\"" + tray + "\"");
  return (*key)->deleteValue(runValue);
}

Error installWith(const Args& args, const InstallSystem& sys, std::FILE* out, base::Logf logf) {
  base::FlagSet fs("install");
  ServiceFlags f = serviceFlags(fs);
  fs.String("report", "", "(internal) where an elevated run writes its output");
  (void)fs.parse(args);

  auto mgr = sys.connect();
  if (!mgr) return Error::wrap("cannot reach the service manager: ", mgr.error());
  // A service that uninstall has just deleted stays until its process has ended and the last
  // handle to it is closed (an upgrade runs uninstall and then install at once): wait for it to
  // go, 15 seconds at most, holding no handle to it meanwhile.
  for (auto asked = sys.now();;) {
    auto existing = (*mgr)->open(std::string(serviceName));
    if (!existing) break;
    bool going = (*existing)->markedForDeletion();
    existing->reset();
    if (!going) return Error::make("the service is already installed (uninstall first)");
    if (sys.now() - asked >= std::chrono::seconds(15)) {
      return Error::make("the service is still being removed; try again once it has gone");
    }
    sys.sleep(std::chrono::milliseconds(300));
  }
  if (auto p = prepareServiceDir(*sys.security, sys.serviceDir, std::string(installerRule)); !p) return p.error();

  auto self = sys.executablePath();
  if (!self) return self.error();
  std::string exe = joinPath(sys.programDir, "tolvane-agent.exe");
  std::string tray = joinPath(sys.programDir, "tolvane-tray.exe");
  if (auto copied = copyFile(*self, exe); !copied) return copied.error();
  std::string trayBeside = joinPath(fromPath(u8path(*self).parent_path()), "tolvane-tray.exe");
  if (fileExists(trayBeside)) {
    if (auto copied = copyFile(trayBeside, tray); !copied) {
      // A tray that runs holds its file: the one already in the program folder stays, and
      // still starts at sign-in.
      if (fileExists(tray)) {
        logf("the tray app was not updated (is it running?): " + copied.error().text() +
             "; the running tray keeps the old version until it restarts");
      } else {
        logf("the tray app was not installed (is it running? close it first): " + copied.error().text());
      }
    }
    if (fileExists(tray)) {
      if (auto set = setTrayAtSignIn(*sys.registry, true, tray); !set) {
        logf("the tray app won't start at sign-in: " + set.error().text());
      }
    }
  }

  platform::ServiceSettings settings{std::string(serviceName), std::string(displayName),
                                     std::string(serviceDescription),
                                     serviceCommandLine(exe, *f.relay, *f.name, *f.target),
                                     std::string(serviceAccount)};
  auto svc = (*mgr)->create(settings);
  if (!svc) return svc.error();
  using std::chrono::milliseconds;
  // The service reports its own failures (stopped with an exit code), so the restarts must
  // follow those too, not only a crash.
  platform::RestartPolicy policy{{milliseconds(10000), milliseconds(10000), milliseconds(10000)},
                                 std::chrono::seconds(86400), true};
  if (auto set = (*svc)->setRestartPolicy(policy); !set) {
    logf("could not set restart-on-failure: " + set.error().text());
  }
  if (auto started = (*svc)->start(); !started) return Error::wrap("installed, but it did not start: ", started.error());

  fmt::print(out, "Installed and started {} as {}, forwarding to {}.\n", base::quote(displayName),
             base::quote(*f.name), targetWording(*f.target));
  fmt::print(out, "Its key, paired phones and log are in {}.\n", sys.serviceDir);
  fmt::print(out, "Pair a phone with: tolvane-agent pair\n");
  std::fflush(out);
  return Error();
}

Error uninstallWith(const Args& args, const InstallSystem& sys, std::FILE* out) {
  base::FlagSet fs("uninstall");
  fs.String("report", "", "(internal) where an elevated run writes its output");
  (void)fs.parse(args);

  auto mgr = sys.connect();
  if (!mgr) return Error::wrap("cannot reach the service manager: ", mgr.error());
  auto svc = (*mgr)->open(std::string(serviceName));
  if (!svc) return Error::make("the service is not installed");

  // Removal goes ahead whether or not the stop succeeds. After an accepted stop the state is read
  // every 300 ms, until it is Stopped, cannot be read, or 10 seconds have passed.
  if ((*svc)->stop()) {
    auto asked = sys.now();
    for (;;) {
      auto state = (*svc)->state();
      if (!state || *state == ServiceState::Stopped) break;
      if (sys.now() - asked >= std::chrono::seconds(10)) break;
      sys.sleep(std::chrono::milliseconds(300));
    }
  }
  if (auto removed = (*svc)->remove(); !removed) return removed.error();
  svc->reset();  // the service goes once its last handle is closed

  // Done after the stop, because Windows does not delete the file of a running program. The
  // results are not checked, and serviceDir is left alone so that the key and pairings survive a
  // new installation.
  platform::removeFile(joinPath(sys.programDir, "tolvane-agent.exe"));
  (void)setTrayAtSignIn(*sys.registry, false, joinPath(sys.programDir, "tolvane-tray.exe"));
  platform::removeFile(joinPath(sys.programDir, "tolvane-tray.exe"));
  fmt::print(out, "Removed {}. Its key and paired phones are still in {}.\n", base::quote(displayName), sys.serviceDir);
  std::fflush(out);
  return Error();
}

}  // namespace tolvane::agentcmd::winsvc
