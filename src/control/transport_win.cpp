// The control transport on Windows: the named pipe \\.\pipe\tolvane-agent, in byte mode, with
// overlapped I/O on the process's completion port (no thread per connection).
//
// The first pipe instance is created only if no pipe of that name exists, so a second agent,
// or another user's program squatting the name, cannot take it while the agent runs. The
// access list lets in the owner, SYSTEM, administrators and interactively signed-in users,
// and denies network logons; only the first three may add instances. Callers open the pipe at
// the anonymous impersonation level, so the agent can never act as them, and talk to it only
// once they have seen that the agent serves it: while no agent runs, anybody may create the
// name.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

#include "control/control.h"
#include "control/transport.h"
#include "control/transport_win.h"
#include "platform/win.h"

namespace tolvane::control {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using platform::Handle;
using platform::widen;
using platform::winError;

const std::string_view PipeName = R"(\\.\pipe\tolvane-agent)";

CreateNamedPipeFn createNamedPipe = ::CreateNamedPipeW;
CreateFileFn openPipe = ::CreateFileW;
std::wstring agentProgram = L"tolvane-agent.exe";

namespace {

// Who may open the pipe: deny network logons; full access for the owner, SYSTEM and the
// Administrators group; read and write for interactively signed-in users, without the right
// to add instances (interactiveAccess). Protected: nothing is inherited.
const wchar_t* const pipeSDDL = L"D:P(D;;GA;;;NU)(A;;GA;;;OW)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

// Each end's buffer quota. A write beyond the quota waits until the other side has read it:
// with none, a caller whose request the agent drops unread would get a broken pipe from its
// write where it should see the end of the stream, and every answer would wait on its reader.
constexpr DWORD pipeBuffer = 64 * 1024;

constexpr std::string_view pipePrefix = R"(\\.\pipe\)";

// The pipe path of a control address: \\.\pipe\NAME as it is, a bare NAME under \\.\pipe\.
std::wstring pipePath(std::string_view addr) {
  if (addr.starts_with(pipePrefix)) return widen(addr);
  return widen(std::string(pipePrefix) + std::string(addr));
}

class PipeConn final : public Conn {
 public:
  explicit PipeConn(asio::windows::stream_handle h) : h_(std::move(h)) {}
  ~PipeConn() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> into) override {
    auto [ec, n] = co_await h_.async_read_some(asio::buffer(into.data(), into.size()),
                                               asio::as_tuple(asio::use_awaitable));
    // The other end closing shows as a broken pipe: for us it is the end of the stream.
    if (ec == asio::error::eof || ec == asio::error::broken_pipe ||
        ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED || ec.value() == ERROR_NO_DATA) {
      if (n > 0) co_return n;
      co_return base::ErrEOF;
    }
    if (ec) co_return failure(ec);
    co_return n;
  }

  asio::awaitable<Result<void>> writeAll(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(h_, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return failure(ec);
    co_return base::ok();
  }

  void close() override {
    boost::system::error_code ec;
    h_.close(ec);
  }

 private:
  Error failure(boost::system::error_code ec) const {
    if (!h_.is_open() || ec == asio::error::operation_aborted) return base::ErrClosedConn;
    return Error::from(ec);
  }
  asio::windows::stream_handle h_;
};

// Creates one instance of the pipe, the first one only if the name is free.
Result<Handle> createInstance(const std::wstring& path, bool first) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(pipeSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return platform::lastError("security descriptor");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE h = createNamedPipe(path.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, pipeBuffer, pipeBuffer, 0, &sa);
  DWORD code = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return winError(code);
  return Handle(h);
}

// Waits for a caller on a pipe instance (ConnectNamedPipe, overlapped).
asio::awaitable<boost::system::error_code> waitForCaller(asio::windows::stream_handle& h) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&h](auto handler) {
        asio::windows::overlapped_ptr op(
            h.get_executor(), [handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
              std::move(handler)(ec);
            });
        BOOL ok = ::ConnectNamedPipe(h.native_handle(), op.get());
        DWORD code = ::GetLastError();
        if (ok || code == ERROR_IO_PENDING) {
          op.release();  // the completion port reports the outcome
        } else if (code == ERROR_PIPE_CONNECTED) {
          op.complete(boost::system::error_code(), 0);  // a caller came before we asked
        } else {
          op.complete(boost::system::error_code(int(code), asio::error::get_system_category()), 0);
        }
      },
      token);
  co_return ec;
}

class PipeListener final : public Listener {
 public:
  PipeListener(asio::any_io_executor ex, std::wstring path, Handle first)
      : ex_(std::move(ex)), path_(std::move(path)), next_(ex_, first.release()) {}
  ~PipeListener() override { close(); }

  asio::awaitable<Result<std::unique_ptr<Conn>>> accept() override {
    if (closed_) co_return base::ErrClosedConn;
    if (!next_.is_open()) {
      auto h = createInstance(path_, false);
      if (!h) co_return h.error();
      boost::system::error_code ec;
      next_.assign(h->release(), ec);
      if (ec) co_return Error::from(ec);
    }
    auto ec = co_await waitForCaller(next_);
    if (closed_) co_return base::ErrClosedConn;
    if (ec) co_return Error::from(ec);
    asio::windows::stream_handle conn(std::move(next_));
    // The next instance is there before this connection is handed on, so the name never
    // disappears while the agent runs.
    auto h = createInstance(path_, false);
    if (h) {
      boost::system::error_code aec;
      next_ = asio::windows::stream_handle(ex_);
      next_.assign(h->release(), aec);
    }
    co_return std::unique_ptr<Conn>(new PipeConn(std::move(conn)));
  }

  void close() override {
    closed_ = true;
    boost::system::error_code ec;
    next_.close(ec);
  }

 private:
  asio::any_io_executor ex_;
  std::wstring path_;
  asio::windows::stream_handle next_;
  bool closed_ = false;
};

// ---- Who serves the pipe ----

// Memory the security functions allocate with LocalAlloc, freed when it goes out of scope.
struct LocalText {
  LPWSTR p = nullptr;
  ~LocalText() {
    if (p != nullptr) ::LocalFree(p);
  }
};

std::wstring sidText(PSID sid) {
  LocalText text;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text.p)) return {};
  return text.p;
}

// The account a token belongs to, or empty.
std::wstring tokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  return sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// The process at the other end of a pipe handle: its program and its account where this
// caller may read them.
Result<PipeServer> serverOf(HANDLE pipe) {
  PipeServer s;
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return platform::lastError("finding the program that serves the pipe");
  s.pid = pid;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return s;
  std::vector<wchar_t> buf(32768);
  DWORD n = DWORD(buf.size());
  if (::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &n)) s.path.assign(buf.data(), n);
  HANDLE raw = nullptr;
  if (::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
    Handle token(raw);
    s.user = tokenUser(token.get());
  }
  return s;
}

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

// The SID of an account name as the service manager gives it ("LocalSystem" or nothing for
// SYSTEM), or empty.
std::wstring accountSid(std::wstring name) {
  if (name.empty() || ::CompareStringOrdinal(name.c_str(), -1, L"LocalSystem", -1, TRUE) == CSTR_EQUAL) {
    return L"S-1-5-18";
  }
  if (name.starts_with(L".\\")) name.erase(0, 2);  // an account of this computer
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return {};
  std::vector<unsigned char> sid(sidSize);
  std::vector<wchar_t> domain(domainSize + 1);
  if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) return {};
  return sidText(sid.data());
}

// The agent service's process and account, where the service manager tells them (what it
// lets every interactive user query); nothing when the service is not installed.
void addService(AgentAccounts& a) {
  ServiceHandle mgr{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (mgr.h == nullptr) return;
  std::wstring name(agentService);
  ServiceHandle svc{::OpenServiceW(mgr.h, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)};
  if (svc.h == nullptr) return;
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (::QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed) &&
      st.dwCurrentState != SERVICE_STOPPED) {
    a.servicePid = st.dwProcessId;
  }
  ::QueryServiceConfigW(svc.h, nullptr, 0, &needed);
  if (needed == 0) return;
  std::vector<unsigned char> buf(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(svc.h, config, needed, &needed)) return;
  a.serviceUser = accountSid(config->lpServiceStartName != nullptr ? config->lpServiceStartName : L"");
}

// Refuses a pipe that anything but the agent serves, before a request goes out: while no
// agent runs, any program may create the name and wait for callers.
Result<void> checkServer(HANDLE pipe, const std::wstring& path) {
  auto server = serverOf(pipe);
  if (!server) return server.error();
  AgentAccounts accepted;
  accepted.program = agentProgram;
  if (HANDLE raw = nullptr; ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    Handle token(raw);
    accepted.self = tokenUser(token.get());
  }
  if (servedByAgent(*server, accepted)) return base::ok();
  addService(accepted);  // asked only when needed: the agent of the caller's own account is the usual server
  if (servedByAgent(*server, accepted)) return base::ok();
  return Error::make(fmt::format("{} is served by another program (pid {}, path {})", platform::narrow(path),
                                 server->pid, server->path.empty() ? "unknown" : platform::narrow(server->path)));
}

}  // namespace

bool servedByAgent(const PipeServer& server, const AgentAccounts& accepted) {
  if (server.pid != 0 && server.pid == accepted.servicePid) return true;
  std::wstring_view file = server.path;
  if (auto slash = file.find_last_of(L"\\/"); slash != std::wstring_view::npos) file.remove_prefix(slash + 1);
  if (file.empty() || accepted.program.empty() ||
      ::CompareStringOrdinal(file.data(), int(file.size()), accepted.program.data(), int(accepted.program.size()),
                             TRUE) != CSTR_EQUAL) {
    return false;
  }
  if (server.user.empty()) return false;
  return server.user == accepted.self || server.user == accepted.serviceUser;
}

Result<std::shared_ptr<Listener>> Listen(asio::any_io_executor ex, std::string_view addr, const ListenOptions&) {
  if (addr.empty()) return Error::make("the control address is empty");
  std::wstring path = pipePath(addr);
  auto first = createInstance(path, true);
  if (!first) return first.error();
  return std::shared_ptr<Listener>(new PipeListener(std::move(ex), std::move(path), std::move(*first)));
}

asio::awaitable<Result<std::unique_ptr<Conn>>> dial(base::Context ctx, std::string addr) {
  if (addr.empty()) co_return Error::make("the control address is empty");
  std::wstring path = pipePath(addr);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (ctx.done()) co_return ctx.err();
    HANDLE h = openPipe(path.c_str(), callerAccess, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      Handle pipe(h);
      if (auto checked = checkServer(pipe.get(), path); !checked) co_return checked.error();
      asio::windows::stream_handle s(ex);
      boost::system::error_code ec;
      s.assign(pipe.get(), ec);
      if (ec) co_return Error::from(ec);
      pipe.release();
      co_return std::unique_ptr<Conn>(new PipeConn(std::move(s)));
    }
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH) {
      co_return ErrNotRunning;
    }
    if (code != ERROR_PIPE_BUSY) co_return winError(code);
    // Every instance is taken: try again shortly.
    auto slept = co_await base::sleep(ctx, std::chrono::milliseconds(10));
    if (!slept) co_return slept.error();
  }
}

}  // namespace tolvane::control
