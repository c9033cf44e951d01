// x11Injector: mouse and keyboard injection on X11 through the XTEST
// extension, spoken over XCB.
//
// XCB rather than Xlib: XCB reports protocol errors and a lost server per
// request, so the injector needs none of Xlib's process-wide error handlers
// (which the capturer already installs) and a dead X server is an error
// value, never the end of the host.
//
// Mapping of the operations:
//   MouseMoveAbs  XTEST motion to the root-window pixel (the root spans all
//                 monitors); a root below 2x2 pixels is refused. The root's
//                 size is kept current from its ConfigureNotify events, so a
//                 move costs no round trip.
//   MouseButton   0 left, 1 right, 2 middle -> X buttons 1, 3, 2.
//   Scroll        one click of X button 4 (dy > 0), 5 (dy < 0), then 7
//                 (dx > 0) or 6 (dx < 0) per notch, at most kMaxScrollClicks
//                 per axis and call.
//   Key           virtual-key code -> keysym (keymap_x11.h) -> a keycode of
//                 the current keymap that carries it; a keysym the keymap
//                 lacks goes on a spare keycode, which stays mapped while the
//                 key is down. A repeated press of a held key is dropped when
//                 the server autorepeats that key (one source of repeats),
//                 else sent as release + press.
//   Text          each code point is typed on a key of the current keymap that
//                 produces it in the current group at level 1 or 2 (Shift is
//                 pressed or released around it as that level needs), else on
//                 a spare keycode mapped to its keysym. Caps Lock is switched
//                 off around a text that holds letters, and back on after it.
//
// Spare keycodes are those the keymap leaves empty (and no modifier uses).
// A code point already on a spare key is typed again without a new mapping.
// A spare key keeps its mapping for a while after use: X clients read the
// keyboard mapping only when they get to the mapping-change event, so
// restoring it at once would make them look up the key in the restored map.
// Spare keys idle for kSpareRestoreAfter are put back on the next call, all
// of them on Close; a spare re-used within kSpareReuseGap waits that long
// first.
//
// Keys and buttons pressed through Key and MouseButton are remembered;
// Close releases those still down, so a viewer that leaves with a key held
// leaves none stuck.
//
// Threads: mu_ serialises every call; one connection per injector, opened on
// first use and again after it was lost.
#include "input/injector_x11.h"

#include <signal.h>
#include <time.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "input/keymap_x11.h"
#include "input/text.h"

namespace tavmir::input {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxScrollClicks = 100;
constexpr auto kSpareRestoreAfter = std::chrono::seconds(2);
constexpr auto kSpareReuseGap = std::chrono::milliseconds(50);

// Core protocol values.
constexpr uint8_t kKeyPress = 2, kKeyRelease = 3, kButtonPress = 4, kButtonRelease = 5, kMotionNotify = 6;
constexpr uint8_t kMappingNotify = 34;
constexpr uint16_t kShiftMask = 1 << 0, kLockMask = 1 << 1;
constexpr int kShiftIndex = 0, kLockIndex = 1;

// Keysyms the injector looks for by name.
constexpr uint32_t kCapsLock = 0xffe5, kShiftL = 0xffe1, kShiftR = 0xffe2, kModeSwitch = 0xff7e,
                   kISOLevel3Shift = 0xfe03, kISOLevel5Shift = 0xfe11;

// Keypad keys type digits only under Num Lock: text never uses them.
bool keypadKeysym(uint32_t s) { return s >= 0xff80 && s <= 0xffbd; }

bool cased(uint32_t sym) { return xkb_keysym_to_lower(sym) != xkb_keysym_to_upper(sym); }

// noSigpipe keeps a write to a vanished X server from raising SIGPIPE (which
// would end a process that does not ignore it): the signal is blocked in
// this thread for the guard's life, and one it raised is taken off again.
class noSigpipe {
 public:
  noSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~noSigpipe() {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec zero{};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  noSigpipe(const noSigpipe&) = delete;
  noSigpipe& operator=(const noSigpipe&) = delete;

 private:
  sigset_t old_;
};

template <typename T>
struct freeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, freeDeleter<T>>;

class x11Injector final : public Injector {
 public:
  explicit x11Injector(X11InjectorOptions o) : opts_(std::move(o)), reportedVK_(0x10000, false) {}
  ~x11Injector() override { (void)Close(); }

  bool Supported() override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    return ensureOpenLocked().has_value() && xtest_;
  }

  std::string Reason() override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    if (auto st = ensureOpenLocked(); !st) return "cannot open the X display for input injection";
    if (!xtest_) return "the X server lacks the XTEST extension";
    return "";
  }

  Status MouseMoveAbs(int x, int y) override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    if (auto st = readyLocked(); !st) return st;
    // The screen's size as of the last ConfigureNotify of the root.
    if (auto st = drainEventsLocked(); !st) return st;
    if (rootW_ < 2 || rootH_ < 2) return MakeError("input: invalid virtual screen metrics");
    // Request coordinates are 16-bit; the server clamps to the screen.
    auto clamp16 = [](int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); };
    xcb_test_fake_input(c_, kMotionNotify, 0, XCB_CURRENT_TIME, root_, clamp16(x), clamp16(y), XCB_NONE);
    return flushLocked();
  }

  Status MouseButton(int button, bool down) override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    uint8_t xb = 0;
    switch (button) {
      case ButtonLeft: xb = 1; break;
      case ButtonRight: xb = 3; break;
      case ButtonMiddle: xb = 2; break;
      default: return MakeError(base::Sprintf("input: unknown mouse button %d", button));
    }
    if (auto st = readyLocked(); !st) return st;
    fake(down ? kButtonPress : kButtonRelease, xb);
    if (down) {
      buttons_.insert(xb);
    } else {
      buttons_.erase(xb);
    }
    return flushLocked();
  }

  Status Scroll(int64_t dx, int64_t dy) override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    if (dx == 0 && dy == 0) return OK();
    if (auto st = readyLocked(); !st) return st;
    auto clicks = [&](int64_t n, uint8_t positive, uint8_t negative) {
      const uint8_t b = n > 0 ? positive : negative;
      const int64_t count = n > 0 ? std::min(n, kMaxScrollClicks) : (n < -kMaxScrollClicks ? kMaxScrollClicks : -n);
      for (int64_t i = 0; i < count; ++i) {
        fake(kButtonPress, b);
        fake(kButtonRelease, b);
      }
    };
    if (dy != 0) clicks(dy, 4, 5);
    if (dx != 0) clicks(dx, 7, 6);
    return flushLocked();
  }

  Status Key(int64_t vk, bool down) override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    const uint32_t sym = KeysymForVK(vk);
    if (sym == 0) {
      const auto code = static_cast<size_t>(static_cast<uint64_t>(vk) & 0xFFFF);
      if (reportedVK_[code]) return OK();
      reportedVK_[code] = true;
      return MakeError(base::Sprintf("input: no key for virtual-key code %d", static_cast<int>(code)));
    }
    if (auto st = readyLocked(); !st) return st;
    if (auto st = syncMapLocked(); !st) return st;
    if (down) {
      uint8_t kc = keycodeFor(sym);
      if (kc == 0) {
        auto spare = acquireSpareLocked(sym);
        if (!spare) return tl::unexpected(spare.error());
        (*spare)->held = true;
        kc = (*spare)->kc;
      }
      // A press of a key already down is the viewer's key repeat. When the X
      // server repeats that key itself, a second source would double the
      // rate: the server's repeat is left to do it. Otherwise the server
      // would drop a second press, so the repeat goes as release + press,
      // the way core clients see a repeat.
      if (keys_.count(kc) != 0) {
        if (serverRepeatsLocked(kc)) return OK();
        fake(kKeyRelease, kc);
      }
      fake(kKeyPress, kc);
      keys_.insert(kc);
    } else {
      uint8_t kc = 0;
      for (Spare& s : spares_) {
        if (s.held && s.sym == sym) {
          s.held = false;
          s.usedAt = Clock::now();
          kc = s.kc;
        }
      }
      if (kc == 0) kc = keycodeFor(sym);
      if (kc == 0) return OK();  // never pressed: nothing to release
      fake(kKeyRelease, kc);
      keys_.erase(kc);
    }
    return flushLocked();
  }

  Status Text(const std::string& utf8, const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    const std::vector<char32_t> cps = TypedCodePoints(utf8);
    if (cps.empty()) return OK();
    if (auto st = readyLocked(); !st) return st;
    if (auto st = syncMapLocked(); !st) return st;
    auto q = xcb_query_pointer(c_, root_);
    Reply<xcb_query_pointer_reply_t> ptr(xcb_query_pointer_reply(c_, q, nullptr));
    if (!ptr) return lostOr("input: cannot read the keyboard state");
    const uint16_t mask = ptr->mask;
    bool shift = (mask & kShiftMask) != 0;
    // The core state carries the keyboard group in bits 13 and 14. The core
    // keymap lists group 1 at positions 0-1 and group 2 at 2-3; other groups
    // and a held level-3 or level-5 shift go to the spare keys only.
    const int group = (mask >> 13) & 3;
    const bool keymapUsable = group <= 1 && (mask & levelShiftMask_) == 0;
    if (keymapUsable && group != indexGroup_) buildIndexLocked(group);

    // Caps Lock would change the case of letters: switch it off for the text.
    bool capsToggled = false;
    if ((mask & kLockMask) != 0 && capsKc_ != 0 &&
        std::any_of(cps.begin(), cps.end(), [](char32_t c) { return cased(KeysymForCodePoint(c)); })) {
      tap(capsKc_);
      capsToggled = true;
    }
    Status result = OK();
    for (char32_t c : cps) {
      // A kill, a departure or a stop request ends the typing here: one
      // character is at most one spare key's 50 ms wait.
      if (ctx.Done()) {
        result = MakeError(std::string(ErrTypingStopped));
        break;
      }
      if (keymapUsable && typeFromKeymapLocked(c, shift)) continue;
      auto spare = acquireSpareLocked(KeysymForCodePoint(c));
      if (!spare) {
        result = tl::unexpected(spare.error());
        break;
      }
      tap((*spare)->kc);
      (*spare)->usedAt = Clock::now();
    }
    if (c_ == nullptr) return result;  // the connection was lost on the way
    if (capsToggled) tap(capsKc_);
    if (auto st = flushLocked(); !st) return st;
    return result;
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    noSigpipe guard;
    if (c_ == nullptr) return OK();
    if (xcb_connection_has_error(c_) == 0) {
      for (uint8_t kc : keys_) fake(kKeyRelease, kc);
      for (uint8_t b : buttons_) fake(kButtonRelease, b);
      keys_.clear();
      buttons_.clear();
      // A failed mapping drops the connection (and the spares with it).
      for (size_t i = 0; c_ != nullptr && i < spares_.size(); ++i) {
        if (spares_[i].sym != 0) (void)mapSpareLocked(spares_[i], 0);
      }
      // A round trip, not just a flush: the server drops the requests of a
      // client that disconnects before it has read them, and the releases
      // must happen.
      if (c_ != nullptr) std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    if (c_ != nullptr) dropLocked();
    return OK();
  }

 private:
  // Spare is a keycode the keymap left empty, lent to keysyms it lacks.
  struct Spare {
    uint8_t kc = 0;
    uint32_t sym = 0;  // mapped keysym, 0 when empty
    bool held = false;  // pressed through Key and not yet released
    Clock::time_point usedAt{};
  };

  // A key of the current group that types a code point.
  struct KeyLevel {
    uint8_t kc = 0;
    int level = 0;  // 0 plain, 1 with Shift
  };

  [[nodiscard]] Status ensureOpenLocked() {
    if (c_ != nullptr && xcb_connection_has_error(c_) != 0) dropLocked();
    if (c_ != nullptr) return OK();
    int screen = 0;
    xcb_connection_t* c = xcb_connect(opts_.display.empty() ? nullptr : opts_.display.c_str(), &screen);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return MakeError("input: cannot open display");
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      return MakeError("input: cannot open display");
    }
    c_ = c;
    root_ = it.data->root;
    // The root's size follows RandR resizes through its ConfigureNotify, so
    // a move needs no round trip to learn it.
    rootW_ = it.data->width_in_pixels;
    rootH_ = it.data->height_in_pixels;
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &events);
    minKc_ = setup->min_keycode;
    maxKc_ = setup->max_keycode;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_test_id);
    xtest_ = ext != nullptr && ext->present != 0;
    mapStale_ = true;
    return OK();
  }

  // readyLocked: connected, with XTEST.
  [[nodiscard]] Status readyLocked() {
    if (auto st = ensureOpenLocked(); !st) return st;
    if (!xtest_) return MakeError("input: the X server lacks the XTEST extension");
    return OK();
  }

  void dropLocked() {
    xcb_disconnect(c_);
    c_ = nullptr;
    xtest_ = false;
    keys_.clear();
    buttons_.clear();
    spares_.clear();
    ownChanges_.fill(0);
    syms_.clear();
    index_.clear();
    indexGroup_ = -1;
    mapStale_ = true;
  }

  // lostOr: a failed reply means a lost connection or the given failure.
  tl::unexpected<Error> lostOr(const char* failure) {
    if (xcb_connection_has_error(c_) != 0) {
      dropLocked();
      return MakeError("input: display connection lost");
    }
    return MakeError(failure);
  }

  [[nodiscard]] Status flushLocked() {
    if (xcb_flush(c_) <= 0 || xcb_connection_has_error(c_) != 0) {
      dropLocked();
      return MakeError("input: display connection lost");
    }
    return OK();
  }

  void fake(uint8_t type, uint8_t detail) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, XCB_NONE);
  }
  void tap(uint8_t kc) {
    fake(kKeyPress, kc);
    fake(kKeyRelease, kc);
  }

  uint32_t symAt(uint8_t kc, int pos) const {
    if (kc < minKc_ || kc > maxKc_ || pos >= per_) return 0;
    return syms_[static_cast<size_t>(kc - minKc_) * static_cast<size_t>(per_) + static_cast<size_t>(pos)];
  }
  bool isSpare(uint8_t kc) const {
    return std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.kc == kc; });
  }
  bool isModifier(uint8_t kc) const {
    for (const auto& m : mods_)
      if (std::find(m.begin(), m.end(), kc) != m.end()) return true;
    return false;
  }

  // keycodeFor: the first keycode of the keymap (spares aside) carrying sym,
  // preferring low positions (plain level of group 1 first).
  uint8_t keycodeFor(uint32_t sym) const {
    for (int pos = 0; pos < per_; ++pos) {
      for (int kc = minKc_; kc <= maxKc_; ++kc) {
        const auto k = static_cast<uint8_t>(kc);
        if (symAt(k, pos) == sym && !isSpare(k)) return k;
      }
    }
    return 0;
  }

  // drainEventsLocked reads the events that arrived: keymap changes (other
  // than our own spare mappings) mark the keymap stale, a root
  // ConfigureNotify gives the screen's new size.
  [[nodiscard]] Status drainEventsLocked() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      const uint8_t type = ev->response_type & 0x7f;
      if (type == kMappingNotify) {
        const auto* mn = reinterpret_cast<const xcb_mapping_notify_event_t*>(ev);
        const bool ours =
            mn->request == XCB_MAPPING_KEYBOARD && mn->count == 1 && ownChanges_[mn->first_keycode] > 0;
        if (ours) --ownChanges_[mn->first_keycode];
        if (mn->request != XCB_MAPPING_POINTER && !ours) mapStale_ = true;
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* cn = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
        if (cn->window == root_) {
          rootW_ = cn->width;
          rootH_ = cn->height;
        }
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(c_) != 0) {
      dropLocked();
      return MakeError("input: display connection lost");
    }
    return OK();
  }

  // syncMapLocked reads the pending events and, when the keymap or the
  // modifier map changed, fetches both again. Spare keys idle long enough
  // are put back.
  [[nodiscard]] Status syncMapLocked() {
    if (auto st = drainEventsLocked(); !st) return st;
    if (mapStale_) {
      if (auto st = fetchMapLocked(); !st) return st;
    }
    const auto now = Clock::now();
    for (Spare& s : spares_) {
      if (s.sym != 0 && !s.held && now - s.usedAt >= kSpareRestoreAfter) {
        if (auto st = mapSpareLocked(s, 0); !st) return st;
      }
    }
    return OK();
  }

  [[nodiscard]] Status fetchMapLocked() {
    auto kcookie = xcb_get_keyboard_mapping(c_, minKc_, static_cast<uint8_t>(maxKc_ - minKc_ + 1));
    auto mcookie = xcb_get_modifier_mapping(c_);
    Reply<xcb_get_keyboard_mapping_reply_t> km(xcb_get_keyboard_mapping_reply(c_, kcookie, nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> mm(xcb_get_modifier_mapping_reply(c_, mcookie, nullptr));
    if (!km || !mm) return lostOr("input: cannot read the keyboard mapping");
    per_ = km->keysyms_per_keycode;
    const xcb_keysym_t* ks = xcb_get_keyboard_mapping_keysyms(km.get());
    const int n = xcb_get_keyboard_mapping_keysyms_length(km.get());
    syms_.assign(ks, ks + n);
    syms_.resize(static_cast<size_t>(maxKc_ - minKc_ + 1) * static_cast<size_t>(per_), 0);
    const xcb_keycode_t* mk = xcb_get_modifier_mapping_keycodes(mm.get());
    const int perMod = mm->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
      mods_[static_cast<size_t>(m)].clear();
      for (int i = 0; i < perMod; ++i) {
        const uint8_t kc = mk[m * perMod + i];
        if (kc != 0) mods_[static_cast<size_t>(m)].push_back(kc);
      }
    }

    // Modifier keys the typing needs: a Shift key, the Caps Lock key, and the
    // modifiers that select level 3 or 5 (the keymap is not used under them).
    shiftKc_ = capsKc_ = 0;
    levelShiftMask_ = 0;
    for (uint8_t kc : mods_[kShiftIndex]) {
      const uint32_t s = symAt(kc, 0);
      if (shiftKc_ == 0 && (s == kShiftL || s == kShiftR)) shiftKc_ = kc;
    }
    for (uint8_t kc : mods_[kLockIndex]) {
      if (capsKc_ == 0 && symAt(kc, 0) == kCapsLock) capsKc_ = kc;
    }
    for (int m = 3; m < 8; ++m) {
      for (uint8_t kc : mods_[static_cast<size_t>(m)]) {
        for (int pos = 0; pos < per_; ++pos) {
          const uint32_t s = symAt(kc, pos);
          if (s == kModeSwitch || s == kISOLevel3Shift || s == kISOLevel5Shift) {
            levelShiftMask_ |= static_cast<uint16_t>(1u << m);
          }
        }
      }
    }

    // Keep the spares whose mapping is still ours; add every empty keycode.
    std::vector<Spare> kept;
    for (const Spare& s : spares_) {
      bool still = true;
      for (int pos = 0; pos < per_; ++pos) {
        const uint32_t v = symAt(s.kc, pos);
        if (v != 0 && v != s.sym) still = false;
      }
      if (s.sym != 0 && symAt(s.kc, 0) != s.sym) still = false;
      if (still && !isModifier(s.kc)) kept.push_back(s);
    }
    spares_ = std::move(kept);
    for (int kc = maxKc_; kc >= minKc_; --kc) {
      const auto k = static_cast<uint8_t>(kc);
      bool empty = true;
      for (int pos = 0; pos < per_ && empty; ++pos) empty = symAt(k, pos) == 0;
      if (empty && !isModifier(k) && !isSpare(k)) spares_.push_back(Spare{k});
    }
    index_.clear();
    indexGroup_ = -1;
    mapStale_ = false;
    return OK();
  }

  // buildIndexLocked maps each code point the keymap types in group g (levels
  // 1 and 2, keypad and dead keys aside) to its key, preferring level 1 and
  // low keycodes.
  void buildIndexLocked(int g) {
    index_.clear();
    indexGroup_ = g;
    for (int level = 0; level < 2; ++level) {
      const int pos = g * 2 + level;
      for (int kc = minKc_; kc <= maxKc_; ++kc) {
        const auto k = static_cast<uint8_t>(kc);
        if (isSpare(k) || isModifier(k)) continue;
        uint32_t s = symAt(k, pos);
        // A group-2 position left empty falls back to the group-1 symbol.
        if (s == 0 && g == 1) s = symAt(k, level);
        if (s == 0 || keypadKeysym(s)) continue;
        char32_t cp = 0;
        if (s == 0xff09) {
          cp = '\t';
        } else if (s == 0xff0d) {
          cp = '\n';
        } else if (s < 0xfe00 || (s >= 0x1000000 && s <= 0x110ffff)) {
          cp = xkb_keysym_to_utf32(s);  // Latin-1, the legacy sets, Unicode keysyms
        }
        if (cp == 0 || cp == '\r') continue;
        index_.try_emplace(cp, KeyLevel{k, level});
      }
    }
  }

  // typeFromKeymapLocked types c on a key of the keymap when one produces it
  // at a level that the current Shift state gives or that Shift can be
  // pressed or released for. False: use a spare key.
  bool typeFromKeymapLocked(char32_t c, bool shift) {
    auto it = index_.find(c);
    if (it == index_.end()) return false;
    const KeyLevel kl = it->second;
    if ((kl.level == 1) == shift) {
      tap(kl.kc);
      return true;
    }
    if (kl.level == 1) {  // needs Shift, which is up
      if (shiftKc_ == 0) return false;
      fake(kKeyPress, shiftKc_);
      tap(kl.kc);
      fake(kKeyRelease, shiftKc_);
      return true;
    }
    // Needs no Shift, but Shift is down: lift it only when every Shift key
    // down is one this injector pressed.
    std::vector<uint8_t> ours;
    for (uint8_t kc : mods_[kShiftIndex])
      if (keys_.count(kc) != 0) ours.push_back(kc);
    if (ours.empty() || !onlyTheseDown(mods_[kShiftIndex], ours)) return false;
    for (uint8_t kc : ours) fake(kKeyRelease, kc);
    tap(kl.kc);
    for (uint8_t kc : ours) fake(kKeyPress, kc);
    return true;
  }

  // serverRepeatsLocked: the X server autorepeats key kc while it is held.
  bool serverRepeatsLocked(uint8_t kc) {
    Reply<xcb_get_keyboard_control_reply_t> kb(
        xcb_get_keyboard_control_reply(c_, xcb_get_keyboard_control(c_), nullptr));
    if (!kb) return false;
    return kb->global_auto_repeat != 0 && ((kb->auto_repeats[kc / 8] >> (kc % 8)) & 1) != 0;
  }

  // onlyTheseDown: of the keys in group, only those in ours are down.
  bool onlyTheseDown(const std::vector<uint8_t>& group, const std::vector<uint8_t>& ours) {
    Reply<xcb_query_keymap_reply_t> km(xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr));
    if (!km) return false;
    for (uint8_t kc : group) {
      const bool down = (km->keys[kc / 8] >> (kc % 8)) & 1;
      if (down && std::find(ours.begin(), ours.end(), kc) == ours.end()) return false;
    }
    return true;
  }

  // acquireSpareLocked returns a spare key mapped to sym: one that has it
  // already, else an empty one, else the one idle longest (not held).
  [[nodiscard]] Result<Spare*> acquireSpareLocked(uint32_t sym) {
    Spare* pick = nullptr;
    for (Spare& s : spares_) {
      if (s.sym == sym) return &s;
    }
    for (Spare& s : spares_) {
      if (s.held) continue;
      if (pick == nullptr || (pick->sym != 0 && (s.sym == 0 || s.usedAt < pick->usedAt))) pick = &s;
    }
    if (pick == nullptr) return MakeError(base::Sprintf("input: no free keycode for keysym 0x%x", sym));
    if (pick->sym != 0 && Clock::now() - pick->usedAt < kSpareReuseGap) {
      // Let clients read the key's current mapping before it changes.
      xcb_flush(c_);
      std::this_thread::sleep_for(kSpareReuseGap);
    }
    if (auto st = mapSpareLocked(*pick, sym); !st) return tl::unexpected(st.error());
    return pick;
  }

  // mapSpareLocked gives spare s the keysym sym on both levels (0: empty).
  [[nodiscard]] Status mapSpareLocked(Spare& s, uint32_t sym) {
    const xcb_keysym_t pair[2] = {sym, sym};
    auto cookie = xcb_change_keyboard_mapping_checked(c_, 1, s.kc, 2, pair);
    Reply<xcb_generic_error_t> err(xcb_request_check(c_, cookie));
    if (err) return MakeError("input: cannot change the keyboard mapping");
    if (xcb_connection_has_error(c_) != 0) {
      dropLocked();
      return MakeError("input: display connection lost");
    }
    ++ownChanges_[s.kc];
    s.sym = sym;
    s.usedAt = Clock::now();
    for (int pos = 0; pos < per_; ++pos) {
      syms_[static_cast<size_t>(s.kc - minKc_) * static_cast<size_t>(per_) + static_cast<size_t>(pos)] =
          pos < 2 ? sym : 0;
    }
    return OK();
  }

  X11InjectorOptions opts_;
  std::mutex mu_;  // guards everything below and every use of c_
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  int rootW_ = 0, rootH_ = 0;  // the root window's size
  bool xtest_ = false;
  uint8_t minKc_ = 8, maxKc_ = 255;

  // The core keymap: per_ keysyms for each keycode minKc_..maxKc_.
  bool mapStale_ = true;
  int per_ = 0;
  std::vector<uint32_t> syms_;
  std::array<std::vector<uint8_t>, 8> mods_;
  uint8_t shiftKc_ = 0, capsKc_ = 0;
  uint16_t levelShiftMask_ = 0;
  std::unordered_map<char32_t, KeyLevel> index_;  // for indexGroup_
  int indexGroup_ = -1;
  std::vector<Spare> spares_;
  // Mapping changes of our own whose MappingNotify has not come back yet.
  std::array<uint16_t, 256> ownChanges_{};

  std::set<uint8_t> keys_;     // keycodes pressed through Key, not released
  std::set<uint8_t> buttons_;  // X buttons pressed, not released
  std::vector<bool> reportedVK_;  // virtual-key codes reported as unknown
};

}  // namespace

std::unique_ptr<Injector> NewX11Injector(X11InjectorOptions options) {
  return std::make_unique<x11Injector>(std::move(options));
}

std::unique_ptr<Injector> NewInjector() { return NewX11Injector({}); }

}  // namespace tavmir::input
