// The host's clipboard service: answers a viewer's AppClipGet with
// AppClipData and AppClipSet with AppClipAck (the dispatch forwards them only
// with the Clipboard permission).
//
//   AppClipGet  (any body)       -> AppClipData {available, text}
//                                   available false, text "" when the
//                                   clipboard cannot be reached or read
//   AppClipSet  ClipSet {text}   -> AppClipAck {ok} or {ok: false, error}
//                                   a body that does not decode: the decoding
//                                   error is returned, nothing is answered
//   other types                  -> ignored
//
// Clipboard failures are never logged; the viewer sees them only in these
// answers. Owned by the session's services; Handle runs on the relay-reading
// thread. The clipboard is shared (one system clipboard for every session).
#pragma once

#include <memory>

#include "agent/service.h"
#include "clipboard/clipboard.h"

namespace tavmir::agent {

std::unique_ptr<Service> NewClipboardService(std::shared_ptr<clipboard::Clipboard> clip);

}  // namespace tavmir::agent
