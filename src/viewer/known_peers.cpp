// Host identity pinning: an explicit pin, or the known-peers file that
// remembers the first fingerprint seen for each device ID.
#include <filesystem>
#include <map>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "viewer/viewer_internal.h"

namespace tavmir::viewer {

namespace fs = std::filesystem;

std::string defaultKnownPeersPath() {
  auto dir = base::AppConfigDir("tavmir");
  if (!dir) return "";
  return base::PathToUTF8(base::PathFromUTF8(*dir) / "known_peers.json");
}

namespace {

using PeerMap = std::map<std::string, std::string>;

// loadKnownPeers reads the file; anything missing, unreadable or not a JSON
// object of strings counts as empty.
PeerMap loadKnownPeers(const std::string& path) {
  PeerMap peers;
  auto data = base::ReadFile(path);
  if (!data) return peers;
  auto j = base::json::Parse(AsString(*data));
  if (!j || !j->is_object()) return peers;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return {};
    peers[k] = v.get<std::string>();
  }
  return peers;
}

// saveKnownPeers rewrites the whole file: two-space indent, keys in byte
// order, no newline at the end; folder 0700, file 0600.
Status saveKnownPeers(const std::string& path, const PeerMap& peers) {
  nlohmann::json j = nlohmann::json::object();  // std::map-backed: keys sorted
  for (const auto& [k, v] : peers) j[k] = v;
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto parent = base::PathFromUTF8(path).parent_path(); !parent.empty()) {
    if (auto st = base::EnsurePrivateDir(base::PathToUTF8(parent)); !st) return st;
  }
  return base::WritePrivateFile(path, AsBytes(text));
}

}  // namespace

Result<bool> checkPeer(const std::string& fingerprint, const Options& opts) {
  if (!opts.PeerPin.empty()) {
    std::string want = base::NormalizeFingerprint(opts.PeerPin);
    if (want == base::NormalizeFingerprint(fingerprint)) return false;
    return MakeError("agent identity pin mismatch: expected " + want + ", got " + fingerprint);
  }
  if (opts.Insecure) return false;
  std::string path = opts.KnownPeersPath.empty() ? defaultKnownPeersPath() : opts.KnownPeersPath;
  if (path.empty()) return false;
  PeerMap peers = loadKnownPeers(path);
  auto it = peers.find(opts.TargetID);
  if (it == peers.end()) {
    peers[opts.TargetID] = fingerprint;
    (void)saveKnownPeers(path, peers);  // a failed save does not fail the connect
    return true;
  }
  if (base::NormalizeFingerprint(it->second) == base::NormalizeFingerprint(fingerprint)) return false;
  return MakeError("agent identity for device " + opts.TargetID + " changed (known " + it->second + ", got " +
                   fingerprint + ") — possible MITM; pass --peer-pin to trust explicitly or remove " + path +
                   " to re-learn");
}

}  // namespace tavmir::viewer
