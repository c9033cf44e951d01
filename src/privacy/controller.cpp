#include <mutex>
#include <utility>

#include "privacy/privacy.h"

namespace tavmir::privacy {
namespace {

class controller final : public Controller {
 public:
  controller(base::Logger& log, std::unique_ptr<Backend> backend) : log_(log), backend_(std::move(backend)) {
    backend_->Attach(log_);
  }
  ~controller() override { Close(); }
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  void Set(bool blank, bool blockInput) override {
    std::lock_guard lock(mu_);
    setBlockLocked(blockInput);
    setBlankLocked(blank);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    setBlockLocked(false);
    setBlankLocked(false);
  }

 private:
  void setBlockLocked(bool on) {
    if (on == blocked_) return;
    if (on) {
      if (!backend_->BlockOn()) {
        log_.Log("privacy: input block unavailable");
        return;
      }
      blocked_ = true;
      log_.Log("privacy: local input blocked=true");
      return;
    }
    backend_->BlockOff();
    blocked_ = false;
    log_.Log("privacy: local input blocked=false");
  }

  void setBlankLocked(bool on) {
    if (on == blanked_) return;
    if (on) {
      if (!backend_->BlankOn()) {
        log_.Log("privacy: black screen unavailable");
        return;
      }
      blanked_ = true;
      log_.Log("privacy: black screen on");
      return;
    }
    backend_->BlankOff();
    blanked_ = false;
    log_.Log("privacy: black screen off");
  }

  base::Logger& log_;
  std::mutex mu_;  // serialises Set and Close; guards the members below and every backend call
  std::unique_ptr<Backend> backend_;
  bool blocked_ = false;
  bool blanked_ = false;
};

}  // namespace

std::unique_ptr<Controller> NewWithBackend(base::Logger& log, std::unique_ptr<Backend> backend) {
  return std::make_unique<controller>(log, std::move(backend));
}

std::unique_ptr<Controller> New(base::Logger& log) { return NewWithBackend(log, NewBackend()); }

}  // namespace tavmir::privacy
