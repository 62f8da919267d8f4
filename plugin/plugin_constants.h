// Keys of the request and reply envelopes. A web page depends on every one of
// them letter for letter.
#pragma once

namespace plugin {

constexpr char kMsgIdType[] = "MsgId";
constexpr char kModuleType[] = "Module";
constexpr char kMethodType[] = "Method";
constexpr char kParamType[] = "Param";

constexpr char kMsgIdKey[] = "MsgId";
constexpr char kResultKey[] = "Result";
constexpr char kResponseKey[] = "Response";

// Parameter text of a call without parameters.
constexpr char kNoParams[] = "{}";

}  // namespace plugin
