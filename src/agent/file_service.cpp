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
#include "protocol/records.h"

namespace tavmir::agent {

namespace fs = std::filesystem;
using namespace protocol;

namespace {

// reason turns a system error into the lower-case text the viewer sees.
std::string reason(const std::error_code& ec) { return base::ErrnoText(ec.value()); }
std::string errnoReason(int e) { return base::ErrnoText(e); }

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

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

fs::path parentOf(const fs::path& abs) {
  if (abs == abs.root_path() || !abs.has_parent_path()) return abs;
  return abs.parent_path();
}

// tempPathFor names a fresh temporary file beside target.
std::string tempPathFor(const fs::path& target) {
  std::random_device rd;
  uint8_t r[6];
  for (auto& b : r) b = static_cast<uint8_t>(rd());
  fs::path dir = target.parent_path();
  std::string name = "." + target.filename().string() + "." + base::HexEncode(ByteView(r, sizeof r)) + ".part";
  return (dir / name).string();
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

Status FileService::Handle(const Sender& send, AppType t, ByteView body) {
  switch (t) {
    case AppPing:
      return send(AppPong, body);
    case AppFileGet:
      return download(send, body);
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
  if (path.empty()) {
    auto home = userHomeDir();
    path = home ? *home : ".";
  }
  fs::path abs = cleanAbs(fs::path(path));

  std::error_code ec;
  fs::directory_iterator it(abs, ec);
  if (ec) return SendFailure(send, "list failed: open " + abs.string() + ": " + reason(ec));
  std::vector<FileEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    FileEntry e;
    e.name = it->path().filename().string();
    // Details of the entry itself: a link is reported as what it is.
    EntryInfo info = lstatEntry(it->path().string());
    if (info.ok) {
      e.isDir = info.isDir;
      e.size = info.size;
      e.mod = info.mod;
    } else {
      std::error_code sec;
      e.isDir = it->is_directory(sec);
    }
    entries.push_back(std::move(e));
  }
  if (ec) return SendFailure(send, "list failed: readdir " + abs.string() + ": " + reason(ec));
  // Read order is unspecified: fix it by name first, then directories before
  // files and case-insensitive name order within each group.
  std::sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return lower(a.name) < lower(b.name);
  });

  FileListResp resp;
  resp.path = abs.string();
  resp.parent = parentOf(abs).string();
  resp.entries = std::move(entries);
  return send(AppFileListResp, Encode(resp));
}

Status FileService::download(const Sender& send, ByteView body) {
  auto req = DecodeAs<FileGetReq>(body);
  if (!req) return SendFailure(send, "malformed request");
  const std::string& path = req->path;

  std::error_code ec;
  bool isDir = fs::is_directory(fs::path(path), ec);
  std::FILE* f = isDir ? nullptr : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (isDir) return SendFailure(send, "path is a directory");
    return SendFailure(send, "open failed: open " + path + ": " + errnoReason(errno));
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  auto size = fs::file_size(fs::path(path), ec);
  if (ec) return SendFailure(send, "stat failed: stat " + path + ": " + reason(ec));

  FileMeta meta;
  meta.name = BaseName(path);
  meta.size = static_cast<int64_t>(size);
  if (auto st = send(AppFileMeta, Encode(meta)); !st) return st;

  std::vector<uint8_t> buf(MaxFileChunk);
  for (;;) {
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

  fs::path target(req->path);
  fs::path dir = target.parent_path();
  std::error_code ec;
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return SendFailure(send, "mkdir failed: mkdir " + dir.string() + ": " + reason(ec));
  }
  if (fs::is_directory(target, ec)) {
    return SendFailure(send, "create failed: open " + req->path + ": " + errnoReason(EISDIR));
  }
  std::string temp = tempPathFor(target);
  std::FILE* f = openNewFile(temp);
  if (f == nullptr) return SendFailure(send, "create failed: open " + req->path + ": " + errnoReason(errno));
  putFile_ = f;
  putTemp_ = std::move(temp);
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
  std::string temp = std::move(putTemp_), target = std::move(putTarget_);
  putTemp_.clear();
  putTarget_.clear();
  std::error_code ec;
  if (std::fclose(f) != 0) {
    int err = errno;
    fs::remove(temp, ec);
    return SendFailure(send, "close failed: close " + target + ": " + errnoReason(err));
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(temp, rec);
    return SendFailure(send, "rename failed: rename " + target + ": " + reason(ec));
  }
  log_.Printf("received file: %s", target.c_str());
  return send(AppFilePutDone, {});
}

void FileService::abortUpload() {
  if (putFile_ == nullptr) return;
  std::fclose(putFile_);
  putFile_ = nullptr;
  std::error_code ec;
  fs::remove(putTemp_, ec);
  putTemp_.clear();
  putTarget_.clear();
  putLeft_ = 0;
}

}  // namespace tavmir::agent
