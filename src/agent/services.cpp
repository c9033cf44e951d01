/*
 * Takes the decrypted messages of one viewer session, checks the viewer's permission for the type
 * and hands the message to the matching service. The services are made once from the factories and
 * torn down together by Reset, which the destructor runs if nobody has. A dropped message returns
 * OK, so the caller cannot tell a denied or absent service from a handled message.
 */
#include "agent/services.h"

#include "base/text.h"
#include "protocol/records.h"

namespace tavmir::agent {

using namespace protocol;

// capture_ is set before the body runs the factories, so stream and input share one provider. An
// empty factory leaves its pointer null, which route and Reset test.
Services::Services(base::Logger& log, Permissions perms, const ServiceFactories& f,
                   std::shared_ptr<CaptureProvider> capture)
    : log_(log),
      perms_(perms),
      capture_(capture ? std::move(capture) : std::make_shared<CaptureProvider>(f.capturer)),
      files_(log) {
  if (f.stream) stream_ = f.stream(log, capture_);
  if (f.input) input_ = f.input(log, capture_);
  if (f.clipboard) clipboard_ = f.clipboard(log);
  if (f.audio) audio_ = f.audio(log);
  if (f.privacy) privacy_ = f.privacy(log);
}

Services::~Services() {
  if (!reset_) Reset();
}

Status Services::Handle(const Sender& send, const MediaChannel* media, AppType t, ByteView body,
                        const base::Context& ctx) {
  auto route = [&](const std::unique_ptr<Service>& svc) -> Status {
    if (!svc) return OK();  // service not available on this host: dropped
    return svc->HandleWithin(send, media, t, body, ctx);
  };
  switch (t) {
    case AppMonitorsReq:
      return SendMonitors(*capture_, send);
    case AppStreamStart:
    case AppStreamStop:
      return route(stream_);
    case AppInputProbe:
      // A denied probe is answered; a denied event below is dropped in silence.
      if (!perms_.Control) return sendInputDenied(send);
      return route(input_);
    case AppInputEvent:
      if (!perms_.Control) return OK();
      return route(input_);
    case AppClipGet:
    case AppClipSet:
      if (!perms_.Clipboard) return OK();
      return route(clipboard_);
    case AppAudioStart:
    case AppAudioStop:
      if (!perms_.Audio) return OK();
      return route(audio_);
    case AppChat:
      chat(body);
      return OK();
    case AppPrivacySet:
      if (!perms_.Control) return OK();
      return setPrivacy(body);
    // Ping shares the Files gate: without that permission the viewer gets no pong.
    case AppPing:
    case AppFileGet:
    case AppFileChunk:
    case AppFileEnd:
    case AppFilePut:
    case AppFileList:
      if (!perms_.Files) return OK();
      return files_.Handle(send, t, body, ctx);
    default:
      return OK();  // a type no service knows: dropped
  }
}

void Services::Reset() {
  // Only the destructor looks at this flag; a second direct call would reset the services again.
  reset_ = true;
  if (stream_) stream_->Reset();
  if (audio_) audio_->Reset();
  if (input_) input_->Reset();
  if (clipboard_) clipboard_->Reset();
  files_.Reset();
  if (privacy_) privacy_->Close();
}

Status Services::sendInputDenied(const Sender& send) {
  InputSupport s;
  s.supported = false;
  s.reason = std::string(InputDeniedReason);
  return send(AppInputSupport, Encode(s));
}

Status Services::setPrivacy(ByteView body) {
  auto rec = DecodeAs<PrivacySet>(body);
  if (!rec) return tl::unexpected(rec.error());
  // Decoding comes first, so a malformed record is an error even without a controller.
  if (privacy_) privacy_->Set(rec->blank, rec->blockInput);
  return OK();
}

void Services::chat(ByteView body) {
  auto msg = DecodeAs<ChatMessage>(body);
  // Unlike a bad privacy record, undecodable chat is ignored without an error.
  if (!msg || msg->text.empty()) return;
  // The viewer's text goes into the log quoted, so it can neither forge a
  // log line nor steer the terminal; the cut never splits a character.
  log_.Log("message from viewer: " + base::Quote(base::CutUTF8(msg->text, MaxChatLog)));
}

}  // namespace tavmir::agent
