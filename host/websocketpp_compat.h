// What differs between the websocketpp releases vl40d builds with: Debian 12
// has 0.8.2, whose endpoint hands out its event loop as get_io_service();
// later snapshots, built against asio releases without io_service, name it
// get_io_context(). Everything else is written against the names both have
// (asio's io_context, timers' cancel() without an error code).
#pragma once

#include <websocketpp/common/asio.hpp>

namespace host {
namespace compat_detail {

template <typename Endpoint>
auto EventLoopOf(Endpoint& endpoint, int) -> decltype(endpoint.get_io_context()) {
  return endpoint.get_io_context();
}

template <typename Endpoint>
auto EventLoopOf(Endpoint& endpoint, long) -> decltype(endpoint.get_io_service()) {
  return endpoint.get_io_service();
}

}  // namespace compat_detail

// The event loop an endpoint runs on, by whichever name it has.
template <typename Endpoint>
websocketpp::lib::asio::io_context& EventLoop(Endpoint& endpoint) {
  return compat_detail::EventLoopOf(endpoint, 0);
}

}  // namespace host
