// JSON records carried in frames and application messages.
//
// Every record has one Encode (value -> compact JSON bytes, keys in the
// documented order, omit-when-empty keys left out, byte arrays as padded
// base64) and one Decode (bytes -> value or error). Decoding is tolerant:
// unknown keys are ignored, missing keys and null take the zero value, a
// wrong type is an error "json: cannot unmarshal ...", and text that is not
// JSON is an error "json: invalid input: ...". Any thread.
//
// The relay's error record is called ErrorMsg here so that it does not hide
// tavmir::Error inside this namespace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tavmir::protocol {

// ---- relay control records ----

struct Hello {  // MsgHello
  std::string role;     // "agent" or "viewer"
  std::string version;  // ProtocolVersion
  std::string deviceId;  // omit
  std::string name;      // omit
  std::string token;     // omit
  bool unattended = false;  // omit
};

struct Registered {  // MsgRegistered
  std::string deviceId;
  std::string code;
  int64_t codeTtlSec = 0;
};

struct ConnectReq {  // MsgConnect
  std::string targetId;
  std::string code;
};

struct ConnectAck {  // MsgConnectAck
  std::string sessionId;
  std::string deviceName;   // omit
  std::string peer;         // omit
  std::string reflectAddr;  // omit
  bool unattended = false;  // omit
};

struct ErrorMsg {  // MsgError
  std::string code;
  std::string message;
};

// ---- end-to-end records ----

struct KeyAuth {  // AppKeyAuth (clear)
  Bytes eph;  // 32 bytes
  Bytes id;   // 32 bytes
  Bytes sig;  // 64 bytes
};

struct AuthRequired {  // AppAuthRequired
  bool password = false;
  bool totp = false;
};

struct AuthSubmit {  // AppAuthSubmit
  std::string password;  // omit
  std::string totp;      // omit
};

struct AuthResult {  // AppAuthResult
  bool ok = false;
  std::string error;  // omit
};

struct AppError {  // AppFailure, AppStreamError
  std::string message;
};

struct FileListReq {  // AppFileList
  std::string path;
};

struct FileGetReq {  // AppFileGet
  std::string path;
};

struct FileEntry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  int64_t mod = 0;
};

struct FileListResp {  // AppFileListResp
  std::string path;
  std::string parent;
  // Written as null when never filled (nullEntries); read back empty.
  std::vector<FileEntry> entries;
};

struct FileMeta {  // AppFileMeta
  std::string name;
  int64_t size = 0;
};

struct FilePutReq {  // AppFilePut
  std::string path;
  int64_t size = 0;
};

struct MonitorInfo {  // elements of the AppMonitors array
  int64_t index = 0;
  std::string name;
  int64_t width = 0;
  int64_t height = 0;
  bool primary = false;
};

struct StreamStart {  // AppStreamStart
  int64_t monitor = 0;
  int64_t fps = 0;
  int64_t frames = 0;
  int64_t quality = 0;              // omit
  std::vector<std::string> codecs;  // omit
};

struct StreamInfo {  // AppStreamInfo
  std::string codec;
  bool directMedia = false;  // omit
};

struct Cursor {  // AppCursor
  int64_t x = 0;
  int64_t y = 0;
  bool visible = false;
};

struct InputSupport {  // AppInputSupport
  bool supported = false;
  std::string reason;  // omit
};

struct InputEvent {  // AppInputEvent
  std::string kind;
  int64_t monitor = 0;  // omit
  double x = 0;         // omit
  double y = 0;         // omit
  int64_t button = 0;   // omit
  bool down = false;    // omit
  int64_t dx = 0;       // omit
  int64_t dy = 0;       // omit
  int64_t vk = 0;       // omit
  std::string text;     // omit
};

struct ClipData {  // AppClipData
  bool available = false;
  std::string text;
};

struct ClipSet {  // AppClipSet
  std::string text;
};

struct ChatMessage {  // AppChat
  std::string text;
};

struct ClipAck {  // AppClipAck
  bool ok = false;
  std::string error;  // omit
};

struct AudioFormat {  // AppAudioFormat
  int64_t sampleRate = 0;
  int64_t channels = 0;
};

struct PrivacySet {  // AppPrivacySet
  bool blank = false;
  bool blockInput = false;
};

// Direct-path candidates (MsgCandidates after the session tag). Member names
// are the JSON keys; Token is an exact unsigned 64-bit number.
struct Candidates {
  uint64_t Token = 0;
  std::vector<std::string> Addrs;  // null when empty
};

#define TAVMIR_RECORD(T)              \
  Bytes Encode(const T& v);           \
  [[nodiscard]] Status Decode(ByteView data, T& out);

TAVMIR_RECORD(Hello)
TAVMIR_RECORD(Registered)
TAVMIR_RECORD(ConnectReq)
TAVMIR_RECORD(ConnectAck)
TAVMIR_RECORD(ErrorMsg)
TAVMIR_RECORD(KeyAuth)
TAVMIR_RECORD(AuthRequired)
TAVMIR_RECORD(AuthSubmit)
TAVMIR_RECORD(AuthResult)
TAVMIR_RECORD(AppError)
TAVMIR_RECORD(FileListReq)
TAVMIR_RECORD(FileGetReq)
TAVMIR_RECORD(FileListResp)
TAVMIR_RECORD(FileMeta)
TAVMIR_RECORD(FilePutReq)
TAVMIR_RECORD(MonitorInfo)
TAVMIR_RECORD(StreamStart)
TAVMIR_RECORD(StreamInfo)
TAVMIR_RECORD(Cursor)
TAVMIR_RECORD(InputSupport)
TAVMIR_RECORD(InputEvent)
TAVMIR_RECORD(ClipData)
TAVMIR_RECORD(ClipSet)
TAVMIR_RECORD(ChatMessage)
TAVMIR_RECORD(ClipAck)
TAVMIR_RECORD(AudioFormat)
TAVMIR_RECORD(PrivacySet)
TAVMIR_RECORD(Candidates)
#undef TAVMIR_RECORD

// The AppMonitors body is a JSON array of MonitorInfo (null when empty).
Bytes EncodeMonitors(const std::vector<MonitorInfo>& v);
[[nodiscard]] Status DecodeMonitors(ByteView data, std::vector<MonitorInfo>& out);

// DecodeAs is the one generic decoding routine services use:
//   protocol::DecodeAs<StreamStart>(body)
template <typename T>
[[nodiscard]] Result<T> DecodeAs(ByteView data) {
  T v{};
  if (auto st = Decode(data, v); !st) return tl::unexpected(st.error());
  return v;
}

}  // namespace tavmir::protocol
