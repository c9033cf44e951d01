// File mode and the file manager routes against a scripted host.
#include <gtest/gtest.h>

#include "webui/app_harness.h"

using namespace tavmir;
using namespace tavmir::webui;
using namespace tavmir::webui::testing;
using namespace std::chrono_literals;
using namespace tavmir::protocol;

namespace {

// fileHost is a host's file service in a few lines: listing, downloads and
// uploads, with paths that fail in chosen ways.
struct fileHost {
  std::mutex mu;  // guards the fields below
  std::string uploaded;
  // Stays -1 until an upload is accepted. A refused one leaves the values of the upload before it
  // in place.
  int64_t declared = -1;
  bool ended = false;
  // Read by the handler without the lock, so a test sets it before the host starts to serve
  // messages.
  std::chrono::milliseconds chunkDelay{0};
  // The moment just before the last download's end was sent: whatever
  // waited for that end comes after it. (Taken after the send, it could
  // come after the app had already seen the end and answered.)
  std::chrono::steady_clock::time_point getDone;

  // The returned function keeps a pointer to this object, so the fileHost has to outlive the
  // scriptedHost that calls it; the tests declare it first for that reason. It returns true for
  // the file messages it deals with and false for other types.
  scriptedHost::handler handler() {
    return [this](scriptedHost::conn& c, const scriptedHost::msg& m) {
      switch (m.type) {
        case AppFileList: {
          FileListReq r;
          (void)Decode(m.body, r);
          if (r.path == "/denied") {
            c.send(AppFailure, Encode(AppError{"permission <denied>"}));
          } else if (r.path == "/empty") {
            c.send(AppFileListResp, Encode(FileListResp{"/empty", "/", {}}));
          } else {
            // Any other path gets this same listing, whatever was asked for. The ampersand in the
            // name is there to show how the app escapes it in JSON.
            c.send(AppFileListResp, Encode(FileListResp{"/home/u", "/home", {{"a&b.txt", false, 12, 1700000000}}}));
          }
          return true;
        }
        case AppFileGet: {
          FileGetReq r;
          (void)Decode(m.body, r);
          if (r.path == "/refused") {
            c.send(AppFailure, Encode(AppError{"open failed: no such file"}));
            return true;
          }
          // Metadata goes out before the "/breaks" failure but not before the "/refused" one,
          // which gives the tests a failure after the download has begun and one before it.
          c.send(AppFileMeta, Encode(FileMeta{"f.bin", 0}));
          if (r.path == "/breaks") {
            c.send(AppFileChunk, AsBytes("partial"));
            c.send(AppFailure, Encode(AppError{"read failed"}));
            return true;
          }
          for (int i = 0; i < 3; i++) {
            std::this_thread::sleep_for(chunkDelay);
            c.send(AppFileChunk, AsBytes("chunk" + std::to_string(i) + ";"));
          }
          {
            std::lock_guard lock(mu);
            getDone = std::chrono::steady_clock::now();
          }
          c.send(AppFileEnd, {});
          return true;
        }
        case AppFilePut: {
          FilePutReq r;
          (void)Decode(m.body, r);
          if (r.path == "/readonly") {
            c.send(AppFailure, Encode(AppError{"read-only file system"}));
            return true;
          }
          {
            std::lock_guard lock(mu);
            // Reset when an upload is accepted, not when it ends, so that a broken-off upload can
            // still be inspected and is told apart by ended being false.
            declared = r.size;
            uploaded.clear();
            ended = false;
          }
          c.send(AppFilePutReady, {});
          return true;
        }
        case AppFileChunk: {
          // Chunks are added without comparing them to the declared size: if the app passed on too
          // many bytes, they would show up in uploaded.
          std::lock_guard lock(mu);
          uploaded += AsString(m.body);
          return true;
        }
        case AppFileEnd: {
          {
            std::lock_guard lock(mu);
            ended = true;
          }
          c.send(AppFilePutDone, {});
          return true;
        }
        default:
          return false;
      }
    };
  }
};

// rawPost sends a request over a plain socket and returns everything the
// server answered until it closed or went quiet.
std::string rawExchange(int port, const std::string& head, const std::string& body,
                        std::chrono::milliseconds quiet = 2s) {
  auto s = base::DialTCP("127.0.0.1:" + std::to_string(port), base::Background());
  EXPECT_TRUE(s);
  EXPECT_TRUE((*s)->Write(AsBytes(head + body)));
  std::string out;
  // The deadline is renewed before each read, so quiet limits a single silence and not the whole
  // exchange. Whatever arrived before the loop ends is still returned.
  for (;;) {
    (*s)->SetReadDeadline(std::chrono::steady_clock::now() + quiet);
    uint8_t b[4096];
    auto r = (*s)->Read(b, sizeof b);
    if (!r) break;
    out.append(reinterpret_cast<char*>(b), *r);
  }
  return out;
}

// Builds just the request head. extra must hold whole header lines, each with its own CR LF,
// because the CR LF added after it is the empty line that ends the head. "Connection: close" lets
// rawExchange finish when the server closes instead of sitting out the quiet time.
std::string chunked(const std::string& path, int port, const std::string& extra) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" + TokenLine + extra + "\r\n";
}

// Frames data as one HTTP chunk with its length in hex: "hello " becomes "6\r\nhello \r\n". Empty
// data gives "0\r\n\r\n", which ends the body, so a complete request needs chunk("") last.
std::string chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

// Takes one session through its states in order: not connected, connected, file mode, and back to
// streaming. The stream start and stop counts build on the earlier steps, so a step added in
// between can change them.
TEST(FileRoutes, EnteringAndLeavingFileMode) {
  fileHost files;
  scriptedHost host({.onMessage = files.handler()});
  appHarness app(host);
  auto cl = app.client();
  EXPECT_EQ(cl.Post("/fs/open", "", "text/plain")->body, "not connected\n");
  ASSERT_EQ(app.connect()->status, 204);
  for (const char* path : {"/fs/list", "/fs/get?path=/x"}) {
    auto r = cl.Get(path);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, "open the file manager first\n");
  }
  EXPECT_EQ(cl.Get("/fs/open")->status, 405);
  EXPECT_EQ(cl.Get("/fs/close")->body, "POST only\n");

  ASSERT_EQ(cl.Post("/fs/open", "", "text/plain")->status, 204);
  // Checked without waiting, unlike the restart further down: the stream has to be stopped by the
  // time the 204 arrives.
  EXPECT_FALSE(host.streaming());
  size_t stops = host.countOf(AppStreamStop);
  EXPECT_EQ(cl.Post("/fs/open", "", "text/plain")->status, 204);  // already open: nothing stops again
  EXPECT_EQ(host.countOf(AppStreamStop), stops);

  auto list = cl.Get("/fs/list?path=%2Fhome");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(list->body,
            "{\"path\":\"/home/u\",\"parent\":\"/home\",\"entries\":[{\"name\":\"a\\u0026b.txt\",\"isDir\":false,"
            "\"size\":12,\"mod\":1700000000}]}\n");
  // An empty folder is sent as null, not as [], so a reader of this JSON has to accept both null
  // and an array.
  EXPECT_EQ(cl.Get("/fs/list?path=/empty")->body, "{\"path\":\"/empty\",\"parent\":\"/\",\"entries\":null}\n");
  auto denied = cl.Get("/fs/list?path=/denied");
  EXPECT_EQ(denied->status, 502);
  EXPECT_EQ(denied->body, "permission <denied>\n");

  ASSERT_EQ(cl.Post("/fs/close", "", "text/plain")->status, 204);
  ASSERT_TRUE(host.waitStreaming(true));
  // One start came from connecting and the second from leaving file mode.
  EXPECT_EQ(host.countOf(AppStreamStart), 2u);
  EXPECT_EQ(cl.Post("/fs/close", "", "text/plain")->status, 204);  // not in file mode: nothing starts
  EXPECT_EQ(host.countOf(AppStreamStart), 2u);
  EXPECT_EQ(cl.Get("/fs/list")->status, 409);
  EXPECT_EQ(app.srv->getMode(), "tiles");
}

TEST(FileRoutes, Downloads) {
  fileHost files;
  scriptedHost host({.onMessage = files.handler()});
  appHarness app(host);
  ASSERT_EQ(app.connect()->status, 204);
  auto cl = app.client();
  ASSERT_EQ(cl.Post("/fs/open", "", "text/plain")->status, 204);

  EXPECT_EQ(cl.Get("/fs/get")->body, "path required\n");
  auto ok = cl.Get("/fs/get?path=/file");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "chunk0;chunk1;chunk2;");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(ok->get_header_value("Content-Disposition"), "attachment");

  // Refused before any byte: the answer says so.
  auto refused = cl.Get("/fs/get?path=/refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, "open failed: no such file\n");
  EXPECT_TRUE(app.logs.Contains("file get \"/refused\": open failed: no such file"));

  // A failure after the first byte ends the answer without its last chunk.
  std::string raw = rawExchange(app.port,
                                "GET /fs/get?path=/breaks HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) +
                                    "\r\n" + TokenLine + "\r\n",
                                "");
  // The status line has gone out with the first bytes by the time the host fails, so it still says
  // 200 and cannot report the error.
  EXPECT_NE(raw.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(raw.find("partial"), std::string::npos);
  // These bytes are the end of a data chunk followed by the zero-length chunk. Their absence is
  // what lets a client tell a broken download from a complete one.
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(app.logs.Contains("file get \"/breaks\": read failed"));

  // The session is still in step for the next operation.
  EXPECT_EQ(cl.Get("/fs/list")->status, 200);
}

TEST(FileRoutes, Uploads) {
  fileHost files;
  scriptedHost host({.onMessage = files.handler()});
  appHarness app(host);
  ASSERT_EQ(app.connect()->status, 204);
  auto cl = app.client();
  ASSERT_EQ(cl.Post("/fs/open", "", "text/plain")->status, 204);
  // Copies the three fields under one lock, since the host writes them while the test runs; the
  // tuple is therefore one consistent state.
  auto upload = [&] {
    std::lock_guard lock(files.mu);
    return std::tuple{files.declared, files.uploaded, files.ended};
  };

  // The marked first and last bytes make a lost or swapped end visible in a body that is otherwise
  // all the same.
  std::string big(200000, 'x');
  big[0] = 'a';
  big.back() = 'z';
  auto r = cl.Post("/fs/put?path=/tmp/big.bin", big, "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"ok\":true,\"sent\":200000}\n");
  // No wait here: the host records the end before it sends AppFilePutDone, and the test counts on
  // a success answer coming after that message.
  EXPECT_EQ(upload(), std::tuple(int64_t{200000}, big, true));

  auto empty = cl.Post("/fs/put?path=/tmp/empty", "", "application/octet-stream");
  EXPECT_EQ(empty->body, "{\"ok\":true,\"sent\":0}\n");
  EXPECT_EQ(upload(), std::tuple(int64_t{0}, std::string(), true));

  // declared, uploaded and ended describe what the host holds after the case, not what the case
  // itself sent. A request turned down before the host accepts it leaves the previous case's
  // values.
  struct tc {
    std::string name, request, body;
    std::string wantStatus, wantBody;
    int64_t declared;
    std::string uploaded;
    bool ended;
  };
  int p = app.port;
  // The order matters because of that carry-over: the two 411 cases still expect 11 and "hello
  // world" from the first. When "abc" and "defgh" are sent against a size of 4, the host gets
  // "abcd", the part that fits, and no end message. The last two cases repeat the 10 and "abc" of
  // the short upload.
  std::vector<tc> cases = {
      {"chunked with X-Size", chunked("/fs/put?path=/a", p, "X-Size: 11\r\n"), chunk("hello ") + chunk("world") + chunk(""),
       "HTTP/1.1 200", "{\"ok\":true,\"sent\":11}", 11, "hello world", true},
      {"chunked without a size", chunked("/fs/put?path=/a", p, ""), chunk("x") + chunk(""), "HTTP/1.1 411",
       "unknown upload size", 11, "hello world", true},
      {"negative size", chunked("/fs/put?path=/a", p, "X-Size: -1\r\n"), chunk(""), "HTTP/1.1 411",
       "unknown upload size", 11, "hello world", true},
      {"runs past its size", chunked("/fs/put?path=/b", p, "X-Size: 4\r\n"), chunk("abc") + chunk("defgh") + chunk(""),
       "HTTP/1.1 400", "upload longer than its declared size", 4, "abcd", false},
      {"ends short", chunked("/fs/put?path=/c", p, "X-Size: 10\r\n"), chunk("abc") + chunk(""), "HTTP/1.1 400",
       "upload ended before its declared size", 10, "abc", false},
      {"host refuses", chunked("/fs/put?path=/readonly", p, "X-Size: 3\r\n"), chunk("abc") + chunk(""),
       "HTTP/1.1 502", "read-only file system", 10, "abc", false},
      {"no path", chunked("/fs/put", p, "X-Size: 3\r\n"), chunk("abc") + chunk(""), "HTTP/1.1 400", "path required",
       10, "abc", false},
  };
  for (const auto& c : cases) {
    std::string got = rawExchange(p, c.request, c.body, 1s);
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(got.rfind(c.wantStatus, 0), 0u) << c.name << ": " << got;
    EXPECT_NE(got.find(c.wantBody + "\n"), std::string::npos) << c.name << ": " << got;
    // What the host received travels beside the answer: give it a moment.
    auto want = std::tuple(c.declared, c.uploaded, c.ended);
    // Polls for up to 200 times 10 ms, about 2 s, and stops as soon as the state matches.
    for (int i = 0; i < 200 && upload() != want; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(upload(), want) << c.name;
  }
  EXPECT_EQ(cl.Get("/fs/put")->body, "POST only\n");
}

TEST(FileRoutes, OneReaderAtATime) {
  fileHost files;
  files.chunkDelay = 200ms;
  // The host ends its stream only well after the stop: file mode is entered
  // after 5 s anyway, and the listing waits for the stream's end before it
  // reads, so it is not mistaken for a stream message.
  std::atomic<bool> lateEnd{false};
  scriptedHost::Options ho;
  ho.endOnStop = false;
  // The file handler is copied into the lambda, but lateEnd is captured by reference and so is
  // declared before the host.
  ho.onMessage = [&, h = files.handler()](scriptedHost::conn& c, const scriptedHost::msg& m) {
    // exchange makes this branch run for the first stop and no later one, so a single late end is
    // sent.
    if (m.type == AppStreamStop && !lateEnd.exchange(true)) {
      // The thread is detached and refers to the connection, which must still exist 6 s later. The
      // listing below waits for this message and so keeps the test alive until then.
      std::thread([&c] {
        std::this_thread::sleep_for(6s);
        c.send(AppStreamEnd, {});
      }).detach();
      return false;
    }
    return h(c, m);
  };
  scriptedHost host(ho);
  appHarness app(host);
  ASSERT_EQ(app.connect()->status, 204);
  auto cl = app.client();
  // The answer takes about 5 s here, which fits within the harness client's read timeout of 10 s.
  ASSERT_EQ(cl.Post("/fs/open", "", "text/plain")->status, 204);
  auto list = cl.Get("/fs/list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200) << list->body;
  // The late end answers a stop the app asked for, so it must not be logged as the stream ending.
  EXPECT_FALSE(app.logs.Contains("stream ended"));

  // Closing the file manager waits for a running download before the stream
  // starts again.
  std::thread download([&] {
    // A client of its own, because requests on a shared httplib client would run one after the
    // other and the close could not overlap the download.
    auto c2 = app.client();
    auto r = c2.Get("/fs/get?path=/slow");
    EXPECT_EQ(r->body, "chunk0;chunk1;chunk2;");
  });
  // Makes sure the download has reached the host. Otherwise the close could win the race and the
  // download would find file mode already left.
  ASSERT_TRUE(host.waitFor(AppFileGet));
  ASSERT_EQ(cl.Post("/fs/close", "", "text/plain")->status, 204);
  // Three chunk delays of 200 ms keep the download going for at least 600 ms. A close that did not
  // wait would normally be answered well before getDone.
  auto closed = std::chrono::steady_clock::now();
  // Joined before getDone is read, so that the download has finished and the time has been set.
  download.join();
  {
    std::lock_guard lock(files.mu);
    EXPECT_GE(closed, files.getDone);
  }
  EXPECT_TRUE(host.waitStreaming(true));
}
