// The notifications a connection's native plugin passes between its stages
// (requests, responses, the unload marker), the marker that ends a worker
// loop and the queue's timeout result. Plain value carriers, filled in
// completely (message identifier included) before they are posted; no locks.
#pragma once

#include <sstream>
#include <string>
#include <utility>

#include "notification.h"

namespace notification {

// Message identifier of every InvalidSyntaxResponse: the request could not be
// read far enough to learn its own.
inline constexpr char kInvalidSyntaxMsgId[] = "InvalidSyntax";

// Carries a request's message identifier through to its response.
class PluginNotification : public Notification {
 public:
  PluginNotification() = default;

  const std::string& msg_id() const { return m_msg_id; }
  void set_msg_id(std::string msg_id) { m_msg_id.swap(msg_id); }

 private:
  std::string m_msg_id;
};

class LoadPluginNotification : public PluginNotification {
 public:
  // A null text is taken as empty.
  explicit LoadPluginNotification(const char* module) : m_module(module != nullptr ? module : "") {}
  explicit LoadPluginNotification(std::string module) : m_module(std::move(module)) {}

 private:
  std::string m_module;
};

class InvokePluginFunctionNotification : public PluginNotification {
 public:
  // Both texts are copied; a null text is taken as empty.
  InvokePluginFunctionNotification(const char* func_name, const char* param)
      : m_func_name(func_name != nullptr ? func_name : ""),
        m_param(param != nullptr ? param : "") {}
  // Texts as the page sent them, which may hold NUL characters.
  InvokePluginFunctionNotification(std::string func_name, std::string param)
      : m_func_name(std::move(func_name)), m_param(std::move(param)) {}

  // Owned by the notification: valid while it lives. As C texts they end at
  // the first NUL; HoldsNul tells whether that cut anything off.
  const char* func_name() const { return m_func_name.c_str(); }
  const char* param() const { return m_param.c_str(); }
  bool HoldsNul() const {
    return m_func_name.find('\0') != std::string::npos || m_param.find('\0') != std::string::npos;
  }

  std::string DebugInfo() const override {
    std::ostringstream out;
    out << "user calling function: " << m_func_name << "\n"
        << "length of param: " << m_param.size() << "\n";
    return out.str();
  }

 private:
  std::string m_func_name;
  std::string m_param;
};

class ResponseNotification : public PluginNotification {
 public:
  explicit ResponseNotification(bool result) : m_result(result) {}

  bool result() { return m_result; }
  // The response text of the reply envelope.
  virtual std::string Response() {
    return "Response of " + msg_id() + ":" + (m_result ? "success" : "faild");
  }

 private:
  bool m_result;
};

class InvalidSyntaxResponse : public ResponseNotification {
 public:
  explicit InvalidSyntaxResponse(std::string reason)
      : ResponseNotification(false), m_reason(std::move(reason)) {
    set_msg_id(kInvalidSyntaxMsgId);
  }

  std::string Response() override { return "Invalid syntax, reason: " + m_reason; }

 private:
  std::string m_reason;
};

class InvokeFunctionResponse : public ResponseNotification {
 public:
  InvokeFunctionResponse(bool result, std::string response)
      : ResponseNotification(result), m_response(std::move(response)) {}

  std::string Response() override { return m_response; }

 private:
  std::string m_response;
};

// Not a PluginNotification: it has no message identifier.
class UnLoadPluginNotification : public Notification {
 public:
  UnLoadPluginNotification() = default;
};

// Ends a worker loop when the worker takes it from its queue; a worker that
// feeds later stages passes the same object on to their queues first.
class StopPluginThreadNotification : public Notification {};

// What a timed wait on a notification queue returns when nothing arrived in
// time. Members are built with the queue.
class WaitingTimeoutNotification : public Notification {
 public:
  WaitingTimeoutNotification();
  ~WaitingTimeoutNotification() override;

  std::string Name() const override;
  std::string DebugInfo() const override;
};

}  // namespace notification
