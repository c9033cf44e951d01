/*
 * Converts the protocol's records to JSON bytes and back. An Encode adds keys to a Json object in
 * a fixed order, which is also their order in the output, and dumps it; Put writes a key whatever
 * its value, while PutOmit leaves out empty, zero and false ones. A Decode resets the record, then
 * parses the input as an object and reads its fields through the helpers parse and all. Keys left
 * out on one side therefore come back as defaults on the other. Monitor lists are the exception,
 * being top-level arrays with their own pair of functions.
 */
#include "protocol/records.h"

#include "base/json.h"

namespace tavmir::protocol {

namespace json = base::json;
using json::Json;

namespace {

// parse decodes data as a JSON object and runs read on it.
template <typename F>
Status parse(ByteView data, F read) {
  // If the input is no JSON object, read is not called and the caller's record stays as it was
  // reset. The reference handed to read is valid only during the call, since j is local.
  auto j = json::ParseObject(data);
  if (!j) return tl::unexpected(j.error());
  return read(*j);
}

// all chains the field readers, stopping at the first error.
Status all(std::initializer_list<Status> steps) {
  // The braced list is built in full, left to right, before this loop runs. A bad field therefore
  // does not keep later fields from being read; the loop only picks the first error in list order.
  // After an error a record may be partly filled.
  for (const auto& s : steps)
    if (!s) return s;
  return {};
}

Json obj() { return Json::object(); }

Json entryJson(const FileEntry& e) {
  Json j = obj();
  json::Put(j, "name", e.name);
  json::Put(j, "isDir", e.isDir);
  json::Put(j, "size", e.size);
  json::Put(j, "mod", e.mod);
  return j;
}

// Reads one list element; Decode for FileListResp passes it to GetList. The kind check comes first
// because a list may hold numbers or strings as well as objects.
Status readEntry(const Json& j, FileEntry& e) {
  if (!j.is_object()) return MakeError(json::TypeError(j, "entries", "FileEntry"));
  return all({json::Get(j, "name", e.name), json::Get(j, "isDir", e.isDir), json::Get(j, "size", e.size),
              json::Get(j, "mod", e.mod)});
}

// Shared by the single-monitor Encode and EncodeMonitors, so a monitor looks the same alone and in
// a list.
Json monitorJson(const MonitorInfo& m) {
  Json j = obj();
  json::Put(j, "index", m.index);
  json::Put(j, "name", m.name);
  json::Put(j, "width", m.width);
  json::Put(j, "height", m.height);
  json::Put(j, "primary", m.primary);
  return j;
}

Status readMonitor(const Json& j, MonitorInfo& m) {
  // This check matters for DecodeMonitors, which hands over array elements of any JSON kind.
  if (!j.is_object()) return MakeError(json::TypeError(j, "monitor", "MonitorInfo"));
  return all({json::Get(j, "index", m.index), json::Get(j, "name", m.name), json::Get(j, "width", m.width),
              json::Get(j, "height", m.height), json::Get(j, "primary", m.primary)});
}

}  // namespace

// ---- relay control records ----

Bytes Encode(const Hello& v) {
  // Role and version are written even when empty, the other four only when set. A viewer with
  // nothing else to say sends {"role":"viewer","version":"0.9.0"}.
  Json j = obj();
  json::Put(j, "role", v.role);
  json::Put(j, "version", v.version);
  json::PutOmit(j, "deviceId", v.deviceId);
  json::PutOmit(j, "name", v.name);
  json::PutOmit(j, "token", v.token);
  json::PutOmit(j, "unattended", v.unattended);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, Hello& v) {
  // The reset comes before parsing, so values from an earlier use of the record cannot survive as
  // if they had been received. The input must not view into v's own strings, which are replaced
  // here. The other Decode functions follow the same pattern.
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::Get(j, "role", v.role), json::Get(j, "version", v.version),
                json::Get(j, "deviceId", v.deviceId), json::Get(j, "name", v.name), json::Get(j, "token", v.token),
                json::Get(j, "unattended", v.unattended)});
  });
}

Bytes Encode(const Registered& v) {
  Json j = obj();
  json::Put(j, "deviceId", v.deviceId);
  // The code is a string, not a number, so leading zeros such as those in "042042" survive.
  json::Put(j, "code", v.code);
  json::Put(j, "codeTtlSec", v.codeTtlSec);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, Registered& v) {
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::Get(j, "deviceId", v.deviceId), json::Get(j, "code", v.code),
                json::Get(j, "codeTtlSec", v.codeTtlSec)});
  });
}

Bytes Encode(const ConnectReq& v) {
  Json j = obj();
  json::Put(j, "targetId", v.targetId);
  // An empty code is still sent, as "code":"", so the key is present in each request.
  json::Put(j, "code", v.code);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, ConnectReq& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "targetId", v.targetId), json::Get(j, "code", v.code)}); });
}

Bytes Encode(const ConnectAck& v) {
  // Only the session ID is certain to appear. An absent "unattended" means false, and an absent
  // string means empty.
  Json j = obj();
  json::Put(j, "sessionId", v.sessionId);
  json::PutOmit(j, "deviceName", v.deviceName);
  json::PutOmit(j, "peer", v.peer);
  json::PutOmit(j, "reflectAddr", v.reflectAddr);
  json::PutOmit(j, "unattended", v.unattended);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, ConnectAck& v) {
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::Get(j, "sessionId", v.sessionId), json::Get(j, "deviceName", v.deviceName),
                json::Get(j, "peer", v.peer), json::Get(j, "reflectAddr", v.reflectAddr),
                json::Get(j, "unattended", v.unattended)});
  });
}

Bytes Encode(const ErrorMsg& v) {
  Json j = obj();
  json::Put(j, "code", v.code);
  json::Put(j, "message", v.message);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, ErrorMsg& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "code", v.code), json::Get(j, "message", v.message)}); });
}

// ---- end-to-end records ----

Bytes Encode(const KeyAuth& v) {
  Json j = obj();
  // The byte fields travel as padded base64 text, since JSON has no binary type. Decoding refuses
  // unpadded text such as "AQ".
  json::PutBytes(j, "eph", v.eph);
  json::PutBytes(j, "id", v.id);
  json::PutBytes(j, "sig", v.sig);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, KeyAuth& v) {
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::GetBytes(j, "eph", v.eph), json::GetBytes(j, "id", v.id), json::GetBytes(j, "sig", v.sig)});
  });
}

Bytes Encode(const AuthRequired& v) {
  Json j = obj();
  // False is written out here, so the receiver sees both answers stated.
  json::Put(j, "password", v.password);
  json::Put(j, "totp", v.totp);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, AuthRequired& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "password", v.password), json::Get(j, "totp", v.totp)}); });
}

Bytes Encode(const AuthSubmit& v) {
  // With both fields empty the result is {}. After decoding, a field left out and a field sent
  // empty look the same.
  Json j = obj();
  json::PutOmit(j, "password", v.password);
  json::PutOmit(j, "totp", v.totp);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, AuthSubmit& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "password", v.password), json::Get(j, "totp", v.totp)}); });
}

Bytes Encode(const AuthResult& v) {
  Json j = obj();
  // Success is just {"ok":true}; the error text appears only when there is some.
  json::Put(j, "ok", v.ok);
  json::PutOmit(j, "error", v.error);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, AuthResult& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "ok", v.ok), json::Get(j, "error", v.error)}); });
}

Bytes Encode(const AppError& v) {
  Json j = obj();
  json::Put(j, "message", v.message);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, AppError& v) {
  v = {};
  // With a single field its status is returned directly, with no need for all.
  return parse(d, [&](const Json& j) { return json::Get(j, "message", v.message); });
}

Bytes Encode(const FileListReq& v) {
  Json j = obj();
  json::Put(j, "path", v.path);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, FileListReq& v) {
  v = {};
  return parse(d, [&](const Json& j) { return json::Get(j, "path", v.path); });
}

Bytes Encode(const FileGetReq& v) {
  Json j = obj();
  json::Put(j, "path", v.path);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, FileGetReq& v) {
  v = {};
  return parse(d, [&](const Json& j) { return json::Get(j, "path", v.path); });
}

Bytes Encode(const FileListResp& v) {
  Json j = obj();
  json::Put(j, "path", v.path);
  json::Put(j, "parent", v.parent);
  // An empty list is written as null, not as []. The exact-encoding tests depend on this, and the
  // decoder reads null back as an empty list.
  if (v.entries.empty()) {
    j["entries"] = nullptr;
  } else {
    Json arr = Json::array();
    for (const auto& e : v.entries) arr.push_back(entryJson(e));
    j["entries"] = std::move(arr);
  }
  return json::DumpBytes(j);
}
Status Decode(ByteView d, FileListResp& v) {
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::Get(j, "path", v.path), json::Get(j, "parent", v.parent),
                json::GetList(j, "entries", v.entries, readEntry)});
  });
}

Bytes Encode(const FileMeta& v) {
  Json j = obj();
  json::Put(j, "name", v.name);
  // The size is written even at 0, so an empty file is still announced with its length.
  json::Put(j, "size", v.size);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, FileMeta& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "name", v.name), json::Get(j, "size", v.size)}); });
}

Bytes Encode(const FilePutReq& v) {
  Json j = obj();
  json::Put(j, "path", v.path);
  json::Put(j, "size", v.size);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, FilePutReq& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "path", v.path), json::Get(j, "size", v.size)}); });
}

Bytes Encode(const MonitorInfo& v) { return json::DumpBytes(monitorJson(v)); }
Status Decode(ByteView d, MonitorInfo& v) {
  v = {};
  return parse(d, [&](const Json& j) { return readMonitor(j, v); });
}

Bytes EncodeMonitors(const std::vector<MonitorInfo>& v) {
  // Same rule as for file entries: no monitors gives null, here as the whole document.
  if (v.empty()) return ToBytes("null");
  Json arr = Json::array();
  for (const auto& m : v) arr.push_back(monitorJson(m));
  return json::DumpBytes(arr);
}
Status DecodeMonitors(ByteView data, std::vector<MonitorInfo>& out) {
  // The list is cleared first, so the null case below can return at once with an empty result. If
  // a later element is bad, the monitors read before it stay in out, so callers should use the
  // list only on success.
  out.clear();
  // Uses Parse where the records use parse, because the top level is an array or null and not an
  // object.
  auto j = json::Parse(data);
  if (!j) return tl::unexpected(j.error());
  if (j->is_null()) return {};
  if (!j->is_array()) return MakeError("json: cannot unmarshal " + json::KindName(*j) + " into []MonitorInfo");
  for (const auto& el : *j) {
    // A new record for each element keeps fields missing from one monitor from taking the values
    // of the one before.
    MonitorInfo m;
    if (auto st = readMonitor(el, m); !st) return st;
    out.push_back(std::move(m));
  }
  return {};
}

Bytes Encode(const StreamStart& v) {
  // Monitor, fps and frames appear even at 0, while quality 0 and an empty codec list are left
  // out: monitor 1 at 12 fps gives {"monitor":1,"fps":12,"frames":0}.
  Json j = obj();
  json::Put(j, "monitor", v.monitor);
  json::Put(j, "fps", v.fps);
  json::Put(j, "frames", v.frames);
  json::PutOmit(j, "quality", v.quality);
  json::PutOmit(j, "codecs", v.codecs);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, StreamStart& v) {
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::Get(j, "monitor", v.monitor), json::Get(j, "fps", v.fps), json::Get(j, "frames", v.frames),
                json::Get(j, "quality", v.quality), json::Get(j, "codecs", v.codecs)});
  });
}

Bytes Encode(const StreamInfo& v) {
  Json j = obj();
  json::Put(j, "codec", v.codec);
  // Written only when true, so a plain stream is {"codec":"tiles"} and the reader takes the
  // missing key as false.
  json::PutOmit(j, "directMedia", v.directMedia);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, StreamInfo& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "codec", v.codec), json::Get(j, "directMedia", v.directMedia)}); });
}

Bytes Encode(const Cursor& v) {
  // Position and visibility are all written, so a hidden cursor still carries its place;
  // coordinates may be negative.
  Json j = obj();
  json::Put(j, "x", v.x);
  json::Put(j, "y", v.y);
  json::Put(j, "visible", v.visible);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, Cursor& v) {
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::Get(j, "x", v.x), json::Get(j, "y", v.y), json::Get(j, "visible", v.visible)});
  });
}

Bytes Encode(const InputSupport& v) {
  Json j = obj();
  json::Put(j, "supported", v.supported);
  json::PutOmit(j, "reason", v.reason);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, InputSupport& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "supported", v.supported), json::Get(j, "reason", v.reason)}); });
}

Bytes Encode(const InputEvent& v) {
  // One record serves moves, buttons, scrolling, keys and text, so only the kind is certain to
  // appear and the rest is left out at its default. Releasing button 1 gives
  // {"kind":"button","button":1}, with no "down". A move to x = 0 likewise has no "x", and the
  // reset in Decode supplies the 0.
  Json j = obj();
  json::Put(j, "kind", v.kind);
  json::PutOmit(j, "monitor", v.monitor);
  json::PutOmit(j, "x", v.x);
  json::PutOmit(j, "y", v.y);
  json::PutOmit(j, "button", v.button);
  json::PutOmit(j, "down", v.down);
  json::PutOmit(j, "dx", v.dx);
  json::PutOmit(j, "dy", v.dy);
  json::PutOmit(j, "vk", v.vk);
  json::PutOmit(j, "text", v.text);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, InputEvent& v) {
  v = {};
  return parse(d, [&](const Json& j) {
    return all({json::Get(j, "kind", v.kind), json::Get(j, "monitor", v.monitor), json::Get(j, "x", v.x),
                json::Get(j, "y", v.y), json::Get(j, "button", v.button), json::Get(j, "down", v.down),
                json::Get(j, "dx", v.dx), json::Get(j, "dy", v.dy), json::Get(j, "vk", v.vk),
                json::Get(j, "text", v.text)});
  });
}

Bytes Encode(const ClipData& v) {
  Json j = obj();
  json::Put(j, "available", v.available);
  // The text is written even when empty, so available content with no text reads
  // {"available":true,"text":""}.
  json::Put(j, "text", v.text);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, ClipData& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "available", v.available), json::Get(j, "text", v.text)}); });
}

Bytes Encode(const ClipSet& v) {
  Json j = obj();
  json::Put(j, "text", v.text);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, ClipSet& v) {
  v = {};
  return parse(d, [&](const Json& j) { return json::Get(j, "text", v.text); });
}

Bytes Encode(const ChatMessage& v) {
  Json j = obj();
  json::Put(j, "text", v.text);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, ChatMessage& v) {
  v = {};
  return parse(d, [&](const Json& j) { return json::Get(j, "text", v.text); });
}

Bytes Encode(const ClipAck& v) {
  Json j = obj();
  json::Put(j, "ok", v.ok);
  json::PutOmit(j, "error", v.error);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, ClipAck& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "ok", v.ok), json::Get(j, "error", v.error)}); });
}

Bytes Encode(const AudioFormat& v) {
  Json j = obj();
  json::Put(j, "sampleRate", v.sampleRate);
  json::Put(j, "channels", v.channels);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, AudioFormat& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "sampleRate", v.sampleRate), json::Get(j, "channels", v.channels)}); });
}

Bytes Encode(const PrivacySet& v) {
  Json j = obj();
  // Both switches are stated in full, so a message turning one off says so with false and does not
  // rely on a missing key.
  json::Put(j, "blank", v.blank);
  json::Put(j, "blockInput", v.blockInput);
  return json::DumpBytes(j);
}
Status Decode(ByteView d, PrivacySet& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "blank", v.blank), json::Get(j, "blockInput", v.blockInput)}); });
}

Bytes Encode(const Candidates& v) {
  Json j = obj();
  // The keys here begin with capitals, unlike those of the other records, and must match on both
  // sides. The token is written as an integer with all 64 bits, up to 18446744073709551615.
  json::Put(j, "Token", v.Token);
  if (v.Addrs.empty()) {
    j["Addrs"] = nullptr;
  } else {
    j["Addrs"] = v.Addrs;
  }
  return json::DumpBytes(j);
}
Status Decode(ByteView d, Candidates& v) {
  v = {};
  return parse(d, [&](const Json& j) { return all({json::Get(j, "Token", v.Token), json::Get(j, "Addrs", v.Addrs)}); });
}

}  // namespace tavmir::protocol
