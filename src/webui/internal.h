// The app server's state and the stream hand-over objects, shared by the
// module's source files (private header).
//
// Locks, each guarding what its comment names. When two are held the order
// is: connectMu, then mu; streamMu, then the file gate, then mu. mu,
// curMu, hostMu and the locks inside frameHub, auStream and streamSlots are
// leaves: nothing else is taken while one of them is held, and none is
// held across network I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addressbook/book.h"
#include "base/channel.h"
#include "base/event.h"
#include "protocol/records.h"
#include "webui/server.h"

namespace tavmir::webui {

inline constexpr int kDefaultFPS = 12;
inline constexpr int kDefaultQuality = 70;
// How long the connect request waits for the host to name its H.26x codec.
inline constexpr std::chrono::seconds kCodecWait{6};
// How long entering file mode waits for the stream to end.
inline constexpr std::chrono::seconds kStopWait{5};
// How often entering file mode repeats its stop request while it waits.
inline constexpr std::chrono::milliseconds kStopRepeat{500};
// How long a file operation waits for the previous stream to end.
inline constexpr std::chrono::seconds kFileStreamWait{30};
// Margin over the consent wait for the first monitor list.
inline constexpr std::chrono::seconds kMonitorMargin{15};
// How often a waiting stream answer checks that its client is still there.
inline constexpr std::chrono::milliseconds kLivenessCheck{250};
// How long a "/stream" answer waits for a newer frame before it sends the
// newest one again (browsers show a part only once the next has arrived).
inline constexpr std::chrono::milliseconds kRepeatAfter{100};
// Access units queued for the one "/h26x" subscriber.
inline constexpr size_t kAUQueue = 256;
// Tile packets queued for each "/tiles" answer, and their bytes at most.
inline constexpr size_t kTileQueue = 64;
inline constexpr size_t kTileQueueBytes = size_t{64} << 20;
// How often a fresh key frame may be asked for (a stream restart) on
// behalf of "/tiles" and "/stream" answers that need one.
inline constexpr std::chrono::seconds kKeyRequestGap{1};

// frameHub hands the newest JPEG of one tile stream to any number of
// "/stream" answers. The stream worker is the only producer (set, close);
// each answer waits on its own request thread. A slow answer skips frames.
class frameHub {
 public:
  using Jpeg = std::shared_ptr<const Bytes>;
  struct waitResult {
    Jpeg jpeg;         // null when nothing new arrived before the timeout
    uint64_t gen = 0;  // generation of jpeg
    bool done = false;  // the hub closed or ctx ended (takes precedence over a new frame)
  };

  void set(Jpeg jpeg);
  void close();
  // watch and unwatch count the "/stream" answers reading the hub; stale
  // tells whether a frame went by without a JPEG (none was watching), so
  // the newest JPEG is older than the screen.
  void watch();
  void unwatch();
  bool watched();
  int watchers();
  // adopt counts the answers of the hub this one replaces as its own: they
  // follow onto it (restartedHub) and must find their JPEGs made.
  void adopt(int watchers);
  void markStale();
  bool stale();
  // wait blocks until a generation other than last exists, the hub closes,
  // ctx ends, or timeout passes.
  waitResult wait(const base::Context& ctx, uint64_t last, std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cond_;
  Jpeg jpeg_;
  uint64_t gen_ = 0;
  bool closed_ = false;
  int watchers_ = 0;
  bool stale_ = false;
};

// tilePacket is one frame packet of a tile codec, as the host sent it.
struct tilePacket {
  uint8_t kind = 0;  // 1 "tiles", 2 "tiles2"
  bool key = false;  // every tile present: a picture of its own
  std::shared_ptr<const Bytes> data;
};

// tileFeed hands the host's tile packets unchanged to the "/tiles" answers
// (the page decodes them itself: the picture it shows is the host's,
// byte for byte). It lives as long as the server, across stream restarts.
// An answer starts at a key frame: one that joins after packets went by,
// or that falls behind (its queue full), drops packets up to the next key
// frame, and the feed tells the caller that one is needed (a stream
// restart makes the host send one).
class tileFeed {
 public:
  struct subscriber {
    base::Channel<tilePacket> q{kTileQueue};
    size_t queuedBytes = 0;  // under the feed's lock
    bool waitKey = true;     // under the feed's lock
  };
  // subscribe adds an answer; needKey is set when a key frame must be
  // asked for (packets already went by: the screen may stay still, so no
  // later packet would show the answer that it needs one).
  std::shared_ptr<subscriber> subscribe(bool& needKey);
  void unsubscribe(const std::shared_ptr<subscriber>& sub);
  // taken tells the feed an answer took a packet off its queue.
  void taken(const std::shared_ptr<subscriber>& sub, const tilePacket& p);
  // publish offers one packet of codec to every answer; true when one of
  // them needs a key frame.
  bool publish(std::string_view codec, ByteView packet);
  size_t subscribers();
  // codec names the codec of the newest packet ("" before the first).
  std::string codec();
  // close ends every answer; later ones close at once.
  void close();

 private:
  std::mutex mu_;  // guards the fields below
  std::vector<std::shared_ptr<subscriber>> subs_;
  bool published_ = false;  // packets went by: a new answer missed the key frame
  std::string codec_;
  bool closed_ = false;
};

struct auMsg {
  bool key = false;  // the unit starts a key frame
  Bytes data;
};

// auStream hands the access units of one H.26x stream to its one "/h26x"
// subscriber through a bounded queue; the producer never waits.
class auStream {
 public:
  struct subscriber {
    base::Channel<auMsg> q{kAUQueue};
    bool dropping = false;  // a unit was dropped: skip to the next key unit (producer only)
  };

  void setCodec(const std::string& name);
  std::string getCodec();
  // subscribe makes a new queue the only subscriber; the earlier one is
  // closed, which ends its answer. After close the new queue is closed too.
  std::shared_ptr<subscriber> subscribe();
  // unsubscribe forgets sub if it is still the subscriber.
  void unsubscribe(const std::shared_ptr<subscriber>& sub);
  // feed offers one access unit to the subscriber; a full queue drops it and
  // every later unit up to the next key unit.
  void feed(Bytes unit);
  // close ends the stream: the subscriber's queue closes.
  void close();

 private:
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<subscriber> sub_;
  std::string codec_;
  bool closed_ = false;
};

// streamSlots bounds the open stream answers: beyond the cap the oldest is
// ended through its cancel function.
class streamSlots {
 public:
  void setCap(size_t cap);
  uint64_t open(base::CancelFunc cancel);
  void release(uint64_t id);
  void endAll();
  size_t count();

 private:
  struct slot {
    uint64_t id;
    base::CancelFunc cancel;
  };
  std::mutex mu_;  // guards the fields below
  size_t cap_ = 8;
  uint64_t next_ = 1;
  std::list<slot> open_;  // oldest first
};

// opGate is the file-operation lock: held for the whole of one list,
// download or upload. Unlike a mutex it may be released by another thread
// (a download's transfer thread).
class opGate {
 public:
  // acquire waits for the gate; false when ctx ended first.
  bool acquire(const base::Context& ctx);
  void release();

 private:
  std::mutex mu_;  // guards busy_
  std::condition_variable cv_;
  bool busy_ = false;
};

// serverState is the Server's record. Field comments say which lock guards
// them; fields without one are fixed after New.
class serverState {
 public:
  explicit serverState(ServerOptions o);
  ~serverState();

  // --- session control (server.cpp) ---
  Status connect(const std::string& id, const std::string& code, const std::string& password);
  void closeSession();
  void setCursor(const protocol::Cursor& c);
  bool isConnected();
  std::string getMode();
  std::shared_ptr<viewer::Session> session();
  // connectedSession is the session once connected, else null.
  std::shared_ptr<viewer::Session> connectedSession();

  // --- streams (stream.cpp) ---
  void beginStream();
  // setView changes the stream settings (fields < 0 or empty keep theirs)
  // and restarts a running stream with them in place (in file mode the
  // next stream takes them). A monitor must be one the host listed.
  void setView(int fps, int scale, const std::string& codec, int monitor = -1);
  // viewedMonitor is the monitor being viewed.
  int viewedMonitor();
  // requestKeyFrame restarts the tile stream in place (the host begins a
  // stream with a key frame) on a worker, at most once per kKeyRequestGap;
  // nothing in file mode or without a session.
  void requestKeyFrame();
  // restartedHub is the hub of the stream that replaced old's, waiting
  // while a restart for a key frame is under way (at most kStopWait); null
  // when the stream was not restarted.
  std::shared_ptr<frameHub> restartedHub(const std::shared_ptr<frameHub>& old);
  // stopStreamLocked stops the running stream and waits for its end (at
  // most kStopWait); streamMu is held.
  void stopStreamLocked(const std::shared_ptr<viewer::Session>& s);

  // --- file mode (routes_files.cpp) ---
  Status pauseForFiles();
  void resumeFromFiles();
  bool inFileMode() const { return fileMode.load(); }
  // waitStreamDone waits up to d for the current stream's end.
  bool waitStreamDone(std::chrono::milliseconds d);

  base::Context ctx;
  base::CancelFunc cancelAll;  // ends ctx when the server closes
  base::Logger* log = nullptr;
  viewer::Options base;
  Dialer dial;
  int quality = kDefaultQuality;
  bool showHost = false;

  std::mutex connectMu;  // one connect attempt at a time; held across the attempt

  mutable std::mutex mu;  // guards the fields below up to curMu
  std::shared_ptr<viewer::Session> sess;
  std::string device;
  std::vector<protocol::MonitorInfo> monitors;
  bool connected = false;
  bool closed = false;  // Close ran: no new session is kept
  std::string mode;
  std::shared_ptr<base::Event> streamDone;
  std::shared_ptr<frameHub> hub;
  std::shared_ptr<auStream> aus;
  // The stream settings (the page's settings may change them; the next
  // stream takes them): frames per second, downscale (0 automatic, else
  // the factor), codec ("tiles", "h264", "hevc", else both hardware ones).
  int fps = kDefaultFPS;
  int scale = 0;
  std::string codecPref;
  int monitor = 0;  // the monitor viewed (input goes there too)
  std::chrono::steady_clock::time_point lastKeyRequest;  // when requestKeyFrame last restarted

  // The host's tile packets for "/tiles"; fixed after New.
  const std::shared_ptr<tileFeed> tiles = std::make_shared<tileFeed>();
  std::atomic<bool> keyRequested{false};  // a restart for a key frame is pending

  std::mutex curMu;  // guards cur, curW, curH
  protocol::Cursor cur;
  int64_t curW = 0, curH = 0;

  std::mutex streamMu;  // held for the whole of entering or leaving file mode
  opGate fileGate;      // one file operation at a time
  std::atomic<bool> fileMode{false};  // written under streamMu (and the gate when cleared)

  std::mutex hostMu;  // guards host
  agent::HostStatus host;

  std::unique_ptr<addressbook::Book> book;
  std::shared_ptr<agent::SessionHub> sessions;

  streamSlots slots;

  // spawn runs fn on a worker thread of the server. Finished workers are
  // joined by the next spawn, the rest at destruction.
  void spawn(std::function<void()> fn);

 private:
  // streamParams are what one stream asks the host for.
  struct streamParams {
    int monitor = 0;
    int fps = 0;
    int scale = 0;
    std::string codec;
  };
  void startMJPEG(const std::shared_ptr<viewer::Session>& s, const std::shared_ptr<frameHub>& hub,
                  const std::shared_ptr<base::Event>& done, const streamParams& p);
  void startH26x(const std::shared_ptr<viewer::Session>& s, const std::shared_ptr<base::Event>& done,
                 const streamParams& p);

  struct worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workersMu_;  // guards workers_
  std::vector<worker> workers_;
};

// parseURLEncoded adds the fields of a URL-encoded text (a query or a form
// body: "+" is a blank, %XX a byte, a malformed escape stays as it is) to
// out.
void parseURLEncoded(std::string_view text, std::multimap<std::string, std::string>& out);


// isHardwareCodec: the codec names the browser decodes itself.
bool isHardwareCodec(const std::string& name);

// quoteText writes s in double quotes with escapes, as log lines show names
// and paths that came from outside.
std::string quoteText(const std::string& s);

}  // namespace tavmir::webui
