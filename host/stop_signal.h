// SIGTERM and SIGINT for the service's one event loop.
//
// The loop runs every request inline: a stop that waited for its turn in the
// loop's queue would run behind every page whose request is ready, and a
// backlog on a slow token would hold it past the service manager's patience.
// So the signal handler only notes the signal and wakes the loop; whoever is
// about to hand a request to the token asks Arrived() first and starts the
// stop there and then, and the wake-up starts it when the loop is idle.
#pragma once

#include <functional>
#include <websocketpp/common/asio.hpp>

namespace host {

class StopSignal {
 public:
  // Takes SIGTERM and SIGINT over for as long as it lives (one at a time in
  // a process; blocking calls a signal interrupts are restarted). `arrived`
  // runs on the loop with the signal's number after each signal, unless the
  // loop has ended; it may run after the caller has already seen Arrived().
  StopSignal(websocketpp::lib::asio::io_context& io, std::function<void(int signal)> arrived);
  // Gives the signals back to their earlier handling.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // The first SIGTERM or SIGINT that came, or 0: set the moment the signal
  // is delivered, whatever the loop is busy with.
  static int Arrived();

 private:
  void Watch();

  websocketpp::lib::asio::posix::stream_descriptor m_wake;
  // Looks at Arrived() now and then instead, in a process that could not
  // get a descriptor for the wake-up.
  websocketpp::lib::asio::steady_timer m_poll;
  std::function<void(int)> m_arrived;
};

}  // namespace host
