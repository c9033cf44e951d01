#include "agent/hub.h"

#include <algorithm>
#include <thread>

#include "base/json.h"

namespace tavmir::agent {

SessionHub::SessionHub(bool requireConsent, Permissions defaultPerms, Clock clock)
    : requireConsent_(requireConsent), defaultPerms_(defaultPerms), clock_(std::move(clock)) {}

void SessionHub::add(const std::string& id) {
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  SessionInfo info;
  info.ID = id;
  info.Since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (requireConsent_) {
    info.State = std::string(StatePending);
    info.Perms = Permissions::None();
  } else {
    info.State = std::string(StateActive);
    info.Perms = defaultPerms_;
  }
  {
    std::lock_guard lock(mu_);
    sessions_[id] = std::move(info);
  }
  notify();
}

void SessionHub::remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
    decisions_.erase(id);
    kills_.erase(id);
    watchers_.erase(id);
  }
  notify();
}

void SessionHub::watch(const std::string& id, std::function<void()> onKill) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    now = kills_.count(id) != 0;
    if (!now) watchers_[id] = onKill;
  }
  if (now && onKill) onKill();
}

void SessionHub::markActive(const std::string& id, Permissions perms) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second.State = std::string(StateActive);
    it->second.Perms = perms;
  }
  notify();
}

bool SessionHub::Decide(const std::string& id, bool allow, Permissions perms) {
  std::function<void()> onKill;
  {
    std::lock_guard lock(mu_);
    // Only listed sessions: a decision for any other ID would stay stored
    // for ever (remove never comes for it).
    if (sessions_.count(id) == 0) return false;
    decisions_[id] = Decision{allow, perms, true};
    if (!allow) {
      kills_.insert(id);
      if (auto it = watchers_.find(id); it != watchers_.end()) onKill = it->second;
    }
  }
  decided_.notify_all();
  if (onKill) onKill();
  return true;
}

bool SessionHub::Kill(const std::string& id) {
  std::function<void()> onKill;
  {
    std::lock_guard lock(mu_);
    if (sessions_.count(id) == 0) return false;
    kills_.insert(id);
    if (auto it = watchers_.find(id); it != watchers_.end()) onKill = it->second;
  }
  decided_.notify_all();
  if (onKill) onKill();
  return true;
}

bool SessionHub::killed(const std::string& id) const {
  std::lock_guard lock(mu_);
  return kills_.count(id) != 0;
}

Decision SessionHub::decisionForLocked(const std::string& id) const {
  if (kills_.count(id) != 0) return Decision{false, Permissions::None(), true};
  auto it = decisions_.find(id);
  if (it != decisions_.end()) return it->second;
  return Decision{};
}

Decision SessionHub::decisionFor(const std::string& id) const {
  std::lock_guard lock(mu_);
  return decisionForLocked(id);
}

Decision SessionHub::WaitDecision(const std::string& id, std::chrono::milliseconds timeout,
                                  const base::Context& ctx) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The end of ctx wakes the wait like a decision does.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    decided_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    Decision d = decisionForLocked(id);
    if (d.decided) return d;
    if (ctx.Done()) return Decision{};
    if (decided_.wait_until(lock, deadline) == std::cv_status::timeout) {
      d = decisionForLocked(id);
      return d.decided ? d : Decision{};
    }
  }
}

std::vector<SessionInfo> SessionHub::List() const {
  std::vector<SessionInfo> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(sessions_.size());
    for (const auto& [id, info] : sessions_) out.push_back(info);
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
    bool pa = a.State == StatePending, pb = b.State == StatePending;
    if (pa != pb) return pa;
    return a.Since > b.Since;
  });
  return out;
}

void SessionHub::SetOnChange(std::function<void()> cb) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(cb);
}

void SessionHub::notify() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    cb = onChange_;
  }
  if (cb) std::thread(std::move(cb)).detach();
}

std::string EncodeSessionList(const std::vector<SessionInfo>& list) {
  namespace json = base::json;
  json::Json arr = json::Json::array();
  for (const auto& s : list) {
    json::Json perms = json::Json::object();
    json::Put(perms, "Control", s.Perms.Control);
    json::Put(perms, "Clipboard", s.Perms.Clipboard);
    json::Put(perms, "Files", s.Perms.Files);
    json::Put(perms, "Audio", s.Perms.Audio);
    json::Json j = json::Json::object();
    json::Put(j, "id", s.ID);
    json::Put(j, "since", s.Since);
    json::Put(j, "state", s.State);
    j["perms"] = std::move(perms);
    arr.push_back(std::move(j));
  }
  return json::Dump(arr);
}

}  // namespace tavmir::agent
