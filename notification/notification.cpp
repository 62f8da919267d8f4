/*
 * Names an event after its run-time type for logs, unless a subclass overrides that.
 */
#include "notification.h"

#include <typeinfo>

namespace notification {

std::string Notification::Name() const { return typeid(*this).name(); }

std::string Notification::DebugInfo() const { return Name(); }

Notification::~Notification() = default;

}  // namespace notification
