// The set of services of one viewer session and the dispatch of decrypted
// messages to them under the viewer's permissions.
//
// Owned by the agent session; Handle, Reset and SetPermissions run on the
// session's worker thread only. Services started by the pluggable services run
// threads of their own; Reset stops and awaits them.
//
// Dispatch (a dropped message gets no answer and causes no error):
//
//   AppType                                  gate       handler
//   AppMonitorsReq                           none       monitor list
//   AppStreamStart, AppStreamStop            none       stream service
//   AppInputProbe, AppInputEvent             Control    input service; without
//                                                       Control the probe gets
//                                                       InputSupport{false, "view-only:
//                                                       control not permitted by the host"}
//   AppClipGet, AppClipSet                   Clipboard  clipboard service
//   AppAudioStart, AppAudioStop              Audio      audio service
//   AppChat                                  none       chat (logged)
//   AppPrivacySet                            Control    privacy controller
//   AppPing, AppFileGet, AppFileChunk,       Files      file service
//   AppFileEnd, AppFilePut, AppFileList
//   every other value                        -          dropped
#pragma once

#include <memory>
#include <string>

#include "agent/capture.h"
#include "agent/file_service.h"
#include "agent/hub.h"
#include "agent/service.h"
#include "base/log.h"

namespace tavmir::agent {

inline constexpr std::string_view InputDeniedReason = "view-only: control not permitted by the host";
// Chat lines are logged cut to this many bytes.
inline constexpr size_t MaxChatLog = 2000;

class Services {
 public:
  // capture is the host's shared capture provider; null: one of its own
  // made with factories.capturer.
  Services(base::Logger& log, Permissions perms, const ServiceFactories& factories,
           std::shared_ptr<CaptureProvider> capture = nullptr);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Handle routes one decrypted message; its error is the service's (logged
  // by the caller as a data-channel error).
  // ctx is the session's lifetime (a download stops when it ends).
  [[nodiscard]] Status Handle(const Sender& send, const MediaChannel* media, protocol::AppType t, ByteView body,
                              const base::Context& ctx = base::Background());
  // Reset stops the stream and audio, aborts an open upload and closes the
  // privacy controller (restoring screen and local input).
  void Reset();

  void SetPermissions(Permissions p) { perms_ = p; }
  Permissions permissions() const { return perms_; }
  const std::shared_ptr<CaptureProvider>& capture() const { return capture_; }

  // sendInputDenied answers AppInputSupport{false, InputDeniedReason}.
  [[nodiscard]] static Status sendInputDenied(const Sender& send);
  // setPrivacy decodes PrivacySet (its decoding error is returned) and sets
  // the controller; without a controller the record is only decoded.
  [[nodiscard]] Status setPrivacy(ByteView body);

 private:
  void chat(ByteView body);

  base::Logger& log_;
  Permissions perms_;
  std::shared_ptr<CaptureProvider> capture_;
  std::unique_ptr<Service> stream_, input_, clipboard_, audio_;
  std::unique_ptr<privacy::Controller> privacy_;
  FileService files_;
  bool reset_ = false;  // Reset ran (the destructor then does not repeat it)
};

}  // namespace tavmir::agent
