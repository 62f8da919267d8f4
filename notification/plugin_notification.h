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

  const std::string& msg_id() const { return msg_id_; }
  void set_msg_id(std::string msg_id) { msg_id_.swap(msg_id); }

 private:
  std::string msg_id_;
};

class LoadPluginNotification : public PluginNotification {
 public:
  // A null text is taken as empty.
  explicit LoadPluginNotification(const char* module) : module_(module != nullptr ? module : "") {}
  explicit LoadPluginNotification(std::string module) : module_(std::move(module)) {}

 private:
  std::string module_;
};

class InvokePluginFunctionNotification : public PluginNotification {
 public:
  // Both texts are copied; a null text is taken as empty.
  InvokePluginFunctionNotification(const char* func_name, const char* param)
      : func_name_(func_name != nullptr ? func_name : ""), param_(param != nullptr ? param : "") {}
  // Texts as the page sent them, which may hold NUL characters.
  InvokePluginFunctionNotification(std::string func_name, std::string param)
      : func_name_(std::move(func_name)), param_(std::move(param)) {}

  // Owned by the notification: valid while it lives. As C texts they end at
  // the first NUL; HoldsNul tells whether that cut anything off.
  const char* func_name() const { return func_name_.c_str(); }
  const char* param() const { return param_.c_str(); }
  bool HoldsNul() const {
    return func_name_.find('\0') != std::string::npos || param_.find('\0') != std::string::npos;
  }

  std::string DebugInfo() const override {
    std::ostringstream out;
    out << "user calling function: " << func_name_ << "\n"
        << "length of param: " << param_.size() << "\n";
    return out.str();
  }

 private:
  std::string func_name_;
  std::string param_;
};

class ResponseNotification : public PluginNotification {
 public:
  explicit ResponseNotification(bool result) : result_(result) {}

  bool result() { return result_; }
  // The response text of the reply envelope.
  virtual std::string Response() {
    return "Response of " + msg_id() + ":" + (result_ ? "success" : "faild");
  }

 private:
  bool result_;
};

class InvalidSyntaxResponse : public ResponseNotification {
 public:
  explicit InvalidSyntaxResponse(std::string reason)
      : ResponseNotification(false), reason_(std::move(reason)) {
    set_msg_id(kInvalidSyntaxMsgId);
  }

  std::string Response() override { return "Invalid syntax, reason: " + reason_; }

 private:
  std::string reason_;
};

class InvokeFunctionResponse : public ResponseNotification {
 public:
  InvokeFunctionResponse(bool result, std::string response)
      : ResponseNotification(result), response_(std::move(response)) {}

  std::string Response() override { return response_; }

 private:
  std::string response_;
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
