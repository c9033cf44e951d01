// File mode and the file manager routes.
//
// File operations read the session's replies themselves, so only one
// reader may run at a time: entering file mode stops the screen stream, and
// every operation holds the file gate, finds the mode still on, and waits
// for the stream to have ended before its first read. Leaving file mode
// waits for a running operation before the stream starts again.
//
// Downloads and uploads run the session's side on a transfer thread of
// their own, bridged to the request thread by a bounded queue, so that the
// answer can carry the host's refusal as its status and an upload never
// sends the host more than the size it declared.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "webui/http_internal.h"

namespace tavmir::webui {

using namespace std::chrono_literals;

// ---- file mode ----

bool serverState::waitStreamDone(std::chrono::milliseconds d) {
  std::shared_ptr<base::Event> done;
  {
    std::lock_guard lock(mu);
    done = streamDone;
  }
  if (!done) return true;
  auto [wctx, cancel] = base::WithTimeout(ctx, d);
  bool ok = done->Wait(wctx);
  cancel();
  return ok;
}

Status serverState::pauseForFiles() {
  std::lock_guard lock(streamMu);
  if (fileMode.load()) return OK();
  auto s = session();
  if (!s) return MakeError("not connected");
  stopStreamLocked(s);
  // File mode begins even when the stream does not end in time; the file
  // operations wait for it once more before they read.
  fileMode = true;
  return OK();
}

void serverState::resumeFromFiles() {
  std::lock_guard lock(streamMu);
  if (!fileMode.load()) return;
  // A running file operation still reads the session: let it finish.
  if (!fileGate.acquire(ctx)) return;
  fileMode = false;
  fileGate.release();
  beginStream();
}

namespace {

// fileOp holds the file gate for one operation.
class fileOp {
 public:
  explicit fileOp(serverState& st) : st_(st) {}
  ~fileOp() { release(); }
  fileOp(const fileOp&) = delete;
  fileOp& operator=(const fileOp&) = delete;

  // enter takes the gate and checks that the session may be read; on
  // failure the answer is filled.
  bool enter(call& c) {
    if (!st_.fileGate.acquire(st_.ctx)) {
      answerError(c.res, 503, "webui: server closed");
      return false;
    }
    held_ = true;
    if (!st_.inFileMode()) {
      answerError(c.res, 409, "open the file manager first");
      return false;
    }
    if (!st_.waitStreamDone(kFileStreamWait)) {
      answerError(c.res, 502, "stream did not stop");
      return false;
    }
    sess = st_.session();
    if (!sess) {
      answerError(c.res, 409, "not connected");
      return false;
    }
    return true;
  }
  void release() {
    if (held_) st_.fileGate.release();
    held_ = false;
  }

  std::shared_ptr<viewer::Session> sess;

 private:
  serverState& st_;
  bool held_ = false;
};

}  // namespace

void routeFsOpen(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  if (!st.isConnected()) return answerError(c.res, 409, "not connected");
  if (auto r = st.pauseForFiles(); !r) return answerError(c.res, 409, r.error().message());
  answerNoContent(c.res);
}

void routeFsClose(serverState& st, call& c) {
  if (!c.isPost()) return answerError(c.res, 405, "POST only");
  st.resumeFromFiles();
  answerNoContent(c.res);
}

void routeFsList(serverState& st, call& c) {
  if (!st.inFileMode()) return answerError(c.res, 409, "open the file manager first");
  fileOp op(st);
  if (!op.enter(c)) return;
  auto l = op.sess->ListDir(c.query("path"));
  op.release();
  if (!l) return answerError(c.res, 502, l.error().message());
  answerJSON(c.res, std::string(AsString(protocol::Encode(protocol::FileListResp{l->path, l->parent, l->entries}))));
}

// ---- download ----

namespace {

// download bridges one GetStream on its transfer thread to the answer.
struct download {
  base::Channel<Bytes> pieces{8};
  base::Event started;   // the first piece arrived, or the transfer ended
  base::Event finished;  // the transfer ended; result is set
  std::atomic<bool> clientGone{false};
  viewer::Session::Transfer result;
};

}  // namespace

void routeFsGet(serverState& st, call& c) {
  if (!st.inFileMode()) return answerError(c.res, 409, "open the file manager first");
  const std::string path = c.query("path");
  if (path.empty()) return answerError(c.res, 400, "path required");
  auto op = std::make_shared<fileOp>(st);
  if (!op->enter(c)) return;

  auto d = std::make_shared<download>();
  base::Context ctx = st.ctx;
  st.spawn([d, op, ctx, path] {
    d->result = op->sess->GetStream(path, [&](ByteView b) -> Result<size_t> {
      if (ctx.Done()) return MakeError("webui: server closed");
      // After the browser has gone the rest is still read (and dropped), so
      // that the session's next reader does not find stale chunks.
      if (!d->clientGone.load()) (void)d->pieces.Send(Bytes(b.begin(), b.end()), ctx);
      d->started.Set();
      return b.size();
    });
    op->release();
    d->pieces.Close();
    d->finished.Set();
    d->started.Set();
  });
  (void)d->started.Wait(st.ctx);

  if (d->finished.IsSet() && !d->result.status && d->result.bytes == 0) {
    // Refused before any byte: the browser sees the host's reason.
    st.log->Printf("file get %s: %s", quoteText(path).c_str(), d->result.status.error().what());
    return answerError(c.res, 502, d->result.status.error().message());
  }
  c.res.status = 200;
  c.res.set_header("Content-Disposition", "attachment");
  serverState* stp = &st;
  c.res.set_chunked_content_provider(
      "application/octet-stream",
      [d, stp, path](size_t, httplib::DataSink& sink) {
        for (;;) {
          auto piece = d->pieces.Recv(stp->ctx);
          if (!piece) break;
          if (!sink.write(reinterpret_cast<const char*>(piece->data()), piece->size())) {
            d->clientGone = true;
            d->pieces.Close();
            return false;
          }
        }
        d->finished.Wait(stp->ctx);
        if (!d->finished.IsSet() || !d->result.status) {
          std::string why = d->finished.IsSet() ? d->result.status.error().message() : "webui: server closed";
          stp->log->Printf("file get %s: %s", quoteText(path).c_str(), why.c_str());
          // Ending without the last chunk tells the browser the file is
          // incomplete.
          return false;
        }
        sink.done();
        return true;
      },
      [d](bool) {
        d->clientGone = true;
        d->pieces.Close();
      });
}

// ---- upload ----

namespace {

// upload bridges the request body (read on the request thread) to one
// PutStream on its transfer thread.
struct upload {
  base::Channel<Bytes> pieces{16};
  std::atomic<bool> longer{false};   // the body ran past the declared size
  std::atomic<bool> shorter{false};  // the body ended before the declared size
  bool sizeError = false;            // PutStream failed for a body of the wrong size (transfer thread)
  Bytes current;                     // the piece being handed to PutStream
  size_t pos = 0;
};

constexpr size_t kUploadPiece = 64 * 1024;

}  // namespace

void routeFsPut(serverState& st, call& c) {
  // Every refusal before the body is read leaves it unread.
  if (!c.isPost()) {
    c.closeAfter();
    return answerError(c.res, 405, "POST only");
  }
  c.closeAfter();
  if (!st.inFileMode()) return answerError(c.res, 409, "open the file manager first");
  const std::string path = c.query("path");
  if (path.empty()) return answerError(c.res, 400, "path required");
  int64_t size = -1;
  std::string declared = c.req.has_header("Content-Length") ? c.req.get_header_value("Content-Length")
                                                             : c.req.get_header_value("X-Size");
  if (!declared.empty()) {
    int64_t v = 0;
    auto r = std::from_chars(declared.data(), declared.data() + declared.size(), v);
    if (r.ec == std::errc() && r.ptr == declared.data() + declared.size()) size = v;
  }
  if (size < 0) return answerError(c.res, 411, "unknown upload size");

  fileOp op(st);
  if (!op.enter(c)) return;

  auto u = std::make_shared<upload>();
  viewer::Session::Transfer result;
  std::jthread transfer([&, u] {
    result = op.sess->PutStream(path, size, [u](uint8_t* buf, size_t n) -> Result<size_t> {
      size_t filled = 0;
      while (filled < n) {
        if (u->pos == u->current.size()) {
          // Wait for the next piece only when nothing is filled yet.
          auto next = filled == 0 ? u->pieces.Recv() : u->pieces.TryRecv();
          if (!next) break;
          u->current = std::move(*next);
          u->pos = 0;
        }
        size_t k = std::min(n - filled, u->current.size() - u->pos);
        std::memcpy(buf + filled, u->current.data() + u->pos, k);
        u->pos += k;
        filled += k;
      }
      if (filled > 0) return filled;
      // The body is over: no end is sent for a body of the wrong size, so
      // the host drops what it received.
      u->sizeError = u->longer.load() || u->shorter.load();
      if (u->longer.load()) return MakeError("upload longer than its declared size");
      if (u->shorter.load()) return MakeError("upload ended before its declared size");
      return size_t{0};
    });
    // PutStream may stop early (the host refused): the body reader ends.
    u->pieces.Close();
  });

  int64_t received = 0;
  Bytes pending;
  auto flush = [&] {
    if (pending.empty()) return true;
    bool ok = u->pieces.Send(std::move(pending), st.ctx);
    pending = Bytes();
    return ok;
  };
  bool complete = (*c.reader)([&](const char* data, size_t n) {
    // Never more than the declared size goes to the host.
    size_t room = static_cast<size_t>(size - received);
    size_t take = std::min(n, room);
    pending.insert(pending.end(), data, data + take);
    received += static_cast<int64_t>(take);
    if (take < n) {
      u->longer = true;
      return false;
    }
    if (pending.size() >= kUploadPiece) return flush();
    return true;
  });
  (void)flush();
  if (received < size && !u->longer.load()) u->shorter = true;
  u->pieces.Close();
  transfer.join();
  op.release();

  if (!result.status) {
    int status = u->sizeError ? 400 : 502;
    return answerError(c.res, status, result.status.error().message());
  }
  c.close = !complete;
  answerJSON(c.res, "{\"ok\":true,\"sent\":" + std::to_string(result.bytes) + "}");
}

}  // namespace tavmir::webui
