// Local accounts as the logs name them.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

// "user 65534 (nobody)", or "user 4242" for a uid without an account name.
std::string DescribeUser(uid_t uid);

}  // namespace host
