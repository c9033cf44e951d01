// File service of one viewer session: directory listing, download and
// upload, driven by the viewer's AppFileList / AppFileGet / AppFilePut /
// AppFileChunk / AppFileEnd messages (and AppPing, answered with AppPong).
//
// Owned by the session's Services; called only on the session's worker
// thread, so it has no lock. Paths are host paths exactly as the viewer sends them
// (absolute, or relative to the working directory), used with the rights of
// the user running the host.
//
// Exchanges (viewer -> host, host -> viewer):
//
//   listing:  AppFileList{path}        -> AppFileListResp{path,parent,entries}
//                                       | AppFailure{message}
//   download: AppFileGet{path}         -> AppFileMeta{name,size}
//                                          AppFileChunk * n (<= 65,536 bytes each)
//                                          AppFileEnd (empty) | AppFailure
//                                       | AppFailure
//   upload:   AppFilePut{path,size}    -> AppFilePutReady | AppFailure
//             AppFileChunk * n, AppFileEnd
//                                      -> AppFilePutDone | AppFailure
//
// An upload is written to a temporary file beside the target and renamed
// over the target on AppFileEnd. Aborting (a new put, a chunk beyond the
// declared size, a failed chunk write, Reset) deletes only the temporary
// file, so an aborted upload never harms an existing file of that name. A
// replaced file keeps its permission bits, and a target that is a symbolic
// link is written through (the file it points to is replaced, not the link).
//
// A listing is ordered directories first, then by the lower-case form of
// the name (Latin, Greek, Cyrillic and Armenian letters folded), byte by
// byte.
//
// Errors returned by Handle (logged by the relay loop as data-channel errors,
// nothing is sent): "unexpected chunk: no active upload", "unexpected end: no
// active upload", "upload exceeded declared size", "write <path>: <reason>",
// and send errors. Failures the viewer must see go out as AppFailure with the
// texts "malformed request", "list failed: ...", "open failed: ...", "stat
// failed: ...", "path is a directory", "read failed: ...", "mkdir failed:
// ...", "create failed: ...", "close failed: ...", "rename failed: ...".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/service.h"
#include "base/context.h"
#include "base/log.h"

namespace tavmir::agent {

class FileService {
 public:
  explicit FileService(base::Logger& log) : log_(log) {}
  ~FileService() { Reset(); }
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // ctx is the session's lifetime: a download stops between two chunks when
  // it ends.
  [[nodiscard]] Status Handle(const Sender& send, protocol::AppType t, ByteView body,
                              const base::Context& ctx = base::Background());
  // Reset aborts an open upload (its temporary file is deleted).
  void Reset() { abortUpload(); }

  bool uploading() const { return putFile_ != nullptr; }

 private:
  [[nodiscard]] Status list(const Sender& send, ByteView body);
  [[nodiscard]] Status download(const Sender& send, ByteView body, const base::Context& ctx);
  [[nodiscard]] Status beginUpload(const Sender& send, ByteView body);
  [[nodiscard]] Status storeChunk(ByteView body);
  [[nodiscard]] Status finishUpload(const Sender& send);
  void abortUpload();

  base::Logger& log_;
  std::FILE* putFile_ = nullptr;  // open temporary file of the upload, or null
  std::string putTemp_;           // its path
  std::string putDest_;           // the file it replaces on AppFileEnd
  std::string putTarget_;         // the path the viewer asked for
  int64_t putLeft_ = 0;           // bytes the viewer may still send
};

// Helpers shared with tests.
// failure sends AppFailure with AppError{message}.
[[nodiscard]] Status SendFailure(const Sender& send, const std::string& message);
// BaseName is the last element of a path ("." for empty, the separator for
// a path of separators only), trailing separators ignored.
std::string BaseName(const std::string& path);

}  // namespace tavmir::agent
