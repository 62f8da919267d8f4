/*
 * Turns the endpoint's three events into the life of a plugin: an opened connection creates one, a
 * message goes to the one stored under its connection, and a close finalizes and destroys it.
 * Initialize has to run before the first event, as it registers these handlers with the center.
 */
#include "plugins_manager.h"

#include "observer.h"

namespace plugin {

using notification::Observer;

void PluginsManager::Initialize() {
  m_center.AddObserver(Observer<PluginsManager, notification::ConnectReadyNotification>(
      *this, &PluginsManager::ConnectReady));
  m_center.AddObserver(Observer<PluginsManager, notification::ConnectCloseNotification>(
      *this, &PluginsManager::ConnectClosed));
  m_center.AddObserver(Observer<PluginsManager, notification::MsgNotification>(
      *this, &PluginsManager::MessageArrive));
}

void PluginsManager::ConnectReady(std::shared_ptr<notification::ConnectReadyNotification> n) {
  const auto& conn = n->conn();
  // Its observers are registered with its first message.
  m_plugins[conn] = std::make_unique<NativePlugin>(conn);
}

void PluginsManager::ConnectClosed(std::shared_ptr<notification::ConnectCloseNotification> n) {
  auto it = m_plugins.find(n->conn());
  // The endpoint delivers close only after open; anything else is ignored.
  if (it == m_plugins.end()) return;
  // Finalize runs first, since the erase destroys the plugin.
  it->second->Finalize();
  m_plugins.erase(it);
}

void PluginsManager::FinalizeAll() {
  for (auto& plugin : m_plugins) plugin.second->Finalize();
  // Once the map is cleared, a close that still arrives finds nothing and returns.
  m_plugins.clear();
}

void PluginsManager::MessageArrive(std::shared_ptr<notification::MsgNotification> n) {
  auto it = m_plugins.find(n->conn());
  if (it == m_plugins.end()) return;
  it->second->MessageArrive(n);
}

}  // namespace plugin
