// The X11 privacy backend.
//
// Blank: every CRTC of every screen gets an all-zero RandR gamma ramp. The
// monitors show black while the framebuffer, and with it screen capture,
// keeps the desktop; no window is involved, so the viewer's injected pointer
// events act on the desktop as before.
//
// Block: every physical slave pointer and keyboard (every attached slave
// that is not an XTest device) is switched off through its XInput2 "Device
// Enabled" property. The server then delivers nothing from the local
// devices, while the XTest devices that input injection uses keep working.
// Only devices that were enabled are switched off, and only those are
// switched on again.
//
// Both are server state that outlives the request, so one x11Screen per
// display is shared by every controller of the process that has a switch
// on. It counts the controllers with blank and with block on, saves the
// original ramps when the first turns blank on and restores them when the
// last turns it off; the same for the devices. (Each session saving its own
// copy would let a second session save the first one's black ramps as
// "original" and put them back at the end.) An x11Screen lives while a
// controller holds it, i.e. while any switch of the process is on.
//
// While it lives, a watcher thread with a connection of its own keeps the
// state in force: a device plugged in or switched on again by someone is
// switched off, a CRTC that appears or changes is blanked (its own ramp saved
// first), and once a second the ramps are checked, so a tool that reset the
// gamma is undone.
//
// A ramp that was all zero when saved can only be the leftover of a blanker
// that never restored (a process killed while blank was on): it is restored
// as an identity ramp instead, so the screen comes back.
//
// XCB, not Xlib: its errors come back per request, so neither a process-wide
// Xlib error handler is needed (nor another module's disturbed), and a lost
// server is a connection error value, never the end of the process. Once a
// connection is broken its saved state is dropped: a server that went away
// took the ramps and device states with it.
#include "privacy/privacy_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavmir::privacy {
namespace {

struct freeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// Reply owns an XCB reply (or error), which XCB allocates with malloc.
template <typename T>
using Reply = std::unique_ptr<T, freeDeleter>;

// The watcher re-checks the ramps and devices this often even without events.
constexpr int kWatchTickMs = 1000;

struct Ramp {
  std::vector<uint16_t> red, green, blue;
};

bool allZero(const Ramp& r) {
  auto zero = [](const std::vector<uint16_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint16_t x) { return x == 0; });
  };
  return zero(r.red) && zero(r.green) && zero(r.blue);
}

Ramp identityRamp(size_t size) {
  Ramp r;
  r.red.resize(size);
  for (size_t i = 0; i < size; ++i) {
    r.red[i] = size > 1 ? static_cast<uint16_t>(i * 65535 / (size - 1)) : 65535;
  }
  r.green = r.red;
  r.blue = r.red;
  return r;
}

std::vector<xcb_window_t> rootsOf(xcb_connection_t* c) {
  std::vector<xcb_window_t> roots;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
    roots.push_back(it.data->root);
  }
  return roots;
}

xcb_atom_t existingAtom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// queryXI2 announces XInput 2.2 on c (the server answers XI2 requests only
// after it); false when the server lacks XInput 2.
bool queryXI2(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (ext == nullptr || ext->present == 0) return false;
  Reply<xcb_input_xi_query_version_reply_t> v(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  return v && v->major_version >= 2;
}

class x11Screen {
 public:
  explicit x11Screen(std::string display) : display_(std::move(display)) {}
  ~x11Screen() {
    if (watcher_.joinable()) {
      stop_.store(true);
      uint64_t one = 1;
      (void)::write(wakeFd_, &one, sizeof one);
      watcher_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  x11Screen(const x11Screen&) = delete;
  x11Screen& operator=(const x11Screen&) = delete;

  // Open connects and learns what the server offers; then the watcher starts.
  [[nodiscard]] Status Open() {
    c_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) return MakeError("privacy: cannot open display");
    roots_ = rootsOf(c_);
    const xcb_query_extension_reply_t* rr = xcb_get_extension_data(c_, &xcb_randr_id);
    if (rr != nullptr && rr->present != 0) {
      Reply<xcb_randr_query_version_reply_t> v(
          xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 3), nullptr));
      randr_ = v && (v->major_version > 1 || v->minor_version >= 2);
      randrCurrent_ = v && (v->major_version > 1 || v->minor_version >= 3);
    }
    xi_ = queryXI2(c_);
    if (xi_) {
      enabledAtom_ = existingAtom(c_, "Device Enabled");
      xtestAtom_ = existingAtom(c_, "XTEST Device");
    }
    if (xcb_connection_has_error(c_) != 0) return MakeError("privacy: display connection lost");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ >= 0) watcher_ = std::thread([this] { watch(); });
    return OK();
  }

  bool Broken() {
    std::lock_guard lock(mu_);
    return brokenLocked();
  }

  [[nodiscard]] Status Blank() {
    std::lock_guard lock(mu_);
    if (brokenLocked()) return MakeError("privacy: display connection lost");
    if (!randr_) return MakeError("privacy: RandR 1.2 missing");
    if (blankUsers_ == 0) {
      if (auto st = blankLocked(true); !st) {
        restoreGammaLocked();
        return st;
      }
    }
    ++blankUsers_;
    return OK();
  }

  void Unblank() {
    std::lock_guard lock(mu_);
    if (blankUsers_ == 0 || --blankUsers_ > 0) return;
    restoreGammaLocked();
  }

  [[nodiscard]] Status Block() {
    std::lock_guard lock(mu_);
    if (brokenLocked()) return MakeError("privacy: display connection lost");
    if (!xi_) return MakeError("privacy: XInput 2 missing");
    if (enabledAtom_ == XCB_ATOM_NONE) return MakeError("privacy: no Device Enabled property");
    if (blockUsers_ == 0) {
      if (auto st = disableLocked(true); !st) {
        enableLocked();
        return st;
      }
    }
    ++blockUsers_;
    return OK();
  }

  void Unblock() {
    std::lock_guard lock(mu_);
    if (blockUsers_ == 0 || --blockUsers_ > 0) return;
    enableLocked();
  }

 private:
  // brokenLocked reports a lost connection and forgets what cannot be
  // restored through it any more.
  bool brokenLocked() {
    if (xcb_connection_has_error(c_) == 0) return false;
    saved_.clear();
    disabled_.clear();
    return true;
  }

  // --- gamma ---------------------------------------------------------------

  Result<std::vector<xcb_randr_crtc_t>> crtcsLocked() {
    std::vector<xcb_randr_crtc_t> crtcs;
    for (xcb_window_t root : roots_) {
      if (randrCurrent_) {
        Reply<xcb_randr_get_screen_resources_current_reply_t> r(xcb_randr_get_screen_resources_current_reply(
            c_, xcb_randr_get_screen_resources_current(c_, root), nullptr));
        if (!r) return MakeError("privacy: cannot list the CRTCs");
        const xcb_randr_crtc_t* p = xcb_randr_get_screen_resources_current_crtcs(r.get());
        crtcs.insert(crtcs.end(), p, p + xcb_randr_get_screen_resources_current_crtcs_length(r.get()));
      } else {
        Reply<xcb_randr_get_screen_resources_reply_t> r(
            xcb_randr_get_screen_resources_reply(c_, xcb_randr_get_screen_resources(c_, root), nullptr));
        if (!r) return MakeError("privacy: cannot list the CRTCs");
        const xcb_randr_crtc_t* p = xcb_randr_get_screen_resources_crtcs(r.get());
        crtcs.insert(crtcs.end(), p, p + xcb_randr_get_screen_resources_crtcs_length(r.get()));
      }
    }
    return crtcs;
  }

  bool activeLocked(xcb_randr_crtc_t crtc) {
    Reply<xcb_randr_get_crtc_info_reply_t> r(
        xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, crtc, XCB_CURRENT_TIME), nullptr));
    return r && r->mode != XCB_NONE;
  }

  int gammaSizeLocked(xcb_randr_crtc_t crtc) {
    Reply<xcb_randr_get_crtc_gamma_size_reply_t> r(
        xcb_randr_get_crtc_gamma_size_reply(c_, xcb_randr_get_crtc_gamma_size(c_, crtc), nullptr));
    return r ? r->size : 0;
  }

  std::optional<Ramp> gammaLocked(xcb_randr_crtc_t crtc) {
    Reply<xcb_randr_get_crtc_gamma_reply_t> r(
        xcb_randr_get_crtc_gamma_reply(c_, xcb_randr_get_crtc_gamma(c_, crtc), nullptr));
    if (!r) return std::nullopt;
    auto copy = [](const uint16_t* p, int n) { return std::vector<uint16_t>(p, p + std::max(n, 0)); };
    return Ramp{copy(xcb_randr_get_crtc_gamma_red(r.get()), xcb_randr_get_crtc_gamma_red_length(r.get())),
                copy(xcb_randr_get_crtc_gamma_green(r.get()), xcb_randr_get_crtc_gamma_green_length(r.get())),
                copy(xcb_randr_get_crtc_gamma_blue(r.get()), xcb_randr_get_crtc_gamma_blue_length(r.get()))};
  }

  bool setGammaLocked(xcb_randr_crtc_t crtc, const Ramp& r) {
    Reply<xcb_generic_error_t> err(xcb_request_check(
        c_, xcb_randr_set_crtc_gamma_checked(c_, crtc, static_cast<uint16_t>(r.red.size()), r.red.data(),
                                             r.green.data(), r.blue.data())));
    return !err;
  }

  // blankLocked zeroes the ramp of every CRTC, saving each one's ramp the
  // first time it is seen. first: the first blank of this screen, where an
  // active CRTC that cannot be blanked fails the whole request; later runs
  // (the watcher) do what they can.
  Status blankLocked(bool first) {
    auto crtcs = crtcsLocked();
    if (!crtcs) return MakeError(crtcs.error());
    bool failed = false;
    int blanked = 0;
    for (xcb_randr_crtc_t crtc : *crtcs) {
      const int size = gammaSizeLocked(crtc);
      std::optional<Ramp> cur;
      if (size > 0) cur = gammaLocked(crtc);
      if (!cur || cur->red.size() != static_cast<size_t>(size)) {
        // No ramp to set: fatal only for a CRTC that drives a monitor.
        if (first && activeLocked(crtc)) failed = true;
        continue;
      }
      saved_.try_emplace(crtc, *cur);
      if (!allZero(*cur)) {
        Ramp zero{std::vector<uint16_t>(static_cast<size_t>(size)), std::vector<uint16_t>(static_cast<size_t>(size)),
                  std::vector<uint16_t>(static_cast<size_t>(size))};
        if (!setGammaLocked(crtc, zero)) {
          if (first && activeLocked(crtc)) failed = true;
          continue;
        }
      }
      ++blanked;
    }
    if (brokenLocked()) return MakeError("privacy: display connection lost");
    if (failed || blanked == 0) return MakeError("privacy: cannot set the gamma ramps");
    return OK();
  }

  void restoreGammaLocked() {
    for (const auto& [crtc, ramp] : saved_) {
      const int size = gammaSizeLocked(crtc);
      if (size <= 0) continue;  // the CRTC is gone
      if (ramp.red.size() == static_cast<size_t>(size) && !allZero(ramp)) {
        setGammaLocked(crtc, ramp);
      } else {
        setGammaLocked(crtc, identityRamp(static_cast<size_t>(size)));
      }
    }
    saved_.clear();
    brokenLocked();
  }

  // --- devices -------------------------------------------------------------

  bool isXTestLocked(uint16_t id, std::string_view name) {
    if (name.ends_with(" XTEST pointer") || name.ends_with(" XTEST keyboard")) return true;
    if (xtestAtom_ == XCB_ATOM_NONE) return false;
    Reply<xcb_input_xi_get_property_reply_t> r(xcb_input_xi_get_property_reply(
        c_, xcb_input_xi_get_property(c_, id, 0, xtestAtom_, XCB_ATOM_ANY, 0, 1), nullptr));
    return r && r->num_items > 0;
  }

  bool setEnabledLocked(uint16_t id, bool on) {
    // XCB copies the items padded to four bytes.
    const uint8_t value[4] = {static_cast<uint8_t>(on ? 1 : 0), 0, 0, 0};
    Reply<xcb_generic_error_t> err(xcb_request_check(
        c_, xcb_input_xi_change_property_checked(c_, id, XCB_PROP_MODE_REPLACE, 8, enabledAtom_, XCB_ATOM_INTEGER,
                                                 1, value)));
    return !err;
  }

  // disableLocked switches off every enabled physical slave device. first:
  // the first block of this screen, where a device that refuses fails the
  // whole request (the caller then switches the others on again).
  Status disableLocked(bool first) {
    Reply<xcb_input_xi_query_device_reply_t> r(
        xcb_input_xi_query_device_reply(c_, xcb_input_xi_query_device(c_, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!r) {
      if (brokenLocked()) return MakeError("privacy: display connection lost");
      return MakeError("privacy: cannot list the input devices");
    }
    struct dev {
      uint16_t id;
      std::string name;
    };
    std::vector<dev> physical;
    for (auto it = xcb_input_xi_query_device_infos_iterator(r.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t* d = it.data;
      if (d->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && d->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD) continue;
      if (d->enabled == 0) continue;
      physical.push_back(
          {d->deviceid, std::string(xcb_input_xi_device_info_name(d),
                                    static_cast<size_t>(xcb_input_xi_device_info_name_length(d)))});
    }
    for (const dev& d : physical) {
      if (isXTestLocked(d.id, d.name)) continue;
      if (!setEnabledLocked(d.id, false)) {
        if (first) return MakeError("privacy: cannot disable an input device");
        continue;
      }
      disabled_.insert(d.id);
    }
    if (brokenLocked()) return MakeError("privacy: display connection lost");
    return OK();
  }

  void enableLocked() {
    // A device unplugged meanwhile answers BadDevice, which changes nothing.
    for (uint16_t id : disabled_) setEnabledLocked(id, true);
    disabled_.clear();
    brokenLocked();
  }

  // --- watcher -------------------------------------------------------------

  // reapply keeps the switches in force after a change on the server.
  void reapply() {
    std::lock_guard lock(mu_);
    if (brokenLocked()) return;
    if (blockUsers_ > 0) (void)disableLocked(false);
    if (blankUsers_ > 0) (void)blankLocked(false);
  }

  // watch runs on the watcher thread until the destructor stops it. Its own
  // connection only receives events: device hierarchy changes (a slave added
  // or enabled) and CRTC changes; any of them, or the tick, re-applies.
  void watch() {
    xcb_connection_t* w = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (xcb_connection_has_error(w) == 0) {
      const bool xi = queryXI2(w);
      const xcb_query_extension_reply_t* rr = xcb_get_extension_data(w, &xcb_randr_id);
      const bool randr = rr != nullptr && rr->present != 0;
      if (randr) {
        Reply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(w, xcb_randr_query_version(w, 1, 3), nullptr));
      }
      for (xcb_window_t root : rootsOf(w)) {
        if (xi) {
          struct {
            xcb_input_event_mask_t head;
            uint32_t bits;
          } mask{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
          xcb_input_xi_select_events(w, root, 1, &mask.head);
        }
        if (randr) xcb_randr_select_input(w, root, XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
      }
      xcb_flush(w);
    }
    const bool events = xcb_connection_has_error(w) == 0;
    while (!stop_.load()) {
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {events ? xcb_get_file_descriptor(w) : -1, POLLIN, 0}};
      ::poll(fds, 2, kWatchTickMs);
      if (stop_.load()) break;
      // Which event it was does not matter: the state is checked afresh.
      while (events) {
        xcb_generic_event_t* e = xcb_poll_for_event(w);
        if (e == nullptr) break;
        std::free(e);
      }
      reapply();
    }
    xcb_disconnect(w);
  }

  const std::string display_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  int wakeFd_ = -1;  // written by the destructor to wake the watcher

  std::mutex mu_;  // guards every member below and every request on c_
  xcb_connection_t* c_ = nullptr;
  std::vector<xcb_window_t> roots_;
  bool randr_ = false;         // RandR 1.2: CRTC gamma
  bool randrCurrent_ = false;  // RandR 1.3: resources without probing the outputs
  bool xi_ = false;            // XInput 2
  xcb_atom_t enabledAtom_ = XCB_ATOM_NONE;
  xcb_atom_t xtestAtom_ = XCB_ATOM_NONE;
  int blankUsers_ = 0;                      // controllers with blank on
  int blockUsers_ = 0;                      // controllers with block on
  std::map<xcb_randr_crtc_t, Ramp> saved_;  // ramps before the first blank
  std::set<uint16_t> disabled_;             // devices this screen switched off
};

// The shared screens by display name; an entry lives while a controller
// holds it.
std::mutex gScreensMu;  // guards gScreens; taken before any x11Screen's mu_
std::map<std::string, std::weak_ptr<x11Screen>> gScreens;

Result<std::shared_ptr<x11Screen>> acquire(const std::string& display) {
  std::lock_guard lock(gScreensMu);
  if (auto s = gScreens[display].lock(); s && !s->Broken()) return s;
  auto s = std::make_shared<x11Screen>(display);
  if (auto st = s->Open(); !st) return MakeError(st.error());
  gScreens[display] = s;
  return s;
}

class x11Backend final : public Backend {
 public:
  explicit x11Backend(X11Options o) : options_(std::move(o)) {}

  Status BlankOn() override {
    auto s = acquire(options_.display);
    if (!s) return MakeError(s.error());
    if (auto st = (*s)->Blank(); !st) return st;
    blank_ = std::move(*s);
    return OK();
  }
  void BlankOff() override {
    if (blank_) blank_->Unblank();
    blank_.reset();
  }
  Status BlockOn() override {
    auto s = acquire(options_.display);
    if (!s) return MakeError(s.error());
    if (auto st = (*s)->Block(); !st) return st;
    block_ = std::move(*s);
    return OK();
  }
  void BlockOff() override {
    if (block_) block_->Unblock();
    block_.reset();
  }

 private:
  const X11Options options_;
  std::shared_ptr<x11Screen> blank_;  // held while blank is on
  std::shared_ptr<x11Screen> block_;  // held while block is on
};

}  // namespace

std::unique_ptr<Backend> NewX11Backend(X11Options options) {
  return std::make_unique<x11Backend>(std::move(options));
}

std::unique_ptr<Backend> NewBackend() { return NewX11Backend(X11Options{}); }

}  // namespace tavmir::privacy
