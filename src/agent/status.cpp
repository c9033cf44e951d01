/*
 * Keeps the host's status under one mutex and turns it into snapshots, JSON text and callback
 * calls. Both setters store their change in a locked block, then call emit, which copies the
 * callback under the lock and passes it a fresh View.
 */
#include "agent/status.h"

#include "base/json.h"
#include "protocol/device_id.h"

namespace tavmir::agent {

std::string EncodeHostStatus(const HostStatus& s) {
  namespace json = base::json;
  json::Json j = json::Json::object();
  json::Put(j, "deviceId", s.DeviceID);
  json::Put(j, "name", s.Name);
  json::Put(j, "fingerprint", s.Fingerprint);
  json::Put(j, "unattended", s.Unattended);
  json::Put(j, "online", s.Online);
  json::Put(j, "code", s.Code);
  json::Put(j, "codeTtlSec", s.CodeTTLSec);
  return json::Dump(j);
}

StatusHolder::StatusHolder(std::string deviceID, std::string name, std::string fingerprint, bool unattended)
    : deviceID_(std::move(deviceID)),
      name_(std::move(name)),
      fingerprint_(std::move(fingerprint)),
      unattended_(unattended) {}

void StatusHolder::SetOnChange(StatusCallback cb) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(cb);
}

void StatusHolder::setOnline(std::string code, int64_t ttlSec) {
  {
    std::lock_guard lock(mu_);
    online_ = true;
    code_ = std::move(code);
    codeTTLSec_ = ttlSec;
  }
  // The inner block has released mu_ by now; emit and View lock it again, and a std::mutex held
  // across this call would deadlock.
  emit();
}

void StatusHolder::setOffline() {
  {
    std::lock_guard lock(mu_);
    online_ = false;
    code_.clear();
  }
  emit();
}

void StatusHolder::emit() {
  StatusCallback cb;
  {
    std::lock_guard lock(mu_);
    // Working on a copy lets SetOnChange replace the sink during a call; the old sink may still
    // receive that one snapshot.
    cb = onChange_;
  }
  if (cb) cb(View());
}

HostStatus StatusHolder::View() const {
  std::lock_guard lock(mu_);
  HostStatus s;
  s.DeviceID = protocol::FormatDeviceID(deviceID_);
  s.Name = name_;
  s.Fingerprint = fingerprint_;
  s.Unattended = unattended_;
  s.Online = online_;
  s.Code = code_;
  s.CodeTTLSec = codeTTLSec_;
  return s;
}

}  // namespace tavmir::agent
