// The WebSocket events the endpoint posts into the service: a connection
// opened or closed, a data message received. Plain value carriers, filled in
// completely before they are posted; no locks.
//
// The endpoint's pointer types are named through forward declarations so that
// only the few units that talk to the socket pay for compiling the WebSocket
// library; those units check that the types still match the endpoint's.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "notification.h"

namespace websocketpp {
template <typename config>
class connection;
namespace message_buffer {
namespace alloc {
template <typename message>
class con_msg_manager;
}  // namespace alloc
template <template <class> class con_msg_manager>
class message;
}  // namespace message_buffer
}  // namespace websocketpp

namespace host {
struct EndpointConfig;  // host/ws_endpoint.h: the endpoint's transport
}  // namespace host

namespace notification {

// The endpoint's handle of one connection; the plugin manager keys its
// plugins by it.
using ConnectionPtr = std::shared_ptr<websocketpp::connection<host::EndpointConfig>>;
// One received message; its payload is the request text.
using MessagePtr = std::shared_ptr<
    websocketpp::message_buffer::message<websocketpp::message_buffer::alloc::con_msg_manager>>;

class ConnectNotification : public Notification {
 public:
  explicit ConnectNotification(ConnectionPtr conn) : m_conn(std::move(conn)) {}

  const ConnectionPtr& conn() const { return m_conn; }

 private:
  ConnectionPtr m_conn;
};

class ConnectReadyNotification : public ConnectNotification {
 public:
  explicit ConnectReadyNotification(ConnectionPtr conn) : ConnectNotification(std::move(conn)) {}

  std::string DebugInfo() const override {
    std::ostringstream out;
    out << "new connection...";
    return out.str();
  }
};

class ConnectCloseNotification : public ConnectNotification {
 public:
  explicit ConnectCloseNotification(ConnectionPtr conn) : ConnectNotification(std::move(conn)) {}

  std::string DebugInfo() const override {
    std::ostringstream out;
    out << "connection closing ...";
    return out.str();
  }
};

class MsgNotification : public Notification {
 public:
  // The connection is given afterwards with set_conn.
  explicit MsgNotification(MessagePtr msg) : m_msg(std::move(msg)) {}

  void set_conn(ConnectionPtr conn) { m_conn = std::move(conn); }
  const ConnectionPtr& conn() const { return m_conn; }
  const MessagePtr& msg() const { return m_msg; }

 private:
  ConnectionPtr m_conn;
  MessagePtr m_msg;
};

}  // namespace notification
