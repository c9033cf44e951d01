// Request/answer exchanges of a keyed viewer session.
#include "viewer/viewer_internal.h"

namespace tavmir::viewer {

using namespace protocol;

// One round trip, with DecodeMonitors filling the list only once the answer's type has been
// checked.
Result<std::vector<MonitorInfo>> Session::Monitors() {
  if (auto st = writeApp(AppMonitorsReq, {}); !st) return tl::unexpected(st.error());
  // No bound here: with consent required, the host holds the first request
  // until its user decides.
  auto m = nextApp();
  if (!m) return tl::unexpected(m.error());
  // A refusal is read from AppStreamError here, while the file operations below read theirs from
  // AppFailure.
  if (m->type == AppStreamError) return MakeError(appError(m->body));
  if (m->type != AppMonitors) return MakeError("unexpected frame while listing monitors");
  std::vector<MonitorInfo> out;
  if (auto st = DecodeMonitors(m->body, out); !st) return tl::unexpected(st.error());
  return out;
}

// The wait is bounded by nextAppWithin, so a host that stays silent costs the caller the whole
// session, not just this listing.
Result<Session::Listing> Session::ListDir(const std::string& path) {
  if (auto st = writeAppJSON(AppFileList, Encode(FileListReq{path})); !st) return tl::unexpected(st.error());
  auto m = nextAppWithin();
  if (!m) return tl::unexpected(m.error());
  if (m->type == AppFailure) return MakeError(appError(m->body));
  if (m->type != AppFileListResp) return MakeError("unexpected frame while listing");
  FileListResp resp;
  if (auto st = Decode(m->body, resp); !st) return tl::unexpected(st.error());
  // Path and parent come from the host's answer, not from the argument.
  return Listing{resp.path, resp.parent, std::move(resp.entries)};
}

// Reads AppFileMeta, then chunks until AppFileEnd. The time bound applies to each message and not
// to the whole download. On failure the name and the bytes counted so far stay in the result
// beside the error.
Session::Transfer Session::GetStream(const std::string& path, const Writer& out) {
  Transfer t;
  auto fail = [&](Error e) {
    t.status = tl::unexpected(std::move(e));
    return t;
  };
  if (auto st = writeAppJSON(AppFileGet, Encode(FileGetReq{path})); !st) return fail(st.error());
  auto m = nextAppWithin();
  if (!m) return fail(m.error());
  if (m->type == AppFailure) return fail(appError(m->body));
  if (m->type != AppFileMeta) return fail(Error("unexpected frame while starting download"));
  FileMeta meta;
  if (auto st = Decode(m->body, meta); !st) return fail(st.error());
  t.name = meta.name;
  for (;;) {
    m = nextAppWithin();
    if (!m) return fail(m.error());
    switch (m->type) {
      case AppFileChunk: {
        // Progress is what the writer says it accepted, not the size of the chunk.
        auto n = out(m->body);
        if (!n) return fail(n.error());
        t.bytes += static_cast<int64_t>(*n);
        continue;
      }
      case AppFileEnd:
        return t;
      case AppFailure:
        return fail(appError(m->body));
      default:
        return fail(Error("unexpected frame during download"));
    }
  }
}

// Waits for AppFilePutReady before sending data, then for AppFilePutDone after the end mark. The
// size is only announced to the host; the loop runs until the reader returns 0.
Session::Transfer Session::PutStream(const std::string& path, int64_t size, const Reader& in) {
  Transfer t;
  auto fail = [&](Error e) {
    t.status = tl::unexpected(std::move(e));
    return t;
  };
  if (auto st = writeAppJSON(AppFilePut, Encode(FilePutReq{path, size})); !st) return fail(st.error());
  auto m = nextAppWithin();
  if (!m) return fail(m.error());
  if (m->type == AppFailure) return fail(appError(m->body));
  if (m->type != AppFilePutReady) return fail(Error("unexpected frame while starting upload"));
  Bytes buf(MaxFileChunk);
  for (;;) {
    auto n = in(buf.data(), buf.size());
    if (!n) return fail(n.error());
    // An empty input stops here on the first pass, so AppFileEnd follows the request with no chunk
    // between.
    if (*n == 0) break;
    if (auto st = writeApp(AppFileChunk, ByteView(buf.data(), *n)); !st) return fail(st.error());
    t.bytes += static_cast<int64_t>(*n);
  }
  if (auto st = writeApp(AppFileEnd, {}); !st) return fail(st.error());
  // The loop above only writes, so a failure the host reports in mid-upload is first read here.
  m = nextAppWithin();
  if (!m) return fail(m.error());
  if (m->type == AppFailure) return fail(appError(m->body));
  if (m->type != AppFilePutDone) return fail(Error("unexpected frame after upload"));
  return t;
}

// Sends only: the thread running the stream returns once it reads the host's AppStreamEnd.
Status Session::StopStream() { return writeApp(AppStreamStop, {}); }

Status Session::SendChat(const std::string& text) { return writeAppJSON(AppChat, Encode(ChatMessage{text})); }

Status Session::SendInput(const InputEvent& ev) { return writeAppJSON(AppInputEvent, Encode(ev)); }

Status Session::SetPrivacy(bool blank, bool blockInput) {
  return writeAppJSON(AppPrivacySet, Encode(PrivacySet{blank, blockInput}));
}

Status Session::StartAudio() { return writeApp(AppAudioStart, {}); }

Status Session::StopAudio() { return writeApp(AppAudioStop, {}); }

}  // namespace tavmir::viewer
