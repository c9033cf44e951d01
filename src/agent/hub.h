// Session hub: the meeting point between the host agent, which learns about
// viewers from the relay, and the local user, who sees them in the app and may
// accept, deny or end them.
//
// One SessionHub exists per process; start-up creates it and hands a
// shared_ptr to both the host agent (Options::Sessions) and the app server.
// Every method may be called from any thread: one mutex guards all state and
// is held only for short copies, never while waiting. A kill or a denial
// reaches the session at once through the watcher the session registered
// (watch), so a viewer that sends nothing is ended too; a session waiting for
// the local decision is woken by the decision itself.
//
// JSON of a SessionInfo (what "/sessions" answers, as an array):
//
//   {"id":"<relay session id>","since":<unix seconds>,"state":"pending"|"active",
//    "perms":{"Control":b,"Clipboard":b,"Files":b,"Audio":b}}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tavmir::agent {

// Permissions are the four independent grants a viewer may hold; all true by
// default.
struct Permissions {
  bool Control = true;    // input and privacy mode; without it the input probe is refused
  bool Clipboard = true;  // read and set the host clipboard
  bool Files = true;      // listing, download, upload and the application ping
  bool Audio = true;      // host audio

  static Permissions None() { return {false, false, false, false}; }
  bool All() const { return Control && Clipboard && Files && Audio; }
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

inline constexpr std::string_view StatePending = "pending";
inline constexpr std::string_view StateActive = "active";

// SessionInfo is one row of the app's session list (a copy).
struct SessionInfo {
  std::string ID;      // the relay's session ID
  int64_t Since = 0;   // announced at, whole seconds since 1970-01-01 UTC
  std::string State;   // StatePending or StateActive
  Permissions Perms;   // permissions in force
};

// Decision is the local user's answer for one session.
struct Decision {
  bool allow = false;
  Permissions perms = Permissions::None();
  bool decided = false;
};

class SessionHub {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // requireConsent and defaultPerms are fixed for the hub's lifetime. clock
  // (tests only) replaces the wall clock used for SessionInfo::Since.
  SessionHub(bool requireConsent, Permissions defaultPerms, Clock clock = nullptr);
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;

  bool RequireConsent() const { return requireConsent_; }
  Permissions DefaultPerms() const { return defaultPerms_; }

  // --- called by the app (HTTP threads) ---

  // Decide stores the local user's decision and wakes a session waiting for
  // it; a denial also marks a kill (and calls the session's watcher), so a
  // later allowing decision cannot revive the session. An ID the hub does
  // not list is ignored (false): nothing is stored for it.
  [[nodiscard]] bool Decide(const std::string& id, bool allow, Permissions perms);
  // Kill marks the session to be ended and calls its watcher; false (and
  // nothing stored) for an ID the hub does not list.
  [[nodiscard]] bool Kill(const std::string& id);
  // List copies all sessions: "pending" first, then the rest; within each
  // group the newer Since first (stable otherwise).
  std::vector<SessionInfo> List() const;
  // SetOnChange registers a callback run on a new thread after add, remove
  // and markActive; the hub never waits for it.
  void SetOnChange(std::function<void()> cb);

  // --- called by the host agent (its relay-reading and session threads) ---

  // add registers a viewer: "pending" with no permissions when consent is
  // required, else "active" with the defaults. Replaces an entry of the same
  // ID.
  void add(const std::string& id);
  // remove forgets the ID in sessions, decisions, kills and watchers.
  void remove(const std::string& id);
  // watch registers what a kill or denial of id calls (on the thread that
  // kills, outside the hub's lock; it must not block). A kill that happened
  // before calls it at once.
  void watch(const std::string& id, std::function<void()> onKill);
  // markActive sets "active" with perms; an unknown ID is ignored.
  void markActive(const std::string& id, Permissions perms);
  bool killed(const std::string& id) const;
  // decisionFor: a kill reads as a decided denial; otherwise the stored
  // decision, or undecided.
  Decision decisionFor(const std::string& id) const;
  // WaitDecision waits until decisionFor is decided, the timeout has passed
  // or ctx ends (both: undecided).
  Decision WaitDecision(const std::string& id, std::chrono::milliseconds timeout,
                        const base::Context& ctx = base::Background()) const;

 private:
  void notify();
  Decision decisionForLocked(const std::string& id) const;

  const bool requireConsent_;
  const Permissions defaultPerms_;
  const Clock clock_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, SessionInfo> sessions_;
  std::map<std::string, Decision> decisions_;
  std::set<std::string> kills_;
  std::map<std::string, std::function<void()>> watchers_;
  std::function<void()> onChange_;
  mutable std::condition_variable decided_;  // a decision or kill was stored
};

// EncodeSessionList renders List() as the JSON array above ("[]" when
// empty).
std::string EncodeSessionList(const std::vector<SessionInfo>& list);

}  // namespace tavmir::agent
