// The service's network front: owns the plugin manager and the WebSocket
// endpoint, turns endpoint events into notifications and runs the event loop.
#pragma once

#include <cstddef>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "plugins_manager.h"
#include "settings.h"

class VSWebSocketServer {
 public:
  using Server = websocketpp::server<websocketpp::config::asio>;

  explicit VSWebSocketServer(const host::Settings& settings);

  // Sets up, listens on 127.0.0.1:1237 and serves until the event loop runs out
  // of work. Returns false, without serving, when it cannot listen.
  bool Run();
  void Initialize();

  void OnConnect(websocketpp::connection_hdl hdl);
  void OnClose(websocketpp::connection_hdl hdl);
  void OnReciveMessage(websocketpp::connection_hdl hdl, Server::message_ptr msg);
  bool OnValidate(websocketpp::connection_hdl hdl);

 private:
  plugin::PluginsManager m_plugins;
  Server m_server;
  host::Settings m_settings;
  std::size_t m_max_connections;
};
