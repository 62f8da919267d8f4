// What the pipeline asks of the connection a request came on: its page's
// origin, how much it has not yet written, sending a reply, closing it, and
// the text of a message received on it. The plugin layer never sees the
// WebSocket library: the host implements this over its endpoint and sets it
// at start (SetTransport), as it sets the error log (SetErrorLog).
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include "ws_notification.h"

namespace plugin {

class Transport {
 public:
  virtual ~Transport() = default;

  // The page's Origin header as sent; empty for a program, which sends none.
  virtual std::string Origin(const notification::ConnectionPtr& conn) = 0;
  // The bytes queued on the connection and not yet written to its socket.
  virtual std::size_t BufferedAmount(const notification::ConnectionPtr& conn) = 0;
  // Queues one text message; an error when it cannot be sent.
  virtual std::error_code SendText(const notification::ConnectionPtr& conn,
                                   const std::string& text) = 0;
  // Closes the connection with 1008 (policy violation) and `reason`.
  virtual void ClosePolicyViolation(const notification::ConnectionPtr& conn,
                                    const std::string& reason) = 0;
  // The text of one received message: the request.
  virtual const std::string& Payload(const notification::MessagePtr& msg) = 0;
};

// The host's transport, set before its first connection opens; it must
// outlive every plugin.
void SetTransport(Transport* transport);

}  // namespace plugin
