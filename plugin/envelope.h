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

// The compact reply envelope {"MsgId":..,"Result":..,"Response":..}, its two
// strings written by AppendReplyString, so the reply is always a deliverable
// text message and a page's lone surrogate comes back as the escape it sent.
std::string SerializeReply(const std::string& msg_id, bool result, const std::string& response);

// Appends text to *out as a JSON string, quotes included, escaped exactly as
// the compact RapidJSON writer escapes it (\" and \\, \b \t \n \f \r, other
// bytes below 0x20 as \u00XX in upper-case hex; '/' and every byte above 0x7F
// as they are), except that:
// - the internal form of a lone surrogate (ED A0..BF 80..BF, see
//   token/json_text.h) becomes its escape in lower-case hex, "\udc00", as the
//   page's JSON.stringify writes it;
// - any other byte b that is not part of valid UTF-8 becomes U+00b (two bytes).
// The result is valid UTF-8 with no NUL byte.
void AppendReplyString(const std::string& text, std::string* out);

}  // namespace plugin
