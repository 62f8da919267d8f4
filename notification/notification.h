// The notification/ room, on the ground floor: the event bus that carries a
// connection's events and requests through the service (notifications,
// observers, centres, the hand-off queue). It includes no other room and
// names the endpoint's connection types only through forward declarations
// (ws_notification.h); plugin/ and host/ build on it.
//
// Base of every event that travels through the notification centres and
// queues. A notification is created once with std::make_shared and shared by
// poster, centres, queues and observers; it is never copied, so a change one
// observer makes is seen by the ones after it.
#pragma once

#include <string>

namespace notification {

class Notification {
 public:
  Notification() = default;

  // The run-time type name of the most derived class (the mangled form on
  // Linux, e.g. "N12notification15MsgNotificationE").
  virtual std::string Name() const;
  // A readable line for logs; by default the (possibly overridden) Name().
  virtual std::string DebugInfo() const;
  virtual ~Notification();
};

}  // namespace notification
