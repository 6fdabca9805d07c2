// Stand-ins for the desktop around the tray: they record what the tray shows and starts, and
// answer from scripts. Boxes and program runs can be held open to catch what happens meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "tray/desktop.h"
#include "tray/tray.h"

namespace tolvane::tray::testing {

using namespace std::chrono_literals;
using base::Error;
using control::Device;
using control::Request;
using control::Response;
using control::Status;

inline base::Time at(std::string_view rfc3339) { return *base::parseRFC3339(rfc3339); }

// Waits (up to a generous limit) until pred holds; the shared lock of the fakes is held while
// pred runs.
class Board {
 public:
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  void changed() { cv.notify_all(); }
  std::mutex mu;
  std::condition_variable cv;
};

// A latch that holds calls until opened.
class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  void close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
};

inline std::pair<Response, Error> answer(Response r) { return {std::move(r), Error()}; }
inline std::pair<Response, Error> failure(Error e) { return {Response{}, std::move(e)}; }
inline Response statusAnswer(Status s) {
  Response r;
  r.Status = std::move(s);
  return r;
}
inline Response devicesAnswer(std::vector<Device> list) {
  Response r;
  r.Devices = std::move(list);
  return r;
}

class FakeControl : public ControlClient {
 public:
  explicit FakeControl(Board& b) : board_(b) {}
  // Answers by op; an op without a script fails with a text naming it.
  std::map<std::string, std::function<std::pair<Response, Error>(const Request&)>> script;
  std::vector<Request> calls;

  std::pair<Response, Error> call(Request req) override {
    std::function<std::pair<Response, Error>(const Request&)> f;
    {
      std::lock_guard l(board_.mu);
      calls.push_back(req);
      if (auto it = script.find(req.Op); it != script.end()) f = it->second;
    }
    board_.changed();
    if (!f) return failure(Error::make("no script for " + req.Op));
    return f(req);
  }
  void set(std::string op, std::pair<Response, Error> a) {
    std::lock_guard l(board_.mu);
    script[op] = [a](const Request&) { return a; };
  }
  int count(std::string_view op) {  // with board_.mu held or nothing running
    int n = 0;
    for (const auto& c : calls) n += c.Op == op;
    return n;
  }

 private:
  Board& board_;
};

class FakeIcon : public NotifyIcon {
 public:
  explicit FakeIcon(Board& b) : board_(b) {}
  std::optional<Icon> icon;
  std::string tooltip;
  Menu menu;
  int menus = 0;  // setMenu calls
  bool quitted = false;

  void setIcon(Icon i) override { update([&] { icon = i; }); }
  void setTooltip(std::string t) override { update([&] { tooltip = std::move(t); }); }
  void setMenu(Menu m) override {
    update([&] {
      menu = std::move(m);
      ++menus;
    });
  }
  void quit() override {
    update([&] { quitted = true; });
  }

  // Clicks the item with this title, in the menu or its submenu, as the icon layer would.
  void click(std::string_view title) {
    std::function<void()> f;
    {
      std::lock_guard l(board_.mu);
      const MenuItem* found = find(menu, title);
      if (found == nullptr || !found->click) {
        ADD_FAILURE() << "no clickable item " << title;
        return;
      }
      f = found->click;
    }
    f();
  }
  static const MenuItem* find(const Menu& m, std::string_view title) {
    for (const auto& i : m) {
      if (!i.separator && i.title == title) return &i;
      if (const MenuItem* s = find(i.submenu, title)) return s;
    }
    return nullptr;
  }

 private:
  template <class F>
  void update(F f) {
    {
      std::lock_guard l(board_.mu);
      f();
    }
    board_.changed();
  }
  Board& board_;
};

struct Box {
  std::string text;
  std::optional<BoxIcon> icon;  // none for a confirmation
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << "{" << ::testing::PrintToString(b.text) << ", "
           << (b.icon ? fmt::format("{:#x}", static_cast<unsigned>(*b.icon)) : std::string("confirm")) << "}";
}

class FakeDialogs : public Dialogs {
 public:
  explicit FakeDialogs(Board& b) : board_(b) {}
  std::vector<Box> boxes;
  bool yes = true;
  Gate gate;  // closed: boxes stay open until it opens
  int open = 0;

  void messageBox(std::string text, BoxIcon icon) override { show(Box{std::move(text), icon}); }
  bool confirm(std::string text) override {
    show(Box{std::move(text), std::nullopt});
    std::lock_guard l(board_.mu);
    return yes;
  }

 private:
  void show(Box b) {
    {
      std::lock_guard l(board_.mu);
      boxes.push_back(std::move(b));
      ++open;
    }
    board_.changed();
    gate.pass();
    {
      std::lock_guard l(board_.mu);
      --open;
    }
    board_.changed();
  }
  Board& board_;
};

class FakeServices : public Services {
 public:
  bool installed = false;
  int asked = 0;
  bool serviceInstalled() override {
    ++asked;
    return installed;
  }
};

struct AgentRun {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const AgentRun&) const = default;
};

class FakeProcesses : public Processes {
 public:
  explicit FakeProcesses(Board& b) : board_(b) {}
  base::Result<std::string> self = std::string(R"(C:\Program Files\Tolvane\tolvane-tray.exe)");
  RunResult result;
  std::vector<AgentRun> runs;
  Gate gate;  // closed: runs last until it opens

  base::Result<std::string> selfPath() override { return self; }
  RunResult runHidden(std::string program, std::vector<std::string> args) override {
    {
      std::lock_guard l(board_.mu);
      runs.push_back(AgentRun{std::move(program), std::move(args)});
    }
    board_.changed();
    gate.pass();
    std::lock_guard l(board_.mu);
    return result;
  }

 private:
  Board& board_;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(Board& b) : board_(b) {}
  std::vector<std::string> opened;
  void openURL(std::string url) override {
    {
      std::lock_guard l(board_.mu);
      opened.push_back(std::move(url));
    }
    board_.changed();
  }

 private:
  Board& board_;
};

class FakeWindow : public PairingWindow {
 public:
  std::string computer, invite;
  base::Time expires{};
  std::atomic<int> closes{0};
  Signal closedSignal;
  void close() override {
    ++closes;
    closedSignal.fire();
  }
  const Signal& closed() const override { return closedSignal; }
};

class FakePairing : public PairingWindows {
 public:
  explicit FakePairing(Board& b) : board_(b) {}
  std::vector<std::shared_ptr<FakeWindow>> shown;
  std::shared_ptr<PairingWindow> show(std::string computer, std::string invite, base::Time expires) override {
    auto w = std::make_shared<FakeWindow>();
    w->computer = std::move(computer);
    w->invite = std::move(invite);
    w->expires = expires;
    {
      std::lock_guard l(board_.mu);
      if (!shown.empty()) shown.back()->close();
      shown.push_back(w);
    }
    board_.changed();
    return w;
  }

 private:
  Board& board_;
};

// A desktop of fakes and a tray on it.
struct Rig {
  Board board;
  FakeControl control{board};
  FakeIcon icon{board};
  FakeDialogs dialogs{board};
  FakeServices services;
  FakeProcesses processes{board};
  FakeShell shell{board};
  FakePairing pairing{board};
  std::unique_ptr<Tray> tray;

  explicit Rig(Options o = fast()) {
    tray = std::make_unique<Tray>(Desktop{icon, dialogs, control, services, processes, shell, pairing}, std::move(o));
  }
  // Lets held boxes and runs finish first, then stops the tray.
  ~Rig() {
    dialogs.gate.open();
    processes.gate.open();
    tray.reset();
  }
  static Options fast() {
    Options o;
    o.pollEvery = 1h;  // tests poll by update() or refreshSoon()
    o.pairingPollEvery = 5ms;
    return o;
  }

  // The agent's answers.
  void online(Status s, std::vector<Device> devices = {}) {
    control.set("status", answer(statusAnswer(std::move(s))));
    control.set("devices", answer(devicesAnswer(std::move(devices))));
  }
  template <class Pred>
  bool waitUntil(Pred pred) {
    return board.waitUntil(pred);
  }
};

inline Status status(std::string name, bool online = true, std::string setup = {}, std::string proto = "rdp",
                     std::string target = "127.0.0.1:3389") {
  Status s;
  s.Online = online;
  s.ID = "abcdefghijklmnopqrstuvwxyz";
  s.Name = std::move(name);
  s.Target = std::move(target);
  s.Proto = std::move(proto);
  s.Relay = "wss://relay.example.net";
  s.Setup = std::move(setup);
  return s;
}

// The menu as lines of text: a separator is "---"; an item its title, then [off] when
// disabled, {tooltip} when it has one, and * when it has a click; submenu items indented.
inline std::string render(const Menu& m, int depth = 0) {
  std::string out;
  for (const auto& i : m) {
    out += std::string(2 * depth, ' ');
    if (i.separator) {
      out += "---\n";
      continue;
    }
    out += i.title;
    if (!i.enabled) out += " [off]";
    if (!i.tooltip.empty()) out += " {" + i.tooltip + "}";
    if (i.click) out += " *";
    out += "\n";
    out += render(i.submenu, depth + 1);
  }
  return out;
}

}  // namespace tolvane::tray::testing
