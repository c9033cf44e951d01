// tavmir_fake_ffmpeg: a stand-in for ffmpeg.exe in the Windows tests (wine
// cannot run the Linux ffmpeg as a child with pipes). It answers what the
// host asks of ffmpeg:
//
//   ... -encoders            lists one software encoder, libx264
//   ... -f lavfi ...         the probe encode: succeeds
//   ... -s WxH ... -g G ... -f h264|hevc pipe:1
//                            reads raw RGBA frames of W x H from standard
//                            input and writes one canned Annex-B access
//                            unit per whole frame: parameter sets and an
//                            IDR slice for frame 0 and every G-th frame
//                            after, a non-IDR slice otherwise; each slice
//                            carries the frame's number (8 hexadecimal
//                            digits: no zero byte, so never a start code)
//                            so a receiver can check order. Ends
//                            with status 0 at the end of its input.
//
// An encoder name other than libx264 fails at once, as a real ffmpeg
// without that encoder would ("Unknown encoder").
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool writeAll(HANDLE h, const std::string& s) {
  DWORD off = 0;
  while (off < s.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr) || n == 0) return false;
    off += n;
  }
  return true;
}

bool readFull(HANDLE h, std::vector<char>& buf) {
  DWORD off = 0;
  while (off < buf.size()) {
    DWORD n = 0;
    if (!::ReadFile(h, buf.data() + off, static_cast<DWORD>(buf.size() - off), &n, nullptr) || n == 0) return false;
    off += n;
  }
  return true;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

std::string number(uint32_t n) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", n);
  return hex;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  auto value = [&](const wchar_t* flag) -> std::wstring {
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == flag) return args[i + 1];
    }
    return L"";
  };
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE);
  for (const auto& a : args) {
    if (a == L"-encoders") {
      return writeAll(out, "Encoders:\r\n V....D libx264              fake H.264 encoder for tests\r\n") ? 0 : 1;
    }
  }
  if (value(L"-f") == L"lavfi") return 0;
  if (value(L"-c:v") != L"libx264") {
    writeAll(err, "Unknown encoder\n");
    return 1;
  }
  int w = 0, h = 0;
  if (std::swscanf(value(L"-s").c_str(), L"%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
    writeAll(err, "bad -s\n");
    return 1;
  }
  int gop = _wtoi(value(L"-g").c_str());
  if (gop <= 0) gop = 60;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::vector<char> frame(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  const std::string sps = bytes({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40});
  const std::string pps = bytes({0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
  for (uint32_t n = 0; readFull(in, frame); n++) {
    std::string au;
    if (n % static_cast<uint32_t>(gop) == 0) {
      au = sps + pps + bytes({0, 0, 0, 1, 0x65, 0x88, 0x84}) + number(n);
    } else {
      au = bytes({0, 0, 0, 1, 0x41, 0x9A, 0x02}) + number(n);
    }
    if (!writeAll(out, au)) return 1;
  }
  return 0;
}
