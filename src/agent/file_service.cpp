#include "agent/file_service.h"
#include "base/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "agent/fs.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/text.h"
#include "protocol/records.h"

namespace tavmir::agent {

namespace fs = std::filesystem;
using namespace protocol;

namespace {

// reason turns a system error into the lower-case text the viewer sees.
std::string reason(const std::error_code& ec) { return base::ErrorCodeText(ec); }
std::string errnoReason(int e) { return base::ErrnoText(e); }

// cleanAbs makes p absolute and lexically clean, without a trailing
// separator except at a root. On failure p is used unchanged.
fs::path cleanAbs(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  abs = abs.lexically_normal();
  while (!abs.has_filename() && abs != abs.root_path() && abs.has_parent_path()) abs = abs.parent_path();
  return abs;
}

// hasNul: a path with a NUL byte would be cut short by the system calls,
// naming another file than the viewer asked for.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

fs::path parentOf(const fs::path& abs) {
  if (abs == abs.root_path() || !abs.has_parent_path()) return abs;
  return abs.parent_path();
}

// tempPathFor names a fresh temporary file beside target. The target's
// name is cut (at a character boundary) so that a long name still leaves
// room for the prefix and suffix within the usual 255-byte name limit.
std::string tempPathFor(const fs::path& target) {
  constexpr size_t kMaxNamePart = 120;
  std::random_device rd;
  uint8_t r[6];
  for (auto& b : r) b = static_cast<uint8_t>(rd());
  fs::path dir = target.parent_path();
  std::string base = base::PathToUTF8(target.filename());
  if (base.size() > kMaxNamePart) {
    size_t cut = kMaxNamePart;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) cut--;
    base.resize(cut);
  }
  std::string name = "." + base + "." + base::HexEncode(ByteView(r, sizeof r)) + ".part";
  return base::PathToUTF8(dir / base::PathFromUTF8(name));
}

// uploadDestination is the file an upload to target replaces: target
// itself, or, when target is a symbolic link, the file it points to (so an
// upload writes through the link, as creating the path would).
fs::path uploadDestination(const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
  fs::path resolved = fs::weakly_canonical(target, ec);
  return ec ? target : resolved;
}

}  // namespace

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  auto isSep = [](char c) { return c == '/' || c == fs::path::preferred_separator; };
  size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) end--;
  if (end == 0) return std::string(1, path[0]);
  size_t start = end;
  while (start > 0 && !isSep(path[start - 1])) start--;
  return path.substr(start, end - start);
}

Status SendFailure(const Sender& send, const std::string& message) {
  return send(AppFailure, Encode(protocol::AppError{message}));
}

Status FileService::Handle(const Sender& send, AppType t, ByteView body, const base::Context& ctx) {
  switch (t) {
    case AppPing:
      return send(AppPong, body);
    case AppFileGet:
      return download(send, body, ctx);
    case AppFileChunk:
      return storeChunk(body);
    case AppFileEnd:
      return finishUpload(send);
    case AppFilePut:
      return beginUpload(send, body);
    case AppFileList:
      return list(send, body);
    default:
      return OK();
  }
}

Status FileService::list(const Sender& send, ByteView body) {
  auto req = DecodeAs<FileListReq>(body);
  if (!req) return SendFailure(send, "malformed request");
  std::string path = req->path;
  if (hasNul(path)) return SendFailure(send, "list failed: open " + path + ": " + errnoReason(EINVAL));
  if (path.empty()) {
    auto home = base::UserHomeDir();
    path = home ? *home : ".";
  }
  fs::path abs = cleanAbs(base::PathFromUTF8(path));

  std::error_code ec;
  fs::directory_iterator it(abs, ec);
  if (ec) return SendFailure(send, "list failed: open " + base::PathToUTF8(abs) + ": " + reason(ec));
  std::vector<FileEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    FileEntry e;
    e.name = base::PathToUTF8(it->path().filename());
    // Details of the entry itself: a link is reported as what it is.
    EntryInfo info = lstatEntry(base::PathToUTF8(it->path()));
    if (info.ok) {
      e.isDir = info.isDir;
      e.size = info.size;
      e.mod = info.mod;
    } else {
      std::error_code sec;
      e.isDir = fs::is_directory(it->symlink_status(sec));  // the entry itself, not a link's target
    }
    entries.push_back(std::move(e));
  }
  if (ec) return SendFailure(send, "list failed: readdir " + base::PathToUTF8(abs) + ": " + reason(ec));
  // Directories before files; within each group by the lower-case name,
  // byte by byte. The exact name breaks ties, so the order does not depend
  // on the order the directory was read in.
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(base::FoldCase(e.name), std::move(e));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.isDir != b.second.isDir) return a.second.isDir;
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });

  FileListResp resp;
  resp.path = base::PathToUTF8(abs);
  resp.parent = base::PathToUTF8(parentOf(abs));
  for (auto& [key, e] : keyed) resp.entries.push_back(std::move(e));
  return send(AppFileListResp, Encode(resp));
}

Status FileService::download(const Sender& send, ByteView body, const base::Context& ctx) {
  auto req = DecodeAs<FileGetReq>(body);
  if (!req) return SendFailure(send, "malformed request");
  const std::string& path = req->path;

  if (hasNul(path)) return SendFailure(send, "open failed: open " + path + ": " + errnoReason(EINVAL));

  // Only regular files are served: a FIFO would block the open, a device
  // like /dev/zero never ends, a terminal would swallow the local typing.
  RegularFile rf = openRegularFile(path);
  if (rf.isDir) return SendFailure(send, "path is a directory");
  if (rf.notRegular) return SendFailure(send, "not a regular file");
  if (rf.f == nullptr) return SendFailure(send, "open failed: open " + path + ": " + errnoReason(rf.err));
  std::FILE* f = rf.f;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  FileMeta meta;
  meta.name = BaseName(path);
  meta.size = rf.size;
  if (auto st = send(AppFileMeta, Encode(meta)); !st) return st;

  std::vector<uint8_t> buf(MaxFileChunk);
  for (;;) {
    if (ctx.Done()) return OK();  // the session ended: nobody reads the rest
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) {
      if (auto st = send(AppFileChunk, ByteView(buf.data(), n)); !st) return st;
    }
    if (n < buf.size()) {
      if (std::ferror(f)) return SendFailure(send, "read failed: read " + path + ": " + errnoReason(errno));
      break;
    }
  }
  return send(AppFileEnd, {});
}

Status FileService::beginUpload(const Sender& send, ByteView body) {
  auto req = DecodeAs<FilePutReq>(body);
  if (!req) return SendFailure(send, "malformed request");
  abortUpload();
  if (hasNul(req->path)) {
    return SendFailure(send, "create failed: open " + req->path + ": " + errnoReason(EINVAL));
  }

  fs::path target = base::PathFromUTF8(req->path);
  fs::path dir = target.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return SendFailure(send, "mkdir failed: mkdir " + base::PathToUTF8(dir) + ": " + reason(ec));
  }
  fs::path dest = uploadDestination(target);
  auto existing = fs::status(dest, ec);
  if (fs::is_directory(existing)) {
    return SendFailure(send, "create failed: open " + req->path + ": " + errnoReason(EISDIR));
  }
  // The upload is written under a shorter temporary name: a final name the
  // folder cannot hold must fail now, not after all the data arrived.
  if (nameTooLong(base::PathToUTF8(dest))) {
    return SendFailure(send, "create failed: open " + req->path + ": " + errnoReason(ENAMETOOLONG));
  }
  std::string temp = tempPathFor(dest);
  std::FILE* f = openNewFile(temp);
  if (f == nullptr) return SendFailure(send, "create failed: open " + req->path + ": " + errnoReason(errno));
  // A replaced file keeps its permission bits (set before any data arrives,
  // so a private file's new content is never more readable than the old).
  if (fs::is_regular_file(existing)) {
    std::error_code pec;
    fs::permissions(base::PathFromUTF8(temp), existing.permissions(), fs::perm_options::replace, pec);
  }
  putFile_ = f;
  putTemp_ = std::move(temp);
  putDest_ = base::PathToUTF8(dest);
  putTarget_ = req->path;
  putLeft_ = req->size;
  return send(AppFilePutReady, {});
}

Status FileService::storeChunk(ByteView body) {
  if (putFile_ == nullptr) return MakeError("unexpected chunk: no active upload");
  if (static_cast<int64_t>(body.size()) > putLeft_) {
    abortUpload();
    return MakeError("upload exceeded declared size");
  }
  if (body.empty()) return OK();
  size_t n = std::fwrite(body.data(), 1, body.size(), putFile_);
  int err = errno;
  if (n == body.size() && std::fflush(putFile_) != 0) {
    err = errno;
    n = 0;
  }
  if (n != body.size()) {
    std::string target = putTarget_;
    abortUpload();
    return MakeError("write " + target + ": " + errnoReason(err));
  }
  putLeft_ -= static_cast<int64_t>(n);
  return OK();
}

Status FileService::finishUpload(const Sender& send) {
  if (putFile_ == nullptr) return MakeError("unexpected end: no active upload");
  std::FILE* f = putFile_;
  putFile_ = nullptr;
  std::string temp = std::move(putTemp_), dest = std::move(putDest_), target = std::move(putTarget_);
  putTemp_.clear();
  putDest_.clear();
  putTarget_.clear();
  std::error_code ec;
  if (std::fclose(f) != 0) {
    int err = errno;
    fs::remove(base::PathFromUTF8(temp), ec);
    return SendFailure(send, "close failed: close " + target + ": " + errnoReason(err));
  }
  fs::rename(base::PathFromUTF8(temp), base::PathFromUTF8(dest), ec);
  if (ec) {
    std::error_code rec;
    fs::remove(base::PathFromUTF8(temp), rec);
    return SendFailure(send, "rename failed: rename " + target + ": " + reason(ec));
  }
  log_.Printf("received file: %s", base::Quote(target).c_str());
  return send(AppFilePutDone, {});
}

void FileService::abortUpload() {
  if (putFile_ == nullptr) return;
  std::fclose(putFile_);
  putFile_ = nullptr;
  std::error_code ec;
  fs::remove(base::PathFromUTF8(putTemp_), ec);
  putTemp_.clear();
  putDest_.clear();
  putTarget_.clear();
  putLeft_ = 0;
}

}  // namespace tavmir::agent
