// Privacy mode of one viewer session: "blank" hides the host's screens from
// the people in front of them while screen capture still sees the desktop,
// "block" stops the host's physical mouse and keyboard while the viewer's
// injected input still arrives.
//
// Owned by the session's services; Set and Close may be called from any
// thread (they are serialised). Close turns both switches off and restores
// screen and local input; the controller stays usable afterwards. Failures
// are logged by the implementation and leave the switch off, so a later Set
// retries; nothing is reported to the caller.
#pragma once

namespace tavmir::privacy {

class Controller {
 public:
  virtual ~Controller() = default;
  // Set applies the block switch first, then the blank switch.
  virtual void Set(bool blank, bool blockInput) = 0;
  virtual void Close() = 0;
};

}  // namespace tavmir::privacy
