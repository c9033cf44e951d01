// x11Clipboard: the CLIPBOARD selection of an X display.
//
// Reading asks the selection's owner to convert it to UTF8_STRING, or when
// the owner refuses that, to STRING (ISO 8859-1), into a property of a small
// window of our own, and waits a bounded time for the answer. Large answers
// arrive incrementally (INCR): the owner writes part after part, each
// after we deleted the previous one. No owner, or an owner that offers
// neither type (a picture), reads as the empty text.
//
// Setting takes ownership of the selection from a connection and window of
// our own and hands them to a helper thread that answers every request
// (TARGETS, TIMESTAMP, UTF8_STRING, TEXT, text/plain;charset=utf-8, STRING)
// until another client takes the selection, the next Set replaces it, or the
// process ends. The owner is process-wide per display, not per session: on X
// the text exists only while its owner runs, and it must outlive the
// session that set it. Texts larger than one request go out incrementally.
//
// XCB, not Xlib: errors come back per request, so no process-wide error
// handler is needed (nor another module's disturbed), and a lost server is
// an error value, never the end of the process.
#include "clipboard/clipboard_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/text.h"

namespace tavmir::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// Reading gives up on texts larger than this: the answer to the viewer has
// to fit in one frame.
constexpr size_t kMaxText = size_t{8} << 20;
// An incremental transfer to a reader that stopped asking is dropped after
// this long.
constexpr auto kTransferIdle = std::chrono::seconds(10);

struct freeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// Reply owns an XCB reply or event (XCB allocates them with malloc).
template <typename T>
using Reply = std::unique_ptr<T, freeDeleter>;

struct atoms {
  xcb_atom_t clipboard, targets, utf8, text, incr, timestamp, textPlainUtf8, prop;
};

// conn is one connection with a small window to own or receive a selection.
// Closing the connection destroys the window.
struct conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  atoms a{};
  conn() = default;
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn() {
    if (c != nullptr) xcb_disconnect(c);
  }
  bool broken() const { return xcb_connection_has_error(c) != 0; }
};

Result<std::unique_ptr<conn>> openConn(const std::string& display) {
  auto k = std::make_unique<conn>();
  int screen = 0;
  k->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (k->broken()) return MakeError("clipboard: cannot open display");

  const char* names[] = {"CLIPBOARD", "TARGETS",   "UTF8_STRING", "TEXT", "INCR", "TIMESTAMP",
                         "text/plain;charset=utf-8", "TAVMIR_SELECTION"};
  xcb_atom_t* dst[] = {&k->a.clipboard, &k->a.targets,   &k->a.utf8,          &k->a.text,
                       &k->a.incr,      &k->a.timestamp, &k->a.textPlainUtf8, &k->a.prop};
  xcb_intern_atom_cookie_t cookies[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    cookies[i] = xcb_intern_atom(k->c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
  }
  bool ok = true;
  for (size_t i = 0; i < std::size(names); ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(k->c, cookies[i], nullptr));
    ok = ok && r != nullptr;
    *dst[i] = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  if (!ok) return MakeError("clipboard: display connection lost");

  auto it = xcb_setup_roots_iterator(xcb_get_setup(k->c));
  for (int i = 0; i < screen && it.rem > 1; ++i) xcb_screen_next(&it);
  k->win = xcb_generate_id(k->c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  Reply<xcb_generic_error_t> err(xcb_request_check(
      k->c, xcb_create_window_checked(k->c, XCB_COPY_FROM_PARENT, k->win, it.data->root, 0, 0, 1, 1, 0,
                                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask)));
  if (err || k->broken()) return MakeError("clipboard: display connection lost");
  return k;
}

// waitEvent returns the next event that arrives before deadline; null when
// the deadline passed, wakeFd became readable or the connection broke.
Reply<xcb_generic_event_t> waitEvent(xcb_connection_t* c, Clock::time_point deadline, int wakeFd = -1) {
  for (;;) {
    if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return Reply<xcb_generic_event_t>(e);
    if (xcb_connection_has_error(c) != 0) return nullptr;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n > 0 && (fds[1].revents & POLLIN) != 0) return nullptr;
  }
}

uint8_t kindOf(const xcb_generic_event_t* e) { return e->response_type & 0x7f; }

// --- reading ---------------------------------------------------------------

struct property {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 0;
  std::string data;
};

// readProperty reads (and deletes) our window's transfer property.
Result<property> readProperty(conn& k) {
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
      k.c,
      xcb_get_property(k.c, 1, k.win, k.a.prop, XCB_GET_PROPERTY_TYPE_ANY, 0,
                       static_cast<uint32_t>(kMaxText / 4 + 1)),
      nullptr));
  if (!r) return MakeError("clipboard: display connection lost");
  if (r->bytes_after > 0) return MakeError("clipboard: text too large");
  property p;
  p.type = r->type;
  p.format = r->format;
  p.data.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                static_cast<size_t>(xcb_get_property_value_length(r.get())));
  return p;
}

// waitNewValue waits for the owner to write our transfer property again.
Status waitNewValue(conn& k, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto e = waitEvent(k.c, deadline);
    if (!e) {
      if (k.broken()) return MakeError("clipboard: display connection lost");
      return MakeError("clipboard: timed out waiting for the selection owner");
    }
    if (kindOf(e.get()) != XCB_PROPERTY_NOTIFY) continue;
    const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(e.get());
    if (pn->window == k.win && pn->atom == k.a.prop && pn->state == XCB_PROPERTY_NEW_VALUE) return OK();
  }
}

// convert asks the owner for the selection as target. nullopt: the owner
// refused the target.
Result<std::optional<property>> convert(conn& k, xcb_atom_t target, std::chrono::milliseconds wait) {
  xcb_delete_property(k.c, k.win, k.a.prop);
  xcb_convert_selection(k.c, k.win, k.a.clipboard, target, k.a.prop, XCB_CURRENT_TIME);
  xcb_flush(k.c);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto e = waitEvent(k.c, deadline);
    if (!e) {
      if (k.broken()) return MakeError("clipboard: display connection lost");
      return MakeError("clipboard: timed out waiting for the selection owner");
    }
    if (kindOf(e.get()) != XCB_SELECTION_NOTIFY) continue;
    const auto* sn = reinterpret_cast<const xcb_selection_notify_event_t*>(e.get());
    if (sn->requestor != k.win || sn->selection != k.a.clipboard) continue;
    if (sn->property == XCB_NONE) return std::optional<property>();
    break;
  }
  auto p = readProperty(k);
  if (!p) return MakeError(p.error());
  if (p->type != k.a.incr) return std::optional<property>(std::move(*p));

  // Incremental: deleting the INCR property (done by the read) asks for the
  // first part; each part read and deleted asks for the next; an empty part
  // ends the transfer.
  property whole;
  whole.type = target;  // an empty transfer is an empty text
  whole.format = 8;
  for (;;) {
    if (auto st = waitNewValue(k, wait); !st) return MakeError(st.error());
    auto part = readProperty(k);
    if (!part) return MakeError(part.error());
    if (part->data.empty()) break;
    whole.type = part->type;
    whole.format = part->format;
    whole.data += part->data;
    if (whole.data.size() > kMaxText) return MakeError("clipboard: text too large");
  }
  return std::optional<property>(std::move(whole));
}

// --- owning ----------------------------------------------------------------

// owner holds the selection for one text, answering on its own thread until
// another client takes the selection or it is stopped.
class owner {
 public:
  // Start takes the selection for text; the thread starts only once the
  // server has confirmed the ownership.
  static Result<std::unique_ptr<owner>> Start(const X11Options& o, std::string text) {
    auto k = openConn(o.display);
    if (!k) return MakeError(k.error());
    conn& c = **k;

    // A timestamp for SetSelectionOwner: the time of a (zero-length) change
    // to a property of our window.
    xcb_change_property(c.c, XCB_PROP_MODE_APPEND, c.win, c.a.prop, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c.c);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    const auto deadline = Clock::now() + o.ownerWait;
    while (time == XCB_CURRENT_TIME) {
      auto e = waitEvent(c.c, deadline);
      if (!e) return MakeError("clipboard: display connection lost");
      if (kindOf(e.get()) != XCB_PROPERTY_NOTIFY) continue;
      const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(e.get());
      if (pn->window == c.win) time = pn->time;
    }
    xcb_set_selection_owner(c.c, c.win, c.a.clipboard, time);
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c.c, xcb_get_selection_owner(c.c, c.a.clipboard), nullptr));
    if (!r) return MakeError("clipboard: display connection lost");
    if (r->owner != c.win) return MakeError("clipboard: cannot own the selection");

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return MakeError("clipboard: cannot own the selection");
    auto own = std::unique_ptr<owner>(new owner(std::move(*k), std::move(text), time, wake));
    const size_t maxRequest = static_cast<size_t>(xcb_get_maximum_request_length(own->k_->c)) * 4;
    // A request carries the text plus a header of 24 bytes; keep a margin.
    own->chunk_ = maxRequest > 4096 ? maxRequest - 1024 : 3072;
    if (o.incrChunk > 0) own->chunk_ = std::min(own->chunk_, o.incrChunk);
    own->thread_ = std::thread([p = own.get()] { p->run(); });
    return own;
  }

  ~owner() {
    stop_.store(true);
    uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
  }
  owner(const owner&) = delete;
  owner& operator=(const owner&) = delete;

 private:
  owner(std::unique_ptr<conn> k, std::string text, xcb_timestamp_t time, int wakeFd)
      : k_(std::move(k)), text_(std::move(text)), latin1_(UTF8ToLatin1(text_)), time_(time), wakeFd_(wakeFd) {}

  struct transfer {
    xcb_window_t win;
    xcb_atom_t prop, type;
    const std::string* data;
    size_t off;
    Clock::time_point last;
  };

  void run() {
    bool lost = false;
    while (!lost && !stop_.load()) {
      auto e = waitEvent(k_->c, Clock::now() + std::chrono::seconds(1), wakeFd_);
      const auto now = Clock::now();
      std::erase_if(transfers_, [&](const transfer& t) { return now - t.last > kTransferIdle; });
      if (!e) {
        if (k_->broken()) break;
        continue;
      }
      switch (kindOf(e.get())) {
        case XCB_SELECTION_REQUEST:
          answer(*reinterpret_cast<const xcb_selection_request_event_t*>(e.get()));
          break;
        case XCB_SELECTION_CLEAR:
          lost = reinterpret_cast<const xcb_selection_clear_event_t*>(e.get())->selection == k_->a.clipboard;
          break;
        case XCB_PROPERTY_NOTIFY:
          nextPart(*reinterpret_cast<const xcb_property_notify_event_t*>(e.get()));
          break;
        default:  // errors of requests about readers' windows that went away
          break;
      }
      xcb_flush(k_->c);
    }
    // The connection goes now, not when the owner is replaced: with it the
    // server drops our window and, unless lost already, the selection.
    k_.reset();
  }

  void answer(const xcb_selection_request_event_t& req) {
    const conn& c = *k_;
    // Obsolete readers name no property: the target's name is used then.
    const xcb_atom_t prop = req.property == XCB_NONE ? req.target : req.property;
    bool ok = req.selection == c.a.clipboard && req.owner == c.win &&
              (req.time == XCB_CURRENT_TIME || req.time >= time_);
    if (ok) {
      if (req.target == c.a.targets) {
        const xcb_atom_t list[] = {c.a.targets, c.a.timestamp, c.a.utf8, c.a.text, c.a.textPlainUtf8,
                                   XCB_ATOM_STRING};
        xcb_change_property(c.c, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_ATOM, 32,
                            static_cast<uint32_t>(std::size(list)), list);
      } else if (req.target == c.a.timestamp) {
        xcb_change_property(c.c, XCB_PROP_MODE_REPLACE, req.requestor, prop, XCB_ATOM_INTEGER, 32, 1, &time_);
      } else if (req.target == c.a.utf8 || req.target == c.a.text || req.target == c.a.textPlainUtf8) {
        send(req.requestor, prop, req.target == c.a.text ? c.a.utf8 : req.target, text_);
      } else if (req.target == XCB_ATOM_STRING) {
        send(req.requestor, prop, XCB_ATOM_STRING, latin1_);
      } else {
        ok = false;  // not text: refused
      }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = ok ? prop : XCB_NONE;
    xcb_send_event(c.c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  // send writes data to the reader's property at once, or announces an
  // incremental transfer when it is larger than one request may be.
  void send(xcb_window_t win, xcb_atom_t prop, xcb_atom_t type, const std::string& data) {
    const conn& c = *k_;
    if (data.size() <= chunk_) {
      xcb_change_property(c.c, XCB_PROP_MODE_REPLACE, win, prop, type, 8, static_cast<uint32_t>(data.size()),
                          data.data());
      return;
    }
    // The reader's deletions of the property pace the parts.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c.c, win, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<uint32_t>(std::min<size_t>(data.size(), UINT32_MAX));
    xcb_change_property(c.c, XCB_PROP_MODE_REPLACE, win, prop, c.a.incr, 32, 1, &size);
    std::erase_if(transfers_, [&](const transfer& t) { return t.win == win && t.prop == prop; });
    transfers_.push_back(transfer{win, prop, type, &data, 0, Clock::now()});
  }

  // nextPart writes the next part of a transfer whose property the reader
  // has just deleted; after the last part comes an empty one.
  void nextPart(const xcb_property_notify_event_t& ev) {
    if (ev.state != XCB_PROPERTY_DELETE) return;
    auto t = std::find_if(transfers_.begin(), transfers_.end(),
                          [&](const transfer& x) { return x.win == ev.window && x.prop == ev.atom; });
    if (t == transfers_.end()) return;
    const size_t n = std::min(chunk_, t->data->size() - t->off);
    xcb_change_property(k_->c, XCB_PROP_MODE_APPEND, t->win, t->prop, t->type, 8, static_cast<uint32_t>(n),
                        t->data->data() + t->off);
    t->off += n;
    t->last = Clock::now();
    if (n == 0) transfers_.erase(t);
  }

  std::unique_ptr<conn> k_;   // used by the thread only once it runs
  const std::string text_;    // UTF-8
  const std::string latin1_;  // the same for STRING readers
  const xcb_timestamp_t time_;
  size_t chunk_ = 0;  // the largest part written at once
  std::vector<transfer> transfers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  const int wakeFd_;  // written by the destructor to wake the thread
};

// The current owner per display, process-wide: it outlives the session that
// set the text. Stopped at exit.
struct ownerRegistry {
  std::mutex mu;  // serialises Set (taking the selection and replacing the owner); guards owners
  std::map<std::string, std::unique_ptr<owner>> owners;
};

ownerRegistry& registry() {
  static ownerRegistry r;
  return r;
}

class x11Clipboard final : public Clipboard {
 public:
  explicit x11Clipboard(X11Options o) : options_(std::move(o)) {}

  bool Available() override {
    xcb_connection_t* c = xcb_connect(options_.display.empty() ? nullptr : options_.display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
  }

  Result<std::string> Get() override {
    auto k = openConn(options_.display);
    if (!k) return MakeError(k.error());
    conn& c = **k;
    Reply<xcb_get_selection_owner_reply_t> o(
        xcb_get_selection_owner_reply(c.c, xcb_get_selection_owner(c.c, c.a.clipboard), nullptr));
    if (!o) return MakeError("clipboard: display connection lost");
    if (o->owner == XCB_NONE) return std::string();
    for (xcb_atom_t target : {c.a.utf8, static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
      auto p = convert(c, target, options_.ownerWait);
      if (!p) return MakeError(p.error());
      if (!*p || (*p)->format != 8) continue;
      // Some owners answer every target with what they hold: the type says
      // whether it is text.
      const std::string& data = (*p)->data;
      if ((*p)->type == XCB_ATOM_STRING) return Latin1ToUTF8(UpToNul(data));
      if ((*p)->type == c.a.utf8 || (*p)->type == c.a.textPlainUtf8) return ValidUTF8(UpToNul(data));
    }
    return std::string();  // the owner offers no text
  }

  Status Set(std::string_view text) override {
    ownerRegistry& r = registry();
    std::unique_ptr<owner> previous;
    {
      std::lock_guard lock(r.mu);
      auto own = owner::Start(options_, ValidUTF8(UpToNul(text)));
      if (!own) return MakeError(own.error());
      previous = std::exchange(r.owners[options_.display], std::move(*own));
    }
    // It has lost the selection to the new owner; end its thread.
    previous.reset();
    return OK();
  }

 private:
  const X11Options options_;
};

}  // namespace

std::unique_ptr<Clipboard> NewX11Clipboard(X11Options options) {
  return std::make_unique<x11Clipboard>(std::move(options));
}

std::unique_ptr<Clipboard> NewClipboard() { return NewX11Clipboard(X11Options{}); }

}  // namespace tavmir::clipboard
