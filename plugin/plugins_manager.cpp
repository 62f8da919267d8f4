#include "plugins_manager.h"

#include "observer.h"

namespace plugin {

using notification::Observer;

void PluginsManager::Initialize() {
  center_.AddObserver(Observer<PluginsManager, notification::ConnectReadyNotification>(
      *this, &PluginsManager::ConnectReady));
  center_.AddObserver(Observer<PluginsManager, notification::ConnectCloseNotification>(
      *this, &PluginsManager::ConnectClosed));
  center_.AddObserver(Observer<PluginsManager, notification::MsgNotification>(
      *this, &PluginsManager::MessageArrive));
}

void PluginsManager::ConnectReady(std::shared_ptr<notification::ConnectReadyNotification> n) {
  const auto& conn = n->conn();
  // Its observers are registered with its first message.
  plugins_[conn] = std::make_unique<NativePlugin>(conn);
}

void PluginsManager::ConnectClosed(std::shared_ptr<notification::ConnectCloseNotification> n) {
  auto it = plugins_.find(n->conn());
  // The endpoint delivers close only after open; anything else is ignored.
  if (it == plugins_.end()) return;
  it->second->Finalize();
  plugins_.erase(it);
}

void PluginsManager::FinalizeAll() {
  for (auto& plugin : plugins_) plugin.second->Finalize();
  plugins_.clear();
}

void PluginsManager::MessageArrive(std::shared_ptr<notification::MsgNotification> n) {
  auto it = plugins_.find(n->conn());
  if (it == plugins_.end()) return;
  it->second->MessageArrive(n);
}

}  // namespace plugin
