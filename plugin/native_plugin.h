// The plugin/ room: the request pipeline below the endpoint. The plugin
// manager keeps one native plugin per connection (plugins_manager.h); each
// checks its requests' envelope (envelope.h), has the token's dispatcher
// carry them out and sends the replies through the host's transport
// (transport.h), never through the WebSocket library itself. It builds on
// notification/ and token/; only host/ sits above it.
//
// One per WebSocket connection: parses each request, has its dispatcher carry
// it out and sends the reply on the same connection. Three notification
// centres are its stages (message, operation, response); a stage posts only to
// a later one, so no observer lock is ever taken twice.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "notification_center.h"
#include "plugin_notification.h"
#include "vl40.h"
#include "ws_notification.h"

namespace plugin {

// Where the plugin layer writes its error-log lines (the host points it at the
// endpoint's error log). Unset: lines go nowhere.
using ErrorLog = std::function<void(const std::string&)>;
void SetErrorLog(ErrorLog log);
void WriteErrorLog(const std::string& line);

// A reply is not queued on a connection that already buffers more than this:
// a peer that sends without reading is closed instead of growing memory.
constexpr std::size_t kMaxBufferedReplyBytes = 1 << 20;

class NativePlugin {
 public:
  // The token sessions this plugin opens belong to the connection's site
  // (its Origin header); a null connection counts as a page without one.
  explicit NativePlugin(notification::ConnectionPtr conn);
  NativePlugin(const NativePlugin&) = delete;
  NativePlugin& operator=(const NativePlugin&) = delete;

  // Registers the stages' observers; again it does nothing. MessageArrive
  // calls it first, so a connection that never speaks (most of the idle
  // ones) never pays for them.
  void Initialize();
  // Posts the unload marker; a plugin that never registered has nobody to
  // tell.
  void Finalize();
  void MessageArrive(std::shared_ptr<notification::MsgNotification> msg);

  void MsgNotificationHanlder(std::shared_ptr<notification::MsgNotification> msg);
  void LoadPluginNotificationHander(std::shared_ptr<notification::LoadPluginNotification> n);
  void UnLoadPluginNotificationHander(std::shared_ptr<notification::UnLoadPluginNotification> n);
  void InvokeFunctionHander(std::shared_ptr<notification::InvokePluginFunctionNotification> n);
  void ResponseHanlder(std::shared_ptr<notification::ResponseNotification> n);

 private:
  // Sends one text message; the only place that speaks to the connection.
  void Send(const std::string& payload);

  notification::ConnectionPtr m_conn;
  VL40 m_vl40;
  notification::NotificationCenter m_msg_center;
  notification::NotificationCenter m_operation_center;
  notification::NotificationCenter m_response_center;
  bool m_initialized = false;
};

}  // namespace plugin
