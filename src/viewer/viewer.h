// The viewer's side of a remote session.
//
// Connect dials the relay over TLS, asks it for a device, runs the
// initiator's half of the key exchange, checks the host's identity against a
// pin or the known-peers file (trust on first use), answers the unattended
// challenge and returns a keyed Session. The session's operations are short
// request/answer exchanges of sealed application messages.
//
// Session: owned by its caller (the app server), who must Close it. writeApp
// and the send-only operations (StopStream, SendChat, SendInput, SetPrivacy)
// may be called from any thread at once; everything that reads (nextApp,
// Monitors, ListDir, GetStream, PutStream) runs on one thread at a time.
//
// Errors are the texts of the exchange ("session closed by peer",
// "unexpected frame 11", the host's AppError message, ...); an operation's
// error does not close the session, except a host that leaves a file
// operation unanswered for OperationTimeout: the connection is then out of
// step and is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/frame.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"
#include "secure/secure.h"

namespace tavmir::viewer {

struct Options {
  std::string Server;    // relay host:port
  std::string TargetID;  // device ID of the host
  std::string Code;      // one-time connection code (may be empty with a password)
  std::string Pin;       // relay certificate pin
  bool Insecure = false;  // skip TLS verification and the known-peers check
  std::chrono::milliseconds Timeout{0};  // dial limit; 0 or less means 15 s
  std::string PeerPin;         // expected host fingerprint; replaces known peers
  std::string KnownPeersPath;  // empty: the default file
  std::string Password;        // unattended password
  std::string TOTP;            // current TOTP code
};

// How long ListDir, GetStream and PutStream wait for each answer of the host.
inline constexpr std::chrono::seconds OperationTimeout{30};

class Session {
 public:
  Session(std::unique_ptr<protocol::Conn> c, secure::Session sec);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string DeviceName;
  std::string SessionID;
  std::string PeerFingerprint;
  bool PeerFirstUse = false;
  std::string reflectAddr;
  // Called from the thread running Stream / StreamRaw.
  std::function<void(const protocol::Cursor&)> OnCursor;
  // Called from the thread running Stream with each frame packet as the
  // host sent it, and the name of the codec it is in, before it is decoded
  // (a packet the decoder then refuses ends the stream). Returning true
  // takes the packet as it is: it is not decoded and the sink gets no
  // frame for it (the decoder's picture then lags behind the host's until
  // the next stream). Set before the stream starts.
  std::function<bool(std::string_view codec, ByteView packet)> OnPacket;
  // Decoded audio blocks (mono 16-bit samples at audioFmt's rate) that
  // arrive during Stream, called from the thread running it; the latest
  // AppAudioFormat the host announced is kept in audioFmt. Set before the
  // stream starts.
  std::function<void(const std::vector<int16_t>&)> OnAudio;
  protocol::AudioFormat audioFmt;

  // nextApp returns the next decrypted application message, answering pings
  // on the way. Errors: "session closed by peer", "<code>: <message>" for a
  // relay error, "unexpected frame %d", the cipher's and the stream's errors.
  [[nodiscard]] Result<secure::Message> nextApp();
  [[nodiscard]] Status writeApp(protocol::AppType type, ByteView payload);
  [[nodiscard]] Status writeAppJSON(protocol::AppType type, const Bytes& json) { return writeApp(type, json); }

  // Close sends MsgClose and closes the connection. Safe to call twice.
  Status Close();

  // --- operations ---
  [[nodiscard]] Result<std::vector<protocol::MonitorInfo>> Monitors();

  struct Listing {
    std::string path;
    std::string parent;
    std::vector<protocol::FileEntry> entries;
  };
  [[nodiscard]] Result<Listing> ListDir(const std::string& path);

  // A transfer's outcome: how far it got, and its error if it failed.
  struct Transfer {
    std::string name;  // downloads: the host's file name
    int64_t bytes = 0;
    Status status;
  };
  // Writer takes a piece of the download and returns the bytes it accepted,
  // or an error.
  using Writer = std::function<Result<size_t>(ByteView)>;
  // Reader fills up to n bytes; 0 means the end of the input.
  using Reader = std::function<Result<size_t>(uint8_t* buf, size_t n)>;
  Transfer GetStream(const std::string& path, const Writer& out);
  Transfer PutStream(const std::string& path, int64_t size, const Reader& in);

  // --- screen streams (one reader: run on the caller's stream worker) ---
  // The outcome of a stream: frames (or access units) delivered, and the
  // error that ended it (OK after AppStreamEnd).
  struct StreamResult {
    int64_t count = 0;
    Status status;
  };
  // FrameSink receives each decoded frame with its index; an error ends the
  // stream.
  using FrameSink = std::function<Status(int64_t index, const desktop::Frame& frame)>;
  // Stream asks the host for a stream of monitor, decodes it with the codec
  // the host names (tiles when it names none) and hands every frame to sink.
  // quality carries the downscale request: 0 lets the host adapt, 1..4 fix
  // the factor. frames <= 0: no limit.
  StreamResult Stream(int monitor, int fps, int frames, int quality, const FrameSink& sink);
  // UnitSink receives each access unit of a raw stream; an error ends it.
  using UnitSink = std::function<Status(Bytes unit)>;
  // StreamRaw offers codecs in the order given and passes the host's
  // AppFrame payloads on undecoded; onCodec (may be empty) receives the codec
  // the host names, exactly as sent.
  StreamResult StreamRaw(int monitor, int fps, int frames, int quality, const std::vector<std::string>& codecs,
                         const std::function<void(const std::string&)>& onCodec, const UnitSink& onUnit);

  [[nodiscard]] Status StopStream();
  [[nodiscard]] Status SendChat(const std::string& text);
  [[nodiscard]] Status SendInput(const protocol::InputEvent& ev);
  [[nodiscard]] Status SetPrivacy(bool blank, bool blockInput);
  // StartAudio asks the host for its sound (AppAudioStart): the blocks reach
  // OnAudio while a Stream runs. A host that cannot record, or that does not
  // grant audio, answers nothing. StopAudio ends it (AppAudioStop).
  [[nodiscard]] Status StartAudio();
  [[nodiscard]] Status StopAudio();

  // SetOperationTimeout shortens the bound on answers (tests).
  void SetOperationTimeout(std::chrono::milliseconds t) { opTimeout_ = t; }

 private:
  friend Result<std::unique_ptr<Session>> ConnectOver(std::unique_ptr<base::Stream>, const Options&);
  // nextAppWithin is nextApp with a bound on the wait; on time-out the
  // connection is closed.
  Result<secure::Message> nextAppWithin();
  // startStream sends AppStreamStart.
  [[nodiscard]] Status startStream(int monitor, int fps, int frames, int quality, std::vector<std::string> codecs);
  // endEarly stops a stream the viewer gives up on (AppStreamStop, then
  // drops messages up to the host's AppStreamEnd or AppStreamError) and
  // returns r unchanged.
  StreamResult endEarly(StreamResult r);
  // handleAudioFrame decodes one AppAudioFrame payload and hands its samples
  // to OnAudio; payloads shorter than the count field, and any payload while
  // OnAudio is unset, are dropped.
  void handleAudioFrame(ByteView payload);

  std::unique_ptr<protocol::Conn> c_;
  std::mutex sendMu_;  // held while sealing and writing, so counters match wire order
  secure::Session sec_;
  std::chrono::milliseconds opTimeout_ = OperationTimeout;
  std::mutex closeMu_;  // guards closed_
  bool closed_ = false;
};

// Connect reaches the host named in opts. ctx bounds only the dial.
[[nodiscard]] Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, const Options& opts);

// ConnectOver runs everything after the dial on an already connected relay
// stream (Connect's second half; tests drive it over plain TCP).
[[nodiscard]] Result<std::unique_ptr<Session>> ConnectOver(std::unique_ptr<base::Stream> stream, const Options& opts);

// appError turns an AppError payload into an error carrying its message;
// "remote error" when the payload does not decode.
Error appError(ByteView payload);

// The known-peers file.
// defaultKnownPeersPath is <config>/tavmir/known_peers.json, or empty when
// the configuration folder is unknown.
std::string defaultKnownPeersPath();

}  // namespace tavmir::viewer
