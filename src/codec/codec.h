// Screen codec interfaces and the process-wide codec registry.
//
// A codec turns desktop::Frame values into packets (Encoder) and packets back
// into frames (Decoder). The registry maps a codec name to a Factory; it
// holds "tiles2" and "tiles" from the start, other codecs are registered at
// start-up.
//
// Ownership and threads: encoders and decoders are owned by the stream worker
// that created them and are used by one thread at a time; they hold no locks.
// The registry may be read from any thread; Register is meant for start-up.
//
// Consumers discover the optional encoder capabilities RegionEncoder,
// RefreshEncoder and PacedEncoder at run time (dynamic_cast).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "desktop/frame.h"

namespace tavmir::codec {

// Name of the built-in lossless tile codec.
inline constexpr std::string_view kTiles = "tiles";

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Encode compresses one frame into one packet. On error the encoder's state
  // is as before the call.
  [[nodiscard]] virtual Result<Bytes> Encode(const desktop::Frame& frame) = 0;
  // Reset makes the next frame a key frame.
  virtual void Reset() = 0;
};

// RegionEncoder also accepts the capturer's dirty rectangles: tiles that touch
// none of them are taken as unchanged without comparing pixels.
class RegionEncoder : public virtual Encoder {
 public:
  [[nodiscard]] virtual Result<Bytes> EncodeRegions(const desktop::Frame& frame,
                                                    std::span<const desktop::Rect> dirty) = 0;
};

// RefreshEncoder resends a rolling share of the picture so that a damaged or
// late-joining decoder heals within `frames` frames (0 = off).
class RefreshEncoder : public virtual Encoder {
 public:
  virtual void SetRefresh(int frames) = 0;
};

// PacedEncoder learns the stream's frame period and may trade compression
// for speed to keep up with it (the packets stay readable by any decoder).
class PacedEncoder : public virtual Encoder {
 public:
  virtual void SetFramePeriod(std::chrono::nanoseconds period) = 0;
  // Level is the compression level in use now.
  virtual int Level() const = 0;
  // EncodeTime is the recent frames' average encoding time.
  virtual std::chrono::nanoseconds EncodeTime() const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decode applies one packet and returns the picture rebuilt so far. The
  // frame belongs to the decoder and is updated in place by the next call:
  // copy it to keep it. Never null on success.
  [[nodiscard]] virtual Result<const desktop::Frame*> Decode(ByteView packet) = 0;
};

struct Factory {
  std::function<std::unique_ptr<Encoder>()> NewEncoder;
  std::function<std::unique_ptr<Decoder>()> NewDecoder;
};

// Registry: name -> Factory plus the names in registration order. The
// process-wide instance is Registry::Default(); tests may make their own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Register adds a codec. A name that is already present is a programming
  // error at start-up: the process logs "codec: duplicate registration for
  // <name>" and exits with status 1.
  void Register(const std::string& name, Factory factory);

  std::optional<Factory> Lookup(std::string_view name) const;

  // NewEncoder/NewDecoder return nullptr when the name is not registered
  // (the caller words the error). NewDecoder("") means "tiles".
  std::unique_ptr<Encoder> NewEncoder(std::string_view name) const;
  std::unique_ptr<Decoder> NewDecoder(std::string_view name) const;

  // Offered lists every registered name except "tiles" in registration
  // order, then "tiles": what a viewer offers when it starts a stream.
  std::vector<std::string> Offered() const;

  // Select picks the first of the viewer's names that is registered, or
  // "tiles" when none is (also for an empty list).
  std::string Select(std::span<const std::string> names) const;

  // Default is the process-wide registry, holding "tiles2" and "tiles".
  static Registry& Default();

 private:
  mutable std::mutex mu_;  // guards factories_ and order_
  std::map<std::string, Factory, std::less<>> factories_;
  std::vector<std::string> order_;
};

// The same operations on Registry::Default().
void Register(const std::string& name, Factory factory);
std::optional<Factory> Lookup(std::string_view name);
std::unique_ptr<Encoder> NewEncoder(std::string_view name);
std::unique_ptr<Decoder> NewDecoder(std::string_view name);
std::vector<std::string> Offered();
std::string Select(std::span<const std::string> names);

}  // namespace tavmir::codec
