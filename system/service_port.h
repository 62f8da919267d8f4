// The service's port, and what a program that cannot have it ends with.
//
// Another account that holds the port is not something a restart can mend:
// vl40d's main then ends with kExitPortHeld, which the user unit does not
// restart on.
#pragma once

#include <cstdint>

namespace host {

// The port the endpoint listens on, on 127.0.0.1.
constexpr std::uint16_t kServicePort = 1237;

// The exit status when 127.0.0.1:kServicePort is held by a listener of any
// account (another account's service, or a copy of this one that the guard
// did not see): waiting does not free it.
constexpr int kExitPortHeld = 3;

}  // namespace host
