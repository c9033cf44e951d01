// Session hub: the meeting point between the host agent, which learns about
// viewers from the relay, and the local user, who sees them in the app and may
// accept, deny or end them.
//
// One SessionHub exists per process; start-up creates it and hands a
// shared_ptr to both the host agent (Options::Sessions) and the app server.
// Every method may be called from any thread: one mutex guards all state and
// is held only for short copies, never while sleeping. Decisions and kills do
// not reach a viewer by themselves; the agent session consults the hub on each
// incoming frame (kill test) and on the first frame after authentication
// (decision wait).
//
// JSON of a SessionInfo (what "/sessions" answers, as an array):
//
//   {"id":"<relay session id>","since":<unix seconds>,"state":"pending"|"active",
//    "perms":{"Control":b,"Clipboard":b,"Files":b,"Audio":b}}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

  // Decide stores the local user's decision; a denial also marks a kill, so
  // a later allowing decision cannot revive the session. No notification.
  void Decide(const std::string& id, bool allow, Permissions perms);
  // Kill marks the session to be ended at its next frame. No notification.
  void Kill(const std::string& id);
  // List copies all sessions: "pending" first, then the rest; within each
  // group the newer Since first (stable otherwise).
  std::vector<SessionInfo> List() const;
  // SetOnChange registers a callback run on a new thread after add, remove
  // and markActive; the hub never waits for it.
  void SetOnChange(std::function<void()> cb);

  // --- called by the host agent (relay-reading thread) ---

  // add registers a viewer: "pending" with no permissions when consent is
  // required, else "active" with the defaults. Replaces an entry of the same
  // ID.
  void add(const std::string& id);
  // remove forgets the ID in sessions, decisions and kills.
  void remove(const std::string& id);
  // markActive sets "active" with perms; an unknown ID is ignored.
  void markActive(const std::string& id, Permissions perms);
  bool killed(const std::string& id) const;
  // decisionFor: a kill reads as a decided denial; otherwise the stored
  // decision, or undecided.
  Decision decisionFor(const std::string& id) const;
  // WaitDecision polls decisionFor every 200 ms until it is decided or the
  // timeout has passed (then undecided).
  Decision WaitDecision(const std::string& id, std::chrono::milliseconds timeout) const;

  static constexpr std::chrono::milliseconds PollInterval{200};

 private:
  void notify();

  const bool requireConsent_;
  const Permissions defaultPerms_;
  const Clock clock_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, SessionInfo> sessions_;
  std::map<std::string, Decision> decisions_;
  std::set<std::string> kills_;
  std::function<void()> onChange_;
};

// EncodeSessionList renders List() as the JSON array above ("[]" when
// empty).
std::string EncodeSessionList(const std::vector<SessionInfo>& list);

}  // namespace tavmir::agent
