// The stream answers: Motion-JPEG on "/stream", the host's tile packets on
// "/tiles" and length-prefixed access units on "/h26x".
//
// Each answer runs on its request thread until its stream ends, its client
// goes away (noticed within kLivenessCheck even while no frame comes), a
// write fails, the server closes, or it is ended to make room for a newer
// answer (streamSlots).
#include "webui/http_internal.h"

namespace tavmir::webui {

namespace {

// answerSlot ties one answer to its place among the open stream answers.
struct answerSlot {
  serverState& st;
  uint64_t id = 0;
  explicit answerSlot(serverState& s) : st(s) {}
  void open(base::CancelFunc cancel) { id = st.slots.open(std::move(cancel)); }
  void release() {
    if (id) st.slots.release(id);
    id = 0;
  }
};

// pumpRecords writes what q delivers to the answer as records: length (4,
// big-endian) | tag (1) | bytes, where record(item) gives the tag and the
// bytes. It ends (leave runs first) when q closes, the request's context
// ends, the client is gone or a write fails; false when the answer broke.
template <class T, class Record, class Leave>
bool pumpRecords(base::Channel<T>& q, const base::Context& rctx, httplib::DataSink& sink, Record record, Leave leave) {
  auto end = [&](bool clean) {
    leave();
    if (clean) sink.done();
    return clean;
  };
  for (;;) {
    auto item = q.RecvFor(kLivenessCheck);
    if (rctx.Done()) return end(true);
    if (!item) {
      // Closed: the stream ended, or a newer answer took over.
      if (q.Closed()) return end(true);
      if (!sink.is_writable()) return end(false);
      continue;
    }
    const auto [tag, bytes] = record(*item);
    uint8_t head[5];
    base::PutU32(head, static_cast<uint32_t>(bytes.size()));
    head[4] = tag;
    if (!sink.write(reinterpret_cast<const char*>(head), sizeof head) ||
        !sink.write(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
      return end(false);
    }
  }
}

}  // namespace

void routeStream(serverState& st, call& c) {
  std::shared_ptr<frameHub> hub;
  {
    std::lock_guard lock(st.mu);
    if (!st.connected) return answerError(c.res, 409, "not connected");
    hub = st.hub;
  }
  if (!hub) return answerError(c.res, 409, "not streaming tiles");
  c.res.set_header("Cache-Control", "no-cache");
  auto [rctx, cancel] = base::WithCancel(st.ctx);
  auto slot = std::make_shared<answerSlot>(st);
  c.res.set_chunked_content_provider(
      "multipart/x-mixed-replace; boundary=tavmirframe",
      [&st, hub, rctx = rctx, cancel = cancel, slot](size_t, httplib::DataSink& sink) mutable {
        slot->open(cancel);
        hub->watch();
        // The newest JPEG is older than the screen when frames went by
        // unwatched: a restarted stream brings a fresh picture, and this
        // answer follows it onto the new hub.
        if (hub->stale()) st.requestKeyFrame();
        struct unwatch {
          std::shared_ptr<frameHub>& h;
          ~unwatch() { h->unwatch(); }
        } unwatchAtEnd{hub};
        uint64_t last = 0;
        frameHub::Jpeg shown;   // the newest JPEG sent
        bool repeated = true;   // it has been sent a second time (or none was sent)
        std::string part;
        auto send = [&](const frameHub::Jpeg& jpeg) {
          // Each part goes out with the delimiter that ends it; the bytes
          // are those of "--tavmirframe", headers, JPEG and CR LF per part.
          if (last == 0) part = "--tavmirframe\r\n";
          part += "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) + "\r\n\r\n";
          part.append(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
          part += "\r\n--tavmirframe\r\n";
          bool ok = sink.write(part.data(), part.size());
          part.clear();
          return ok;
        };
        for (;;) {
          auto w = hub->wait(rctx, last, repeated ? kLivenessCheck : kRepeatAfter);
          if (w.done) {
            auto next = rctx.Done() ? nullptr : st.restartedHub(hub);
            if (!next) break;
            // The new hub counts this answer already (adopt).
            hub = next;
            last = 0;
            continue;
          }
          if (!w.jpeg) {
            // A browser shows a part only once the part after it has
            // arrived: when no newer frame follows soon (an idle screen),
            // the newest goes out once more so that it is shown.
            if (!repeated) {
              if (!send(shown)) return false;
              repeated = true;
              continue;
            }
            if (!sink.is_writable()) return false;
            continue;
          }
          if (!send(w.jpeg)) return false;
          shown = w.jpeg;
          repeated = false;
          last = w.gen;
        }
        sink.done();
        return true;
      },
      [slot, cancel = cancel](bool) {
        slot->release();
        cancel();
      });
}

void routeTiles(serverState& st, call& c) {
  {
    std::lock_guard lock(st.mu);
    if (!st.connected) return answerError(c.res, 409, "not connected");
    if (st.mode != "tiles") return answerError(c.res, 409, "not streaming tiles");
  }
  auto feed = st.tiles;
  c.res.set_header("Cache-Control", "no-cache");
  auto [rctx, cancel] = base::WithCancel(st.ctx);
  auto slot = std::make_shared<answerSlot>(st);
  // Each packet goes out as length (4, big-endian) | codec (1: 1 "tiles",
  // 2 "tiles2") | the packet as the host sent it.
  c.res.set_chunked_content_provider(
      "application/octet-stream",
      [&st, feed, rctx = rctx, cancel = cancel, slot](size_t, httplib::DataSink& sink) {
        bool needKey = false;
        auto sub = feed->subscribe(needKey);
        slot->open([cancel, sub] {
          cancel();
          sub->q.Close();
        });
        if (needKey) st.requestKeyFrame();
        return pumpRecords(sub->q, rctx, sink, [&](const tilePacket& p) {
          feed->taken(sub, p);
          return std::pair<uint8_t, ByteView>(p.kind, *p.data);
        }, [&] { feed->unsubscribe(sub); });
      },
      [slot, cancel = cancel](bool) {
        slot->release();
        cancel();
      });
}

void routeH26x(serverState& st, call& c) {
  std::shared_ptr<auStream> a;
  {
    std::lock_guard lock(st.mu);
    if (st.connected && st.mode == "h26x") a = st.aus;
  }
  if (!a) return answerError(c.res, 409, "not streaming h26x");
  std::string codec = a->getCodec();
  c.res.set_header("Cache-Control", "no-cache");
  c.res.set_header("X-Codec", codec == "hevc" || codec == "h265" ? "hev1.1.6.L153.B0" : "avc1.640033");
  auto [rctx, cancel] = base::WithCancel(st.ctx);
  auto slot = std::make_shared<answerSlot>(st);
  c.res.set_chunked_content_provider(
      "application/octet-stream",
      [a, rctx = rctx, cancel = cancel, slot](size_t, httplib::DataSink& sink) {
        auto sub = a->subscribe();
        slot->open([cancel, sub] {
          cancel();
          sub->q.Close();
        });
        return pumpRecords(sub->q, rctx, sink, [](const auMsg& m) {
          return std::pair<uint8_t, ByteView>(m.key ? 1 : 0, m.data);
        }, [&] { a->unsubscribe(sub); });
      },
      [slot, cancel = cancel](bool) {
        slot->release();
        cancel();
      });
}

}  // namespace tavmir::webui
