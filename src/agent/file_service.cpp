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
#include "protocol/records.h"

namespace tavmir::agent {

namespace fs = std::filesystem;
using namespace protocol;

namespace {

// reason turns a system error into the lower-case text the viewer sees.
std::string reason(const std::error_code& ec) { return base::ErrorCodeText(ec); }
std::string errnoReason(int e) { return base::ErrnoText(e); }

// lowerRune is the simple lower-case mapping of the Latin, Greek, Cyrillic
// and Armenian letters (the scripts file names on a host mostly use); every
// other code point maps to itself.
uint32_t lowerRune(uint32_t r) {
  auto evenUpper = [](uint32_t c) { return c % 2 == 0 ? c + 1 : c; };
  auto oddUpper = [](uint32_t c) { return c % 2 == 1 ? c + 1 : c; };
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE) return r == 0xD7 ? r : r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 0x69;
    if (r == 0x178) return 0xFF;
    if (r == 0x138 || r == 0x149 || r == 0x17F) return r;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return oddUpper(r);
    return evenUpper(r);
  }
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F)) return evenUpper(r);
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return oddUpper(r);
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r == 0x1E9E) return 0xDF;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return evenUpper(r);
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// decodeRune reads one UTF-8 sequence at s[i]; n = 0 for an invalid one
// (overlong, surrogate, beyond U+10FFFF, cut short).
uint32_t decodeRune(std::string_view s, size_t i, size_t& n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  n = 0;
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = r << 6 | (b(k) & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  n = len;
  return r;
}

// lower is the lower-case form a listing is ordered by: each letter mapped
// by lowerRune; in a name that is not plain ASCII, bytes that are not valid
// UTF-8 read as U+FFFD.
std::string lower(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (ascii || c < 0x80) {
      out += static_cast<char>(lowerRune(c));
      i++;
      continue;
    }
    size_t n = 0;
    uint32_t r = decodeRune(s, i, n);
    if (n == 0) {
      appendUTF8(out, 0xFFFD);
      i++;
      continue;
    }
    appendUTF8(out, lowerRune(r));
    i += n;
  }
  return out;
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
  for (auto& e : entries) keyed.emplace_back(lower(e.name), std::move(e));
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

Status FileService::download(const Sender& send, ByteView body) {
  auto req = DecodeAs<FileGetReq>(body);
  if (!req) return SendFailure(send, "malformed request");
  const std::string& path = req->path;

  // Open, then ask the open file (not the path again) for its details.
  // (Where the C library cannot open a directory at all, the failed open is
  // reported as the directory it is.)
  std::FILE* f = base::OpenFile(path, "rb");
  if (f == nullptr) {
    int err = errno;
    std::error_code ec;
    if (err != ENOENT && fs::is_directory(base::PathFromUTF8(path), ec)) return SendFailure(send, "path is a directory");
    return SendFailure(send, "open failed: open " + path + ": " + errnoReason(err));
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  OpenFileInfo info = statOpenFile(f);
  if (!info.ok) return SendFailure(send, "stat failed: stat " + path + ": " + errnoReason(info.err));
  if (info.isDir) return SendFailure(send, "path is a directory");

  FileMeta meta;
  meta.name = BaseName(path);
  meta.size = info.size;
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
  log_.Printf("received file: %s", target.c_str());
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
