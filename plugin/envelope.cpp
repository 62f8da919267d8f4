#include "envelope.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <string_view>

#include "json_text.h"
#include "plugin_constants.h"
#include "plugin_notification.h"

namespace plugin {
namespace {

// A member is usable when it is a string that is not empty. Its whole length
// counts: an escaped NUL inside it is part of the text, never its end, so a
// page reads back the MsgId it sent and a method name cannot pass for a
// shorter one.
std::optional<std::string_view> UsableText(const rapidjson::Value& root, const char* key) {
  auto it = root.FindMember(key);
  if (it == root.MemberEnd() || !it->value.IsString()) return std::nullopt;
  const std::string_view text(it->value.GetString(), it->value.GetStringLength());
  if (text.empty()) return std::nullopt;
  return text;
}

std::shared_ptr<notification::Notification> Reject(const char* reason) {
  return std::make_shared<notification::InvalidSyntaxResponse>(reason);
}

// What RapidJSON's compact writer puts after a backslash for each byte below
// 0x80 ('u' means \u00XX); 0 leaves the byte as it is.
constexpr char kEscapes[0x80] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f',  'r', 'u', 'u',  // 00
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',  'u', 'u', 'u',  // 10
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    // 20
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    // 30
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    // 40
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,   0,   0,    // 50
};
constexpr char kUpperHex[] = "0123456789ABCDEF";
// The page's JSON.stringify writes lone surrogates in lower case.
constexpr char kLowerHex[] = "0123456789abcdef";

// The code unit's escape, \uXXXX, in the given digits.
void AppendEscape(unsigned unit, const char* digits, std::string* out) {
  out->append("\\u", 2);
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(digits[(unit >> shift) & 0xF]);
}

}  // namespace

std::shared_ptr<notification::Notification> ClassifyRequest(const char* data, std::size_t size,
                                                            std::string* msg_id) {
  if (size == 0) return Reject("Bad request");

  // The parser refuses a lone high-surrogate escape, which a page's
  // JSON.stringify writes for an unpaired surrogate; its internal form is
  // accepted, and the reply writes it back as the same escape.
  std::string rewritten;
  if (json_text::LoneHighSurrogatesToBytes(data, size, &rewritten)) {
    data = rewritten.data();
    size = rewritten.size();
  }
  // Iterative parsing accepts the same strict language as the default flags
  // but keeps the stack flat whatever the nesting depth of the payload.
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(data, size);
  if (doc.HasParseError() || !doc.IsObject()) return Reject("Invalid message format");

  const auto id = UsableText(doc, kMsgIdType);
  if (!id) return Reject("message not have MsgId");

  if (const auto module = UsableText(doc, kModuleType)) {
    msg_id->assign(*id);
    return std::make_shared<notification::LoadPluginNotification>(std::string(*module));
  }
  if (const auto method = UsableText(doc, kMethodType)) {
    const auto param = UsableText(doc, kParamType);
    msg_id->assign(*id);
    return std::make_shared<notification::InvokePluginFunctionNotification>(
        std::string(*method), param ? std::string(*param) : std::string(kNoParams));
  }
  return Reject("not find operation(Module or Method)");
}

void AppendReplyString(const std::string& text, std::string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Growing only: a smaller reserve may shrink the buffer, costing a copy.
  if (out->capacity() < out->size() + n + 2) out->reserve(out->size() + n + 2);
  out->push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Plain bytes go out in runs: the common reply needs no other step.
    std::size_t run = i;
    while (run < n && s[run] < 0x80 && kEscapes[s[run]] == 0) ++run;
    out->append(text.data() + i, run - i);
    i = run;
    if (i == n) break;

    const unsigned char b = s[i];
    if (b < 0x80) {
      if (kEscapes[b] == 'u') {
        AppendEscape(b, kUpperHex, out);
      } else {
        out->push_back('\\');
        out->push_back(kEscapes[b]);
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Second-byte bounds exclude overlong forms and code points above
    // U+10FFFF, exactly what a strict WebSocket peer refuses; ED admits the
    // surrogate range, which never goes out raw.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      const unsigned char c = s[i + k];
      valid = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    }
    if (!valid) {
      out->push_back(static_cast<char>(0xC0 | (b >> 6)));
      out->push_back(static_cast<char>(0x80 | (b & 0x3F)));
      ++i;
    } else if (b == 0xED && s[i + 1] >= 0xA0) {
      AppendEscape(0xD000 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu), kLowerHex, out);
      i += len;
    } else {
      out->append(text.data() + i, len);
      i += len;
    }
  }
  out->push_back('"');
}

std::string SerializeReply(const std::string& msg_id, bool result, const std::string& response) {
  // Both strings are written here and handed over as raw values: the writer
  // itself would send a lone surrogate's bytes out unescaped.
  std::string value;
  value.reserve(msg_id.size() + response.size() + 2);
  rapidjson::StringBuffer buffer(nullptr, 256);
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key(kMsgIdKey);
  AppendReplyString(msg_id, &value);
  writer.RawValue(value.data(), value.size(), rapidjson::kStringType);
  writer.Key(kResultKey);
  writer.Bool(result);
  writer.Key(kResponseKey);
  value.clear();
  AppendReplyString(response, &value);
  writer.RawValue(value.data(), value.size(), rapidjson::kStringType);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace plugin
