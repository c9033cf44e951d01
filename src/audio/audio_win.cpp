// Loopback capture of the default playback device with WASAPI: the Core
// Audio interfaces through COM (multithreaded apartment), shared mode, a
// 200 ms buffer, mixed down to mono 16-bit samples (downmix.h).
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "audio/audio_win.h"
#include "audio/downmix.h"

namespace tavmir::audio {

namespace {

constexpr DWORD kLoopback = 0x00020000;      // AUDCLNT_STREAMFLAGS_LOOPBACK
constexpr REFERENCE_TIME kBuffer = 2000000;  // 200 ms in 100-ns units
constexpr DWORD kSilentFlag = 0x2;           // AUDCLNT_BUFFERFLAGS_SILENT
constexpr WORD kFormatFloat = 3;             // WAVE_FORMAT_IEEE_FLOAT
constexpr WORD kFormatExtensible = 0xFFFE;   // WAVE_FORMAT_EXTENSIBLE
constexpr int kMaxPackets = 64;
// Silence stands in for sound only when nothing came for this long: the
// device's packets and the caller's ticks are not in step, and a tick that
// falls between two packets must not put a gap into a tone (10 ms of
// silence per such tick stretched a 440 Hz tone to 431 Hz).
constexpr auto kStarved = std::chrono::milliseconds(30);

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

class wasapiCapturer final : public Capturer {
 public:
  ~wasapiCapturer() override { (void)Close(); }

  // open runs the opening steps; on failure everything obtained is
  // released and the error names the step.
  Status open(WasapiSource source) {
    (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto fail = [this](const char* what) {
      releaseAll();
      return MakeError(what);
    };
    if (::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                           reinterpret_cast<void**>(&enumerator_)) != S_OK ||
        enumerator_ == nullptr) {
      return fail("audio: MMDeviceEnumerator unavailable");
    }
    const bool loopback = source == WasapiSource::Loopback;
    if (enumerator_->GetDefaultAudioEndpoint(loopback ? eRender : eCapture, eConsole, &device_) != S_OK ||
        device_ == nullptr) {
      return fail(loopback ? "audio: no default render endpoint" : "audio: no default capture endpoint");
    }
    if (device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_)) != S_OK ||
        client_ == nullptr) {
      return fail("audio: IAudioClient activate failed");
    }
    WAVEFORMATEX* mix = nullptr;
    if (client_->GetMixFormat(&mix) != S_OK || mix == nullptr) return fail("audio: GetMixFormat failed");
    rate_ = static_cast<int>(mix->nSamplesPerSec);
    channels_ = mix->nChannels;
    bits_ = mix->wBitsPerSample;
    isFloat_ = mix->wFormatTag == kFormatFloat || (mix->wFormatTag == kFormatExtensible && bits_ == 32);
    frameBytes_ = (bits_ / 8) * channels_;
    HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, loopback ? kLoopback : 0, kBuffer, 0, mix, nullptr);
    ::CoTaskMemFree(mix);
    if (hr != S_OK) return fail("audio: IAudioClient.Initialize failed");
    if (client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture_)) != S_OK ||
        capture_ == nullptr) {
      return fail("audio: GetService(CaptureClient) failed");
    }
    if (client_->Start() != S_OK) return fail("audio: IAudioClient.Start failed");
    started_ = true;
    if (rate_ <= 0 || channels_ <= 0 || frameBytes_ <= 0) {
      (void)Close();
      return MakeError("audio: bad mix format");
    }
    silence_ = SilenceSamples(rate_);
    lastData_ = std::chrono::steady_clock::now();
    return OK();
  }

  Result<std::vector<int16_t>> Capture() override {
    std::vector<int16_t> out;
    bool any = false;
    for (int i = 0; capture_ != nullptr && i < kMaxPackets; i++) {
      UINT32 size = 0;
      if (capture_->GetNextPacketSize(&size) != S_OK || size == 0) break;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      if (capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) break;
      if (frames > 0) {
        any = true;
        if ((flags & kSilentFlag) != 0 || data == nullptr) {
          out.insert(out.end(), frames, 0);
        } else {
          auto mono = downmixMono(ByteView(data, static_cast<size_t>(frames) * static_cast<size_t>(frameBytes_)),
                                  channels_, bits_, isFloat_);
          out.insert(out.end(), mono.begin(), mono.end());
        }
      }
      capture_->ReleaseBuffer(frames);
    }
    const auto now = std::chrono::steady_clock::now();
    if (any) {
      lastData_ = now;
    } else if (now - lastData_ >= kStarved) {
      out.assign(static_cast<size_t>(silence_), 0);
    }
    return out;
  }

  audio::Format Format() const override { return {rate_, 1}; }

  Status Close() override {
    if (started_ && client_ != nullptr) client_->Stop();
    started_ = false;
    releaseAll();
    return OK();
  }

 private:
  void releaseAll() {
    release(capture_);
    release(client_);
    release(device_);
    release(enumerator_);
  }

  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* device_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  bool started_ = false;
  int rate_ = 0, channels_ = 0, bits_ = 0, frameBytes_ = 0, silence_ = 0;
  bool isFloat_ = false;
  std::chrono::steady_clock::time_point lastData_;  // when a packet last came
};

}  // namespace

Result<std::unique_ptr<Capturer>> NewWasapiCapturer(WasapiSource source) {
  auto c = std::make_unique<wasapiCapturer>();
  if (auto st = c->open(source); !st) return tl::unexpected(st.error());
  return std::unique_ptr<Capturer>(std::move(c));
}

Result<std::unique_ptr<Capturer>> NewCapturer() {
  const char* seam = std::getenv("TAVMIR_AUDIO_CAPTURE_DEVICE");
  return NewWasapiCapturer(seam != nullptr && std::string(seam) == "1" ? WasapiSource::CaptureDevice
                                                                       : WasapiSource::Loopback);
}

}  // namespace tavmir::audio
