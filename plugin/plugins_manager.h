// Keeps one native plugin per open connection and routes the endpoint's
// events to it. Runs on the event-loop thread only.
#pragma once

#include <map>
#include <memory>

#include "native_plugin.h"
#include "notification_center.h"
#include "ws_notification.h"

namespace plugin {

class PluginsManager {
 public:
  PluginsManager() = default;
  PluginsManager(const PluginsManager&) = delete;
  PluginsManager& operator=(const PluginsManager&) = delete;

  void Initialize();
  notification::NotificationCenter* GetNotificationCenter() { return &m_center; }
  std::size_t PluginCount() const { return m_plugins.size(); }

  void ConnectReady(std::shared_ptr<notification::ConnectReadyNotification> n);
  void ConnectClosed(std::shared_ptr<notification::ConnectCloseNotification> n);
  void MessageArrive(std::shared_ptr<notification::MsgNotification> n);

  // Ends every plugin still open, as their closes would. The endpoint's
  // connections must not outlive its event loop: its owner calls this before
  // the endpoint goes.
  void FinalizeAll();

 private:
  // Declared first so it is destroyed last, after every plugin.
  notification::NotificationCenter m_center;
  std::map<notification::ConnectionPtr, std::unique_ptr<NativePlugin>> m_plugins;
};

}  // namespace plugin
