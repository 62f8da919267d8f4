// The request and reply envelopes, apart from any connection: classifying a
// received payload and writing a reply.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "notification.h"

namespace plugin {

// Turns one received payload into exactly one notification: an
// InvalidSyntaxResponse (its reason says why), a LoadPluginNotification or an
// InvokePluginFunctionNotification. For the last two, *msg_id receives the
// request's "MsgId" text. Parsing is iterative, so no nesting depth can
// exhaust the stack.
std::shared_ptr<notification::Notification> ClassifyRequest(const char* data, std::size_t size,
                                                            std::string* msg_id);

// The compact reply envelope {"MsgId":..,"Result":..,"Response":..}. Bytes of
// msg_id and response that are not part of valid UTF-8 become the code point
// of the same value, so the reply is always a deliverable text message.
std::string SerializeReply(const std::string& msg_id, bool result, const std::string& response);

// Valid UTF-8 passes unchanged; every other byte b becomes U+00b (two bytes).
std::string RepairUtf8(const std::string& text);

}  // namespace plugin
