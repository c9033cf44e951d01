// Host status: what the local user sees of the host role (device ID, name,
// fingerprint, unattended flag, relay registration and the current code).
//
// StatusHolder is owned by Run (one per running agent). setOnline and
// setOffline run on the relay-reading thread; View may run on any thread.
// Every change is pushed, outside the lock, to the OnStatus callback of the
// agent's options, on the thread that made the change, so the callback may
// take its own locks.
//
// JSON of a HostStatus (keys in this order, all always present):
//
//   {"deviceId":"123 456 789","name":"...","fingerprint":"<64 hex>",
//    "unattended":false,"online":true,"code":"...","codeTtlSec":600}
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tavmir::agent {

// HostStatus is one snapshot; DeviceID is already in display form
// ("123 456 789" for nine characters, anything else unchanged).
struct HostStatus {
  std::string DeviceID;
  std::string Name;
  std::string Fingerprint;
  bool Unattended = false;
  bool Online = false;
  std::string Code;        // empty while offline
  int64_t CodeTTLSec = 0;  // last announced validity; kept while offline
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

using StatusCallback = std::function<void(const HostStatus&)>;

// EncodeHostStatus renders the JSON above.
std::string EncodeHostStatus(const HostStatus& s);

class StatusHolder {
 public:
  // deviceID as stored (raw); it is shown grouped in snapshots. Offline, no
  // code, TTL 0.
  StatusHolder(std::string deviceID, std::string name, std::string fingerprint, bool unattended);

  // SetOnChange registers the sink; it is not called here.
  void SetOnChange(StatusCallback cb);
  // setOnline marks the device registered with this code; emits.
  void setOnline(std::string code, int64_t ttlSec);
  // setOffline clears online and the code (TTL kept); emits even when
  // nothing changed.
  void setOffline();
  // emit calls the sink once with the current snapshot.
  void emit();
  HostStatus View() const;

 private:
  mutable std::mutex mu_;  // guards every field below
  std::string deviceID_, name_, fingerprint_;
  bool unattended_ = false;
  bool online_ = false;
  std::string code_;
  int64_t codeTTLSec_ = 0;
  StatusCallback onChange_;
};

}  // namespace tavmir::agent
