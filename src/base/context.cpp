/*
 * Implements the cancellation tree on shared states, each with its own mutex. Cancelling a state
 * marks it, wakes its waiters and runs its callbacks; a child is linked to its parent by just such
 * a callback. Deadlines go to one background thread, which cancels states as they fall due.
 * Callbacks run with no state mutex held, and much of the order of steps here serves that rule.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tavmir::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  bool cancelled = false;
  // A view, not a copy: the text must outlive the state, as the constants kCanceled and
  // kDeadlineExceeded do.
  std::string_view reason;
  std::optional<Context::Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool running = false;  // callbacks are being run by runner
  std::thread::id runner;
  CancelRegistration parentReg;  // our callback on the parent

  // The first caller wins; later calls return without changing the reason or running anything.
  void cancel(std::string_view why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      reason = why;
      // The callbacks are taken out under the lock and run after it is released. The one from
      // WithCancel locks this same mutex to read the reason, so running it with the lock held
      // would deadlock.
      cbs.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
  }

  void remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // The id is gone from the map, so its callback may be running right now. Waiting lets the
    // owner free what the callback uses once this returns. The wait covers the whole batch, and is
    // skipped on the running thread, which would otherwise wait for itself.
    if (running && runner != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return !running; });
    }
  }
};

namespace {
// One thread serves every deadline of the process.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed: detached worker
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> st) {
    // The queue holds weak pointers, so a pending deadline does not keep a context alive.
    std::lock_guard lock(mu_);
    q_.push(Item{when, std::move(st)});
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> st;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  TimerThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = q_.top().when;
      if (Context::Clock::now() < when) {
        // Returns at the deadline or when Add signals. Either way the loop looks at the top again,
        // as the new entry may be due sooner.
        cv_.wait_until(lock, when);
        continue;
      }
      auto st = q_.top().st.lock();
      q_.pop();
      if (st) {
        // A callback may create a context with a deadline and so call Add, which needs this mutex.
        // Callbacks run on this thread, so a slow one delays later deadlines.
        lock.unlock();
        st->cancel(kDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
};
}  // namespace
}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Drops the callback held so far, waiting for it if necessary, before taking over the other
    // one.
    Release();
    st_ = std::move(o.st_);
    id_ = o.id_;
  }
  return *this;
}

void CancelRegistration::Release() {
  if (st_) {
    st_->remove(id_);
    st_.reset();
  }
}

Context::Context() = default;

Context Background() { return Context(); }

bool Context::Done() const {
  if (!st_) return false;
  std::lock_guard lock(st_->mu);
  return st_->cancelled;
}

std::optional<Error> Context::Err() const {
  if (!st_) return std::nullopt;
  std::lock_guard lock(st_->mu);
  if (!st_->cancelled) return std::nullopt;
  return Error(std::string(st_->reason));
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!st_) return std::nullopt;
  std::lock_guard lock(st_->mu);
  return st_->deadline;
}

void Context::Wait() const {
  if (!st_) {
    // Background is never cancelled.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->cancelled; });
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!st_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_until(lock, t, [&] { return st_->cancelled; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!st_) return {};
  {
    // The check and the insertion share one lock, so a cancel on another thread either finds the
    // callback in the map or is seen here, and fn then runs below after unlocking.
    std::unique_lock lock(st_->mu);
    if (!st_->cancelled) {
      uint64_t id = st_->nextId++;
      st_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(st_, id);
    }
  }
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<detail::ContextState>();
  if (parent.st_) {
    st->deadline = parent.Deadline();
    // Weak pointers avoid two leaks: the parent would otherwise keep its children alive, and its
    // own callback would keep the parent alive.
    std::weak_ptr<detail::ContextState> weak = st;
    std::weak_ptr<detail::ContextState> weakParent = parent.st_;
    auto reg = parent.OnCancel([weak, weakParent] {
      auto s = weak.lock();
      auto p = weakParent.lock();
      if (!s) return;
      std::string_view why = kCanceled;
      if (p) {
        std::lock_guard lock(p->mu);
        why = p->reason;
      }
      s->cancel(why);
    });
    std::lock_guard lock(st->mu);
    st->parentReg = std::move(reg);
  }
  CancelFunc cancel = [st] {
    st->cancel(kCanceled);
    // Unhook from the parent so long-lived parents do not collect dead children.
    CancelRegistration reg;
    {
      std::lock_guard lock(st->mu);
      reg = std::move(st->parentReg);
    }
  };
  return {Context(st), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.st_->mu);
    // The stored deadline can only move earlier than the one inherited from the parent.
    if (!ctx.st_->deadline || deadline < *ctx.st_->deadline) ctx.st_->deadline = deadline;
  }
  if (Context::Clock::now() >= deadline) {
    ctx.st_->cancel(kDeadlineExceeded);
  } else {
    detail::TimerThread::Get().Add(deadline, ctx.st_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace tavmir::base
