// Streaming to the browser: the two hand-over objects, the stream slots and
// the two stream workers.
#include "codec/ffmpeg.h"
#include "webui/internal.h"
#include "webui/jpeg.h"

namespace tavmir::webui {

// ---- frameHub ----

void frameHub::set(Jpeg jpeg) {
  {
    std::lock_guard lock(mu_);
    // The picture is replaced, not queued. Readers hold a shared pointer to the old one, so it
    // stays intact while they send it.
    jpeg_ = std::move(jpeg);
    gen_++;
  }
  cond_.notify_all();
}

void frameHub::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cond_.notify_all();
}

frameHub::waitResult frameHub::wait(const base::Context& ctx, uint64_t last, std::chrono::milliseconds timeout) {
  // The callback takes mu_ so that a cancel cannot fall between the waiter's check and its sleep
  // and be lost. Registered before the lock, it is also destroyed after the lock is released.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cond_.notify_all();
  });
  std::unique_lock lock(mu_);
  cond_.wait_for(lock, timeout, [&] { return gen_ != last || closed_ || ctx.Done(); });
  waitResult r;
  // The end is tested first, so a picture set just before close is not delivered. A plain timeout
  // falls through both tests and returns an empty result.
  if (closed_ || ctx.Done()) {
    r.done = true;
    return r;
  }
  // The caller passes back the gen it got last. After two calls of set, a reader that passes 0
  // gets the second picture with gen 2 and never sees the first.
  if (gen_ != last) {
    r.jpeg = jpeg_;
    r.gen = gen_;
  }
  return r;
}

void frameHub::watch() {
  std::lock_guard lock(mu_);
  watchers_++;
}

void frameHub::unwatch() {
  std::lock_guard lock(mu_);
  watchers_--;
}

bool frameHub::watched() {
  std::lock_guard lock(mu_);
  return watchers_ > 0;
}

int frameHub::watchers() {
  std::lock_guard lock(mu_);
  return watchers_;
}

void frameHub::adopt(int watchers) {
  std::lock_guard lock(mu_);
  watchers_ += watchers;
}

void frameHub::markStale() {
  std::lock_guard lock(mu_);
  stale_ = true;
}

bool frameHub::stale() {
  std::lock_guard lock(mu_);
  return stale_;
}

// ---- tileFeed ----

std::shared_ptr<tileFeed::subscriber> tileFeed::subscribe(bool& needKey) {
  auto sub = std::make_shared<subscriber>();
  std::lock_guard lock(mu_);
  // A late subscriber gets a closed queue, so its reader ends instead of waiting for packets that
  // will not come.
  if (closed_) sub->q.Close();
  subs_.push_back(sub);
  // Packets have gone by already, and deltas build on them, so this subscriber needs a new key
  // frame to start from.
  needKey = published_;
  return sub;
}

void tileFeed::unsubscribe(const std::shared_ptr<subscriber>& sub) {
  std::lock_guard lock(mu_);
  std::erase(subs_, sub);
}

void tileFeed::taken(const std::shared_ptr<subscriber>& sub, const tilePacket& p) {
  std::lock_guard lock(mu_);
  // The min keeps the unsigned count from wrapping: with 100 bytes counted and a packet of 120 it
  // ends at 0.
  sub->queuedBytes -= std::min(sub->queuedBytes, p.data->size());
}

bool tileFeed::publish(std::string_view codec, ByteView packet) {
  // The header's flags byte: 1 = key frame.
  constexpr size_t kFlags = 5;
  tilePacket p;
  p.kind = codec == "tiles2" ? 2 : 1;
  // A packet of 5 bytes or fewer has no flags byte and counts as a delta.
  p.key = packet.size() > kFlags && (packet[kFlags] & 1) != 0;
  std::lock_guard lock(mu_);
  published_ = true;
  codec_ = p.kind == 2 ? "tiles2" : "tiles";
  bool needKey = false;
  // Each subscriber is judged alone, so a slow one does not hold up the others. The result is true
  // if at least one still waits for a key frame after this packet, and stays true on every delta
  // until it gets one.
  for (auto& sub : subs_) {
    if (sub->waitKey && !p.key) {
      needKey = true;
      continue;
    }
    // Copied at most once and shared by all queues; when every subscriber is waiting for a key
    // frame, no copy is made.
    if (!p.data) p.data = std::make_shared<const Bytes>(packet.begin(), packet.end());
    if (sub->queuedBytes + packet.size() > kTileQueueBytes || !sub->q.TrySend(p)) {
      // Behind: what it has queued still applies in order; the rest waits
      // for a picture of its own.
      sub->waitKey = true;
      needKey = true;
      continue;
    }
    sub->waitKey = false;
    // Added after TrySend but still under mu_, so taken cannot subtract the packet before it has
    // been counted.
    sub->queuedBytes += packet.size();
  }
  return needKey;
}

std::string tileFeed::codec() {
  std::lock_guard lock(mu_);
  return codec_;
}

size_t tileFeed::subscribers() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void tileFeed::close() {
  std::vector<std::shared_ptr<subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Copied in the same locked step that sets closed_: a subscriber is either in this copy or
    // sees closed_ in subscribe, so none is left with an open queue.
    subs = subs_;
  }
  for (auto& sub : subs) sub->q.Close();
}

// ---- auStream ----

bool isHardwareCodec(const std::string& name) { return name == "h264" || name == "hevc" || name == "h265"; }

void auStream::setCodec(const std::string& name) {
  std::lock_guard lock(mu_);
  codec_ = name;
}

std::string auStream::getCodec() {
  std::lock_guard lock(mu_);
  return codec_;
}

std::shared_ptr<auStream::subscriber> auStream::subscribe() {
  auto sub = std::make_shared<subscriber>();
  std::shared_ptr<subscriber> old;
  {
    std::lock_guard lock(mu_);
    // There is one reader at a time. The newcomer takes the place, and the old reader's queue is
    // closed below so that its answer ends.
    old = std::exchange(sub_, sub);
    if (closed_) sub->q.Close();
  }
  if (old) old->q.Close();
  return sub;
}

void auStream::unsubscribe(const std::shared_ptr<subscriber>& sub) {
  std::lock_guard lock(mu_);
  // A replaced reader may unsubscribe late; the comparison keeps it from removing its successor.
  if (sub_ == sub) sub_.reset();
}

void auStream::feed(Bytes unit) {
  std::shared_ptr<subscriber> sub;
  std::string name;
  {
    std::lock_guard lock(mu_);
    sub = sub_;
    name = codec_;
  }
  if (!sub) return;
  bool key = codec::IsKeyframeAU(unit, name);
  // A decoder that missed a unit shows a broken picture until the next key
  // unit, so once one is dropped everything up to that key unit goes too.
  if (sub->dropping) {
    if (!key) return;
    sub->dropping = false;
  }
  // A key unit that finds the queue full sets dropping again, so the wait then runs to the
  // following key unit. dropping is used outside mu_, so units must be fed from one thread.
  if (!sub->q.TrySend(auMsg{key, std::move(unit)})) sub->dropping = true;
}

void auStream::close() {
  std::shared_ptr<subscriber> sub;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    sub = sub_;
  }
  if (sub) sub->q.Close();
}

// ---- streamSlots ----

void streamSlots::setCap(size_t cap) {
  std::lock_guard lock(mu_);
  // With a cap of 0, open would cancel the very slot it had just added. A lowered cap takes effect
  // at the next open.
  cap_ = cap == 0 ? 1 : cap;
}

uint64_t streamSlots::open(base::CancelFunc cancel) {
  std::vector<base::CancelFunc> evicted;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    open_.push_back({id, std::move(cancel)});
    // The new slot is at the back and the oldest at the front: with a cap of 8, the ninth open
    // cancels the first.
    while (open_.size() > cap_) {
      evicted.push_back(std::move(open_.front().cancel));
      open_.pop_front();
    }
  }
  // Run after mu_ is released, so a cancel that leads back into release or open does not deadlock.
  for (auto& c : evicted) c();
  return id;
}

void streamSlots::release(uint64_t id) {
  std::lock_guard lock(mu_);
  // An id already evicted or taken by endAll is not found, and nothing happens.
  open_.remove_if([&](const slot& s) { return s.id == id; });
}

void streamSlots::endAll() {
  std::list<slot> all;
  {
    std::lock_guard lock(mu_);
    all.swap(open_);
  }
  for (auto& s : all) s.cancel();
}

size_t streamSlots::count() {
  std::lock_guard lock(mu_);
  return open_.size();
}

// ---- opGate ----

bool opGate::acquire(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
  // Only a gate still busy after a cancel gives false; a free one is taken even if ctx has ended.
  // Call release only after a true result.
  if (busy_) return false;
  busy_ = true;
  return true;
}

void opGate::release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

// ---- stream workers ----

void serverState::stopStreamLocked(const std::shared_ptr<viewer::Session>& s) {
  // The stream's start request is written by its worker: a stop that
  // overtakes it would be ignored by the host, so the stop is repeated
  // until the stream has ended (a host ignores a stop with no stream).
  auto until = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    (void)s->StopStream();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Waits for the shorter of the repeat interval and the time left. Once the limit has passed,
    // the caller goes on even if the stream has not ended.
    if (left.count() <= 0 || waitStreamDone(std::min(left, std::chrono::milliseconds(kStopRepeat)))) break;
    if (ctx.Done()) break;
  }
}

std::shared_ptr<frameHub> serverState::restartedHub(const std::shared_ptr<frameHub>& old) {
  // Covers the two long waits of a restart in requestKeyFrame: first the gap, then the stop.
  const auto until = std::chrono::steady_clock::now() + kStopWait + kKeyRequestGap;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!connected) return nullptr;
      if (hub && hub != old) return hub;
    }
    if (!keyRequested.load() || std::chrono::steady_clock::now() >= until || ctx.Done()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void serverState::requestKeyFrame() {
  // OnPacket may ask on every delta; the flag folds those calls into one restart until the worker
  // below clears it.
  if (keyRequested.exchange(true)) return;
  // Needs its own thread: the request comes from inside the stream's worker, and stopStreamLocked
  // waits for that same worker to finish.
  spawn([this] {
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard l(mu);
      last = lastKeyRequest;
    }
    // Too soon after the last restart: wait for the gap to pass.
    auto [wctx, cancel] = base::WithTimeout(ctx, kKeyRequestGap);
    if (std::chrono::steady_clock::now() - last < kKeyRequestGap) wctx.Wait();
    cancel();
    {
      std::lock_guard lock(streamMu);
      auto s = connectedSession();
      // Checked again because the session or the mode may have changed during the gap. streamMu
      // keeps setView from restarting the stream at the same time, and it is taken before mu, as
      // in setView.
      if (s && !fileMode.load() && getMode() == "tiles" && !ctx.Done()) {
        stopStreamLocked(s);
        {
          std::lock_guard l(mu);
          lastKeyRequest = std::chrono::steady_clock::now();
        }
        beginStream();
      }
    }
    keyRequested = false;
  });
}

int serverState::viewedMonitor() {
  std::lock_guard l(mu);
  return monitor;
}

void serverState::setView(int newFPS, int newScale, const std::string& newCodec, int newMonitor) {
  std::lock_guard lock(streamMu);
  int64_t w = -1, h = -1;
  {
    std::lock_guard l(mu);
    // Values out of range mean "leave as it is": setView(30, 2, "", -1) changes only the rate and
    // the scale. A scale of 0 is a real setting, so only negatives are skipped there.
    if (newFPS > 0) fps = newFPS;
    if (newScale >= 0) scale = newScale;
    if (!newCodec.empty()) codecPref = newCodec;
    if (newMonitor >= 0 && newMonitor != monitor) {
      for (const auto& m : monitors) {
        if (m.index != newMonitor) continue;
        monitor = newMonitor;
        w = m.width;
        h = m.height;
      }
    }
  }
  // w stays -1 unless a listed monitor other than the current one was chosen.
  if (w >= 0) {
    // The cursor is a fraction of the monitor viewed.
    std::lock_guard l(curMu);
    curW = w;
    curH = h;
    cur = protocol::Cursor{};
  }
  auto s = connectedSession();
  // The new settings are already stored, so the next beginStream uses them even when nothing is
  // streaming now.
  if (!s || fileMode.load() || ctx.Done()) return;
  stopStreamLocked(s);
  beginStream();
}

void serverState::beginStream() {
  std::shared_ptr<viewer::Session> s;
  auto done = std::make_shared<base::Event>();
  std::shared_ptr<frameHub> h;
  streamParams p;
  {
    std::lock_guard lock(mu);
    p = streamParams{monitor, fps, scale, codecPref};
  }
  const bool tiles = p.codec == "tiles";
  {
    std::lock_guard lock(mu);
    s = sess;
    // Set before the worker starts, so a stop that follows waits for this run and not for the
    // previous one.
    streamDone = done;
    if (tiles) {
      h = std::make_shared<frameHub>();
      // With tile subscribers present, a new hub counting no watchers would make OnPacket skip
      // decoding, and "/stream" answers moving over to it would get no picture.
      if (hub) h->adopt(hub->watchers());
      hub = h;
    }
  }
  if (!s) {
    // No worker will run, so the hub and the event are finished here; otherwise their waiters
    // would hang until a timeout.
    if (h) h->close();
    done->Set();
    return;
  }
  if (tiles) {
    startMJPEG(s, h, done, p);
  } else {
    startH26x(s, done, p);
  }
}

void serverState::startMJPEG(const std::shared_ptr<viewer::Session>& s, const std::shared_ptr<frameHub>& h,
                             const std::shared_ptr<base::Event>& done, const streamParams& p) {
  {
    std::lock_guard lock(mu);
    mode = "tiles";
  }
  spawn([this, s, h, done, p] {
    JpegEncoder enc;
    auto feed = tiles;
    // While only "/tiles" answers read the stream (the page decodes the
    // packets itself), nothing is decoded here and no JPEG is made; a
    // "/stream" answer that opens then asks for a fresh stream.
    s->OnPacket = [this, feed, h](std::string_view codec, ByteView packet) {
      if (feed->publish(codec, packet)) requestKeyFrame();
      if (feed->subscribers() > 0 && !h->watched()) {
        // The hub's picture now lags behind the stream. With no tile subscriber, decoding goes on
        // even when nobody watches, so the hub stays current.
        h->markStale();
        return true;
      }
      return false;
    };
    // The downscale setting travels in the request's quality member; the
    // JPEG quality is ours alone.
    auto r = s->Stream(p.monitor, p.fps, 0, p.scale, [&](int64_t, const desktop::Frame& f) -> Status {
      auto jpeg = enc.Encode(f, quality);
      if (!jpeg) return tl::unexpected(jpeg.error());
      h->set(std::make_shared<const Bytes>(std::move(*jpeg)));
      return OK();
    });
    // Cleared before done is set: once done is set, a restart may install its own callback on the
    // same session, and clearing later would remove that one.
    s->OnPacket = nullptr;
    if (!r.status && !ctx.Done()) log->Printf("stream ended: %s", r.status.error().what());
    h->close();
    done->Set();
  });
}

void serverState::startH26x(const std::shared_ptr<viewer::Session>& s, const std::shared_ptr<base::Event>& done,
                            const streamParams& p) {
  auto a = std::make_shared<auStream>();
  {
    std::lock_guard lock(mu);
    aus = a;
  }
  std::vector<std::string> offer;
  if (p.codec == "h264") {
    offer = {"h264"};
  } else if (p.codec == "hevc") {
    offer = {"hevc"};
  } else {
    // Any other preference offers both, with hevc first.
    offer = {"hevc", "h264"};
  }

  // What the host named, once it has: the connect request waits for it so
  // that the page it reloads into is the right one.
  struct named {
    base::Event known;
    std::mutex mu;  // guards codec
    std::string codec;
  };
  // Shared, because the wait below may give up while the worker still runs and names the codec
  // later.
  auto n = std::make_shared<named>();
  spawn([this, s, a, done, offer, n, p] {
    auto onCodec = [&](const std::string& name) {
      a->setCodec(name);
      const bool hw = isHardwareCodec(name);
      {
        std::lock_guard lock(mu);
        mode = hw ? "h26x" : "nohw";
      }
      // A host without hardware video streams tiles instead, which nobody
      // here reads: stop it.
      if (!hw) (void)s->StopStream();
      {
        std::lock_guard lock(n->mu);
        n->codec = name;
      }
      // Set last, so whoever wakes finds both the mode and the codec in place.
      n->known.Set();
    };
    auto r = s->StreamRaw(p.monitor, p.fps, 0, p.scale, offer, onCodec, [&](Bytes unit) -> Status {
      a->feed(std::move(unit));
      return OK();
    });
    if (!r.status && !ctx.Done()) log->Printf("h26x stream ended: %s", r.status.error().what());
    a->close();
    done->Set();
  });

  auto [wctx, cancel] = base::WithTimeout(ctx, kCodecWait);
  // Bounded, since setView holds streamMu meanwhile. After a timeout the stream keeps running, and
  // a codec named late still sets the mode.
  bool known = n->known.Wait(wctx);
  cancel();
  if (!known) {
    if (!ctx.Done()) log->Log("the host named no stream codec within 6 s");
    return;
  }
  std::string codec;
  {
    std::lock_guard lock(n->mu);
    codec = n->codec;
  }
  if (isHardwareCodec(codec)) {
    log->Printf("streaming %s to the browser (WebCodecs)", codec.c_str());
  } else {
    log->Log("target has no hardware codec; restart without --codec for the tile viewer");
  }
}

}  // namespace tavmir::webui
