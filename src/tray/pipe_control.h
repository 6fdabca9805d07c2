// The tray's control client: control::Call on an io thread of its own, so any thread of the
// tray can make a blocking call with the tray's 5-second deadline.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "control/transport.h"
#include "tray/desktop.h"

namespace tolvane::tray {

class PipeControl : public ControlClient {
 public:
  // The deadline covers connecting, writing the request and reading the answer. An answer
  // longer than maxResponse bytes fails like any broken answer.
  explicit PipeControl(std::string addr = std::string(control::PipeName), Duration deadline = std::chrono::seconds(5),
                       std::size_t maxResponse = 1 << 20);
  ~PipeControl() override;

  std::pair<control::Response, base::Error> call(control::Request req) override;

 private:
  std::string addr_;
  Duration deadline_;
  std::size_t maxResponse_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tolvane::tray
