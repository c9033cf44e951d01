/*
 * Runs the dispatch and the file service against fakes and a temporary directory. Fixture supplies
 * factories whose fake services write what reaches them into the fixture's vectors and counters,
 * and Recorder plays the viewer by keeping the replies. The fakes hold raw pointers into the
 * fixture, so it must be declared before the Services built from it and outlive them. FileFixture
 * drives a FileService directly. There a refused get, list or put shows up as an AppFailure reply
 * with an OK status, while a bad chunk or end returns an error and sends nothing.
 */
#include "agent/services.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "base/text.h"
#include "desktop/fake_capturer.h"
#include "protocol/records.h"

namespace tavmir::agent {
namespace {

namespace fs = std::filesystem;
using namespace protocol;

struct Sent {
  AppType type;
  Bytes body;
};

// recorder is a Sender that keeps every reply.
struct Recorder {
  std::vector<Sent> sent;
  // The returned function captures this, so the recorder must stay in place for as long as a
  // sender made from it is used.
  Sender sender() {
    return [this](AppType t, ByteView b) -> Status {
      // Copies the bytes, because the view may point into a buffer that is gone once the send
      // returns.
      sent.push_back({t, Bytes(b.begin(), b.end())});
      return OK();
    };
  }
};

// fakeService records what reached it.
struct fakeService : Service {
  std::vector<AppType>* got;
  int* resets;
  fakeService(std::vector<AppType>* g, int* r) : got(g), resets(r) {}
  // The dispatch calls HandleWithin; its default in Service ignores ctx and lands here.
  Status Handle(const Sender&, const MediaChannel*, AppType t, ByteView) override {
    got->push_back(t);
    return OK();
  }
  // The four fakes of a fixture share one counter, so a complete reset counts 4.
  void Reset() override { (*resets)++; }
};

struct fakePrivacy : privacy::Controller {
  std::vector<std::pair<bool, bool>>* sets;
  int* closes;
  fakePrivacy(std::vector<std::pair<bool, bool>>* s, int* c) : sets(s), closes(c) {}
  // Keeps the pairs in call order as (blank, blockInput).
  void Set(bool blank, bool block) override { sets->push_back({blank, block}); }
  void Close() override { (*closes)++; }
};

// Two side-by-side monitors.
std::unique_ptr<desktop::Capturer> twoMonitors() {
  // The second monitor starts at x = 960, just where the first one ends, and only the first is
  // primary.
  return std::make_unique<desktop::FakeCapturer>(std::vector<desktop::Monitor>{
      {0, "Display 1", 0, 0, 960, 1080, true}, {1, "Display 2", 960, 0, 960, 1080, false}});
}

// Fixture with every pluggable service faked.
struct Fixture {
  // Must stay above log: members are built in declaration order and the logger takes its sink from
  // here.
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  std::vector<AppType> stream, input, clip, audio;
  int resets = 0, privacyCloses = 0;
  std::vector<std::pair<bool, bool>> privacySets;
  Recorder rec;

  // The lambdas that make the services capture this, so the returned factories must not be used
  // after the fixture is gone. With failCapture the capturer is built from an error text instead
  // of a monitor list.
  ServiceFactories factories(bool failCapture = false) {
    ServiceFactories f;
    // failCapture is captured by value because the provider may call this long after factories()
    // has returned.
    f.capturer = [failCapture]() -> std::unique_ptr<desktop::Capturer> {
      if (failCapture) return std::make_unique<desktop::FakeCapturer>(std::string("desktop: cannot open display"));
      return twoMonitors();
    };
    f.stream = [this](base::Logger&, std::shared_ptr<CaptureProvider>) {
      return std::make_unique<fakeService>(&stream, &resets);
    };
    f.input = [this](base::Logger&, std::shared_ptr<CaptureProvider>) {
      return std::make_unique<fakeService>(&input, &resets);
    };
    f.clipboard = [this](base::Logger&) { return std::make_unique<fakeService>(&clip, &resets); };
    f.audio = [this](base::Logger&) { return std::make_unique<fakeService>(&audio, &resets); };
    f.privacy = [this](base::Logger&) { return std::make_unique<fakePrivacy>(&privacySets, &privacyCloses); };
    return f;
  }
};

TEST(DispatchTest, PermissionGates) {
  // Tells the check below where a message leaves its trace: in a fake's vector, in the log or
  // among the replies.
  enum Where { kStream, kInput, kClip, kAudio, kPrivacy, kChat, kMonitors, kFiles };
  struct Case {
    AppType type;
    Where where;
    // A pointer to member lets one loop switch off just the permission named in the row.
    bool Permissions::*gate;  // null: no gate
    Bytes body;
  };
  const Bytes privacy = Encode(PrivacySet{true, false});
  const Bytes chat = Encode(ChatMessage{"hi"});
  // Rows for the file service have bodies that give exactly one reply, even if it is a failure:
  // "{" does not decode and is answered once. Chunk and end have no row, since without an open
  // upload they return an error and would trip the ASSERT_TRUE below.
  const Case cases[] = {
      {AppMonitorsReq, kMonitors, nullptr, {}},
      {AppStreamStart, kStream, nullptr, {}},
      {AppStreamStop, kStream, nullptr, {}},
      {AppInputProbe, kInput, &Permissions::Control, {}},
      {AppInputEvent, kInput, &Permissions::Control, {}},
      {AppClipGet, kClip, &Permissions::Clipboard, {}},
      {AppClipSet, kClip, &Permissions::Clipboard, {}},
      {AppAudioStart, kAudio, &Permissions::Audio, {}},
      {AppAudioStop, kAudio, &Permissions::Audio, {}},
      {AppChat, kChat, nullptr, chat},
      {AppPrivacySet, kPrivacy, &Permissions::Control, privacy},
      {AppPing, kFiles, &Permissions::Files, ToBytes("abc")},
      {AppFileList, kFiles, &Permissions::Files, Encode(FileListReq{"/"})},
      {AppFileGet, kFiles, &Permissions::Files, ToBytes("{")},
      {AppFilePut, kFiles, &Permissions::Files, ToBytes("{")},
  };
  for (const Case& c : cases) {
    for (bool granted : {true, false}) {
      // A row without a gate has nothing to deny, so it runs once.
      if (c.gate == nullptr && !granted) continue;
      SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " granted " << granted);
      Fixture fx;
      Permissions p;  // all true
      if (c.gate != nullptr) p.*(c.gate) = granted;
      // Every other permission stays granted, so only this gate decides.
      Services svc(fx.log, p, fx.factories());
      ASSERT_TRUE(svc.Handle(fx.rec.sender(), nullptr, c.type, c.body));
      size_t reached = 0;
      switch (c.where) {
        case kStream: reached = fx.stream.size(); break;
        case kInput: reached = fx.input.size(); break;
        case kClip: reached = fx.clip.size(); break;
        case kAudio: reached = fx.audio.size(); break;
        case kPrivacy: reached = fx.privacySets.size(); break;
        case kChat: reached = fx.logs.Contains("message from viewer: \"hi\"") ? 1 : 0; break;
        // Neither has a fake here, so the number of replies stands for having been reached.
        case kMonitors:
        case kFiles: reached = fx.rec.sent.size(); break;
      }
      EXPECT_EQ(reached, granted ? 1u : 0u);
      // The probe is the one denied message that still gets a reply, and its text is compared in
      // full because it goes to the viewer as it stands.
      if (!granted && c.type == AppInputProbe) {
        ASSERT_EQ(fx.rec.sent.size(), 1u);
        EXPECT_EQ(fx.rec.sent[0].type, AppInputSupport);
        EXPECT_EQ(AsString(fx.rec.sent[0].body),
                  R"({"supported":false,"reason":"view-only: control not permitted by the host"})");
      } else if (!granted) {
        EXPECT_TRUE(fx.rec.sent.empty());
      }
    }
  }
}

TEST(DispatchTest, UnknownTypeGoesToFilesAndIsIgnored) {
  Fixture fx;
  Services svc(fx.log, Permissions{}, fx.factories());
  // 99 matches no case of the dispatch, so it ends in the default arm and returns OK without
  // reaching a service.
  ASSERT_TRUE(svc.Handle(fx.rec.sender(), nullptr, 99, {}));
  EXPECT_TRUE(fx.rec.sent.empty());
}

TEST(DispatchTest, AbsentServicesDropTheirMessages) {
  Fixture fx;
  ServiceFactories none;
  none.capturer = [] { return twoMonitors(); };
  // Default permissions let these messages pass their gates, so it is the null service pointer
  // that drops them.
  Services svc(fx.log, Permissions{}, none);
  for (AppType t : {AppStreamStart, AppInputEvent, AppClipGet, AppAudioStart}) {
    EXPECT_TRUE(svc.Handle(fx.rec.sender(), nullptr, t, {}));
  }
  // Privacy does not go through route: the record is decoded and then finds no controller to set.
  EXPECT_TRUE(svc.Handle(fx.rec.sender(), nullptr, AppPrivacySet, Encode(PrivacySet{true, true})));
  EXPECT_TRUE(fx.rec.sent.empty());
}

TEST(DispatchTest, MalformedPrivacySetIsAnError) {
  Fixture fx;
  Services svc(fx.log, Permissions{}, fx.factories());
  // blank is a number here, not a boolean, so decoding fails and setPrivacy returns before it
  // touches the controller.
  auto st = svc.Handle(fx.rec.sender(), nullptr, AppPrivacySet, ToBytes(R"({"blank":1})"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(fx.privacySets.empty());
  // The error leaves nothing behind: the next well-formed record is applied as usual.
  ASSERT_TRUE(svc.Handle(fx.rec.sender(), nullptr, AppPrivacySet, Encode(PrivacySet{false, true})));
  ASSERT_EQ(fx.privacySets.size(), 1u);
  EXPECT_EQ(fx.privacySets[0], std::make_pair(false, true));
}

TEST(DispatchTest, ResetStopsServicesAndClosesPrivacy) {
  Fixture fx;
  {
    // The inner block makes the destructor run before the last two checks.
    Services svc(fx.log, Permissions{}, fx.factories());
    svc.Reset();
    // One reset for each of stream, input, clipboard and audio; the privacy controller is closed
    // instead and has its own counter.
    EXPECT_EQ(fx.resets, 4);
    EXPECT_EQ(fx.privacyCloses, 1);
  }
  // Destroying the set after its reset does not stop or close anything twice.
  EXPECT_EQ(fx.resets, 4);
  EXPECT_EQ(fx.privacyCloses, 1);
}

TEST(MonitorsTest, ListAndFailure) {
  Fixture fx;
  // No permission is granted, which shows that the monitor list has no gate.
  Services svc(fx.log, Permissions::None(), fx.factories());
  ASSERT_TRUE(svc.Handle(fx.rec.sender(), nullptr, AppMonitorsReq, {}));
  ASSERT_EQ(fx.rec.sent.size(), 1u);
  EXPECT_EQ(fx.rec.sent[0].type, AppMonitors);
  // The text pins key names and their order. The x and y offsets given to the fake monitors are
  // not part of the reply.
  EXPECT_EQ(AsString(fx.rec.sent[0].body),
            R"([{"index":0,"name":"Display 1","width":960,"height":1080,"primary":true},)"
            R"({"index":1,"name":"Display 2","width":960,"height":1080,"primary":false}])");

  Fixture bad;
  Services svc2(bad.log, Permissions{}, bad.factories(true));
  // A capturer that cannot open is reported to the viewer as AppStreamError; the status stays OK,
  // so the session sees no error.
  ASSERT_TRUE(svc2.Handle(bad.rec.sender(), nullptr, AppMonitorsReq, {}));
  ASSERT_EQ(bad.rec.sent.size(), 1u);
  EXPECT_EQ(bad.rec.sent[0].type, AppStreamError);
  EXPECT_EQ(AsString(bad.rec.sent[0].body), R"({"message":"capture unavailable: desktop: cannot open display"})");
}

TEST(ChatTest, CutQuotedEmptyOrMalformedIgnored) {
  Fixture fx;
  Services svc(fx.log, Permissions::None(), fx.factories());
  auto chat = [&](const std::string& text) {
    // A failed ASSERT here returns from the lambda only; the test goes on with the next message.
    ASSERT_TRUE(svc.Handle(fx.rec.sender(), nullptr, AppChat, Encode(ChatMessage{text})));
  };
  // 3000 bytes are cut to MaxChatLog, so 2000 are logged.
  chat(std::string(3000, 'x'));
  chat(std::string(1999, 'y') + "\xd0\x96z");  // 'Ж' straddles byte 2000: dropped whole
  // A forged log line and a terminal colour code stay on one visible line.
  chat("hi\n[tavmir] 2026/12/14 04:40:22 online \xe2\x80\x94 connection code: 000000\x1b[2J");
  chat("");
  ASSERT_TRUE(svc.Handle(fx.rec.sender(), nullptr, AppChat, ToBytes("not json")));
  auto msgs = fx.logs.Messages();
  // Five messages went in, but the empty one and the one that is not JSON leave no log line.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "message from viewer: \"" + std::string(2000, 'x') + "\"");
  // The two-byte letter takes offsets 1999 and 2000, so the longest whole prefix within 2000 bytes
  // is the 1999 y's.
  EXPECT_EQ(msgs[1], "message from viewer: \"" + std::string(1999, 'y') + "\"");
  // In this raw string \n and \x1b are the visible escapes written by Quote, not control
  // characters; the printable dash passes unchanged.
  EXPECT_EQ(msgs[2],
            R"(message from viewer: "hi\n[tavmir] 2026/12/14 04:40:22 online — connection code: 000000\x1b[2J")");
  EXPECT_TRUE(fx.rec.sent.empty());
}

TEST(DispatchTest, UnknownTypesReachNoService) {
  Fixture fx;
  Services svc(fx.log, Permissions{}, fx.factories());
  // AppFileMeta and AppFilePutReady are replies that the file service sends; coming from the
  // viewer they have no case and are dropped like an unknown number.
  for (AppType t : {AppType(2), AppType(99), AppType(255), AppFileMeta, AppFilePutReady}) {
    ASSERT_TRUE(svc.Handle(fx.rec.sender(), nullptr, t, ToBytes("{}")));
  }
  EXPECT_TRUE(fx.rec.sent.empty());
  EXPECT_TRUE(fx.logs.Messages().empty());
}

// ---- file service ----

struct FileFixture : ::testing::Test {
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  Recorder rec;
  // Declared after log, so it is built from a ready logger and destroyed before it.
  FileService files{log};
  fs::path dir;

  void SetUp() override {
    // Process id and test name keep test programs that run at the same time out of each other's
    // folder.
    dir = fs::temp_directory_path() / ("tavmir-files-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left files behind, which would upset the entry
    // counts.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // Aborts an upload the test left open before its folder is deleted; Windows can refuse to
    // delete a file that is still open.
    files.Reset();
    fs::remove_all(dir);
  }
  static void writeFile(const fs::path& p, const std::string& content) {
    // Binary mode keeps line ends as given. The stream is a temporary, so the file is closed and
    // complete when the statement ends.
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts whatever lies directly in the folder, temporary upload files included, so a leftover
  // shows up as one entry too many.
  size_t entriesIn(const fs::path& p) {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(p)) n++;
    return n;
  }
  // Opens an upload only; the data follows through chunk and end. A refusal still returns OK, so a
  // test that expects one has to look at the replies.
  Status put(const fs::path& p, int64_t size) {
    return files.Handle(rec.sender(), AppFilePut, Encode(FilePutReq{p.string(), size}));
  }
  // A chunk that is accepted gets no reply, so its status is the one sign of success or failure.
  Status chunk(const std::string& s) { return files.Handle(rec.sender(), AppFileChunk, AsBytes(s)); }
  Status end() { return files.Handle(rec.sender(), AppFileEnd, {}); }
};

TEST_F(FileFixture, ListingOrderAndDetails) {
  fs::create_directory(dir / "b-dir");
  fs::create_directory(dir / "A-dir");
  writeFile(dir / "c.txt", "12345");
  writeFile(dir / "B.txt", "");
  writeFile(dir / "a.txt", "x");
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, Encode(FileListReq{dir.string()})));
  ASSERT_EQ(rec.sent.size(), 1u);
  ASSERT_EQ(rec.sent[0].type, AppFileListResp);
  auto resp = DecodeAs<FileListResp>(rec.sent[0].body);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->path, dir.string());
  EXPECT_EQ(resp->parent, dir.parent_path().string());
  std::vector<std::string> names;
  for (auto& e : resp->entries) names.push_back(e.name);
  // Folders come first, then files, each group ordered without regard to case. Plain byte order
  // would put "B.txt" before "a.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"A-dir", "b-dir", "a.txt", "B.txt", "c.txt"}));
  EXPECT_TRUE(resp->entries[0].isDir);
  EXPECT_FALSE(resp->entries[4].isDir);
  EXPECT_EQ(resp->entries[4].size, 5);
  EXPECT_GT(resp->entries[4].mod, 1600000000);
}

TEST_F(FileFixture, ListingFoldsCaseBeyondASCII) {
  // Each group is ordered by the lower-case name: "äpfel" < "ähnlich" would
  // be wrong, as would capitals of Cyrillic sorting before every small letter.
  for (const char* name : {"\u042f\u0431\u043b\u043e\u043a\u043e",  // Яблоко
                           "\u0430\u0440\u0431\u0443\u0437",          // арбуз
                           "\u0411\u0430\u043d\u0430\u043d",          // Банан
                           "\u00c4pfel", "\u00e4hnlich", "zebra"}) {
    writeFile(dir / base::PathFromUTF8(name), "");
  }
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, Encode(FileListReq{dir.string()})));
  auto resp = DecodeAs<FileListResp>(rec.sent.at(0).body);
  ASSERT_TRUE(resp);
  std::vector<std::string> names;
  for (auto& e : resp->entries) names.push_back(e.name);
  // After lower-casing, the order follows the code points, not a language's rules: "z" comes
  // before "ä", and "ä" before Cyrillic. Within the umlauts "ähnlich" precedes "äpfel" because h
  // comes before p.
  EXPECT_EQ(names, (std::vector<std::string>{"zebra", "\u00e4hnlich", "\u00c4pfel",
                                             "\u0430\u0440\u0431\u0443\u0437",
                                             "\u0411\u0430\u043d\u0430\u043d",
                                             "\u042f\u0431\u043b\u043e\u043a\u043e"}));
}

TEST_F(FileFixture, EmptyDirectoryHasNullEntriesAndRootIsItsOwnParent) {
  // The path ends in "/./" on purpose: the reply must name the folder in its cleaned form.
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, Encode(FileListReq{(dir / ".").string() + "/"})));
  ASSERT_EQ(rec.sent.size(), 1u);
  std::string body(AsString(rec.sent[0].body));
  // An empty folder is encoded as null, not as []; the decoding below shows that the record type
  // accepts this.
  EXPECT_NE(body.find(R"("entries":null)"), std::string::npos) << body;
  auto empty = DecodeAs<FileListResp>(rec.sent[0].body);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, dir.string());

#ifdef _WIN32
  const std::string rootPath = dir.root_path().string();  // "C:\\"
#else
  const std::string rootPath = "/";
#endif
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, Encode(FileListReq{rootPath})));
  // Index 1, since the reply for the empty folder is still in the recorder.
  auto root = DecodeAs<FileListResp>(rec.sent[1].body);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, rootPath);
  // Going up from the root stays at the root, so the viewer needs no special case there.
  EXPECT_EQ(root->parent, rootPath);
}

TEST_F(FileFixture, ListingFailuresAndMalformed) {
  // "[" is not valid JSON; the file service answers this with a failure, whereas a malformed
  // privacy record comes back as an error status.
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, ToBytes("[")));
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, Encode(FileListReq{(dir / "missing").string()})));
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[0].type, AppFailure);
  EXPECT_EQ(AsString(rec.sent[0].body), R"({"message":"malformed request"})");
  // The expected text is built with Encode so that characters of the path are escaped just as in
  // the reply.
  EXPECT_EQ(AsString(rec.sent[1].body),
            AsString(Encode(AppError{"list failed: open " + (dir / "missing").string() + ": no such file or directory"})));
}

TEST_F(FileFixture, DownloadChunksAndEnd) {
  std::string data(150000, '\0');
  // 7 is odd, so any 256 bytes in a row hold each byte value once. Zero bytes and line ends are
  // among them, so treating the data as text would show.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  writeFile(dir / "big.bin", data);
  writeFile(dir / "empty", "");
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileGet, Encode(FileGetReq{(dir / "big.bin").string()})));
  // One meta record, three chunks and the end marker.
  ASSERT_EQ(rec.sent.size(), 5u);
  EXPECT_EQ(rec.sent[0].type, AppFileMeta);
  EXPECT_EQ(AsString(rec.sent[0].body), R"({"name":"big.bin","size":150000})");
  std::string got;
  std::vector<size_t> sizes;
  for (size_t i = 1; i <= 3; i++) {
    EXPECT_EQ(rec.sent[i].type, AppFileChunk);
    sizes.push_back(rec.sent[i].body.size());
    got += AsString(rec.sent[i].body);
  }
  // 2 x 65536 = 131072, which leaves 18928 of the 150000 bytes for the last chunk.
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 65536, 18928}));
  EXPECT_EQ(got, data);
  EXPECT_EQ(rec.sent[4].type, AppFileEnd);
  EXPECT_TRUE(rec.sent[4].body.empty());

  rec.sent.clear();
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileGet, Encode(FileGetReq{(dir / "empty").string()})));
  // An empty file has no chunk at all: the end follows the meta record directly.
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(AsString(rec.sent[0].body), R"({"name":"empty","size":0})");
  EXPECT_EQ(rec.sent[1].type, AppFileEnd);
}

TEST_F(FileFixture, DownloadFailures) {
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileGet, Encode(FileGetReq{dir.string()})));
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileGet, Encode(FileGetReq{(dir / "nope").string()})));
  ASSERT_EQ(rec.sent.size(), 2u);
  // A folder has a message of its own, without the "open failed" prefix of the missing file.
  EXPECT_EQ(AsString(rec.sent[0].body), R"({"message":"path is a directory"})");
  EXPECT_EQ(AsString(rec.sent[1].body),
            AsString(Encode(AppError{"open failed: open " + (dir / "nope").string() + ": no such file or directory"})));
}

// Only regular files are served, at once: a FIFO would block the open,
// /dev/zero would stream for ever, a terminal would swallow local typing.
// On Windows the same holds for device names (NUL, CON, COM1 in any
// folder) and pipes, which would not even be opened.
TEST_F(FileFixture, DownloadServesRegularFilesOnly) {
#ifdef _WIN32
  const std::string pipeName = "\\\\.\\pipe\\tavmir-test-" + std::to_string(::getpid());
  HANDLE pipe = ::CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // Closes the pipe on each way out of the test, also when an ASSERT returns early.
  struct PipeCloser {
    HANDLE h;
    ~PipeCloser() { ::CloseHandle(h); }
  } pipeCloser{pipe};
  // The same pipe under the other device prefix, so a check for one spelling alone would miss it.
  const std::string pipeOtherForm = "\\\\?\\pipe\\tavmir-test-" + std::to_string(::getpid());
  // Covers both slash directions, upper and lower case, device names with and without a folder,
  // and UNC paths to the local host. Each must end in the same refusal.
  const std::vector<std::string> paths = {pipeName, pipeOtherForm, "//./pipe/tavmir-none", "NUL", "CON", "com1",
                                          (dir / "NUL").string(), (dir / "CON").string(), "\\\\.\\NUL",
                                          "\\??\\C:\\windows\\win.ini", "\\\\localhost\\pipe\\tavmir-none",
                                          "//LOCALHOST/PIPE/tavmir-none", "\\\\?\\UNC\\localhost\\mailslot\\x"};
#else
  // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::vector<std::string> paths = {(dir / "fifo").string(), "/dev/zero", "/dev/null"};
#endif
  for (const std::string& path : paths) {
    rec.sent.clear();
    ASSERT_TRUE(files.Handle(rec.sender(), AppFileGet, Encode(FileGetReq{path})));
    // A single reply means that the refusal came before any meta record.
    ASSERT_EQ(rec.sent.size(), 1u) << path;
    EXPECT_EQ(AsString(rec.sent[0].body), R"({"message":"not a regular file"})") << path;
  }
}

// A NUL byte would cut the path short and name another file.
TEST_F(FileFixture, PathsWithNulFail) {
  writeFile(dir / "a", "secret");
  // std::string carries the zero byte along, but a C file call would stop there and open "a"
  // itself.
  const std::string nul = (dir / "a").string() + std::string(1, '\0') + ".txt";
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileGet, Encode(FileGetReq{nul})));
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, Encode(FileListReq{dir.string() + std::string(1, '\0')})));
  ASSERT_TRUE(put(nul, 3));
  ASSERT_EQ(rec.sent.size(), 3u);
  for (const auto& s : rec.sent) EXPECT_EQ(s.type, AppFailure);
  // The checks look only at the text around the path and leave out how the zero byte is written in
  // the reply.
  EXPECT_NE(AsString(rec.sent[0].body).find("open failed: open "), std::string::npos);
  EXPECT_NE(AsString(rec.sent[0].body).find(": invalid argument"), std::string::npos);
  EXPECT_NE(AsString(rec.sent[1].body).find("list failed: open "), std::string::npos);
  EXPECT_NE(AsString(rec.sent[2].body).find("create failed: open "), std::string::npos);
  // The put must not have emptied or replaced the file that the shortened path names.
  EXPECT_EQ(readFile(dir / "a"), "secret");
}

TEST_F(FileFixture, UploadWithANameTooLongFailsBeforeAnyData) {
  // 300 bytes are more than the 255 that common file systems allow for one name. The failure has
  // to come with the put, not after the viewer has sent its data.
  fs::path target = dir / std::string(300, 'n');
  ASSERT_TRUE(put(target, 10));
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].type, AppFailure);
  EXPECT_EQ(AsString(rec.sent[0].body),
            AsString(Encode(AppError{"create failed: open " + target.string() + ": file name too long"})));
  EXPECT_FALSE(files.uploading());
  EXPECT_EQ(entriesIn(dir), 0u);
}

// A download stops between two chunks when its session ends.
TEST_F(FileFixture, DownloadStopsWhenTheSessionEnds) {
  { std::ofstream(dir / "big", std::ios::binary); }
  // Sets the length without writing the content. At 65536 bytes a chunk, a full download would
  // take 1024 chunks, so stopping after 3 is clearly early.
  fs::resize_file(dir / "big", 64u << 20);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  size_t chunks = 0;
  // cancel is copied by an init-capture because C++17 does not let a lambda capture a structured
  // binding by its name.
  Sender slow = [&chunks, cancel = cancel](AppType t, ByteView) -> Status {
    // Ends the session from inside the third send, so the service must look at ctx before it sends
    // a fourth chunk.
    if (t == AppFileChunk && ++chunks == 3) cancel();
    return OK();
  };
  // A download cut off this way still returns OK.
  ASSERT_TRUE(files.Handle(slow, AppFileGet, Encode(FileGetReq{(dir / "big").string()}), ctx));
  EXPECT_EQ(chunks, 3u);
}

TEST_F(FileFixture, UploadCreatesFoldersAndRenamesOnEnd) {
  // Neither "x" nor "y" exists yet; the put has to create both.
  fs::path target = dir / "x" / "y" / "up.txt";
  ASSERT_TRUE(put(target, 10));
  ASSERT_TRUE(chunk("hello"));
  ASSERT_TRUE(chunk("world"));
  EXPECT_FALSE(fs::exists(target));  // still the temporary file
  ASSERT_TRUE(end());
  EXPECT_EQ(readFile(target), "helloworld");
  // One entry means that the temporary file became the target and was not left beside it.
  EXPECT_EQ(entriesIn(target.parent_path()), 1u);
  // Only the put and the end are answered; the two chunks add no reply.
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[0].type, AppFilePutReady);
  EXPECT_EQ(rec.sent[1].type, AppFilePutDone);
  EXPECT_TRUE(logs.Contains("received file: " + base::Quote(base::PathToUTF8(target))));
}

TEST_F(FileFixture, ShortUploadIsAcceptedAndReplacesTheOldFile) {
  fs::path target = dir / "f";
  writeFile(target, "old content");
  // Declares 100 bytes but sends 3: the declared size is an upper limit, not a length that must be
  // reached.
  ASSERT_TRUE(put(target, 100));
  ASSERT_TRUE(chunk("new"));
  // Until the end arrives, the new bytes are kept apart and the old file stays readable.
  EXPECT_EQ(readFile(target), "old content");
  ASSERT_TRUE(end());
  EXPECT_EQ(readFile(target), "new");
}

TEST_F(FileFixture, NamesBeyondASCIIInListingDownloadAndUpload) {
  // Names travel as UTF-8; on Windows they must reach the wide file calls
  // unchanged, not through the ANSI code page.
  const std::string name = "\u00c4pfel \u65e5\u672c.txt";  // Äpfel 日本.txt
  const fs::path sub = dir / base::PathFromUTF8("\u041f\u0430\u043f\u043a\u0430");  // Папка
  fs::create_directory(sub);
  writeFile(sub / base::PathFromUTF8(name), "fruit");

  ASSERT_TRUE(files.Handle(rec.sender(), AppFileList, Encode(FileListReq{base::PathToUTF8(sub)})));
  auto list = DecodeAs<FileListResp>(rec.sent.at(0).body);
  ASSERT_TRUE(list) << AsString(rec.sent.at(0).body);
  EXPECT_EQ(list->path, base::PathToUTF8(sub));
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0].name, name);
  EXPECT_EQ(list->entries[0].size, 5);

  rec.sent.clear();
  const std::string file = base::PathToUTF8(sub / base::PathFromUTF8(name));
  ASSERT_TRUE(files.Handle(rec.sender(), AppFileGet, Encode(FileGetReq{file})));
  // Meta record, one chunk and the end.
  ASSERT_EQ(rec.sent.size(), 3u) << AsString(rec.sent[0].body);
  EXPECT_EQ(AsString(rec.sent[0].body), "{\"name\":\"" + name + "\",\"size\":5}");
  EXPECT_EQ(AsString(rec.sent[1].body), "fruit");

  rec.sent.clear();
  const std::string upName = "\u00dc\u0431\u0435\u0440 \u65e5\u672c.txt";  // Über 日本.txt
  // The parent folder is new and its name is not ASCII either, so creating folders is covered
  // along with creating the file.
  const std::string up = base::PathToUTF8(sub / base::PathFromUTF8("\u041d\u043e\u0432\u0430\u044f") /
                                          base::PathFromUTF8(upName));
  ASSERT_TRUE(files.Handle(rec.sender(), AppFilePut, Encode(FilePutReq{up, 3})));
  ASSERT_TRUE(chunk("new"));
  ASSERT_TRUE(end());
  ASSERT_EQ(rec.sent.size(), 2u);
  EXPECT_EQ(rec.sent[1].type, AppFilePutDone) << AsString(rec.sent[1].body);
  EXPECT_EQ(readFile(base::PathFromUTF8(up)), "new");
  EXPECT_TRUE(logs.Contains("received file: " + base::Quote(up)));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(base::PathFromUTF8(up).parent_path())) {
    names.push_back(base::PathToUTF8(e.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{upName});  // the exact name, no temporary file left
}

TEST_F(FileFixture, UploadReplacesLikeCreatingThePath) {
#ifndef _WIN32
  // Permission bits and symbolic links as POSIX has them (Windows keeps
  // access lists, and making links there needs a privilege).
  // A replaced file keeps its permission bits.
  fs::path priv = dir / "private";
  writeFile(priv, "old");
  // Owner read and write only. A file put in place of this one has the bits of the temporary file
  // unless the service carries the old ones over.
  fs::permissions(priv, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(put(priv, 3));
  ASSERT_TRUE(chunk("new"));
  ASSERT_TRUE(end());
  EXPECT_EQ(readFile(priv), "new");
  EXPECT_EQ(fs::status(priv).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A symbolic link is written through: the link stays, its file changes.
  fs::path real = dir / "real.txt", link = dir / "link.txt";
  writeFile(real, "old");
  fs::create_symlink(real, link);
  // Renaming onto the link's own path would replace the link with a plain file, so its target has
  // to be resolved first.
  ASSERT_TRUE(put(link, 3));
  ASSERT_TRUE(chunk("new"));
  ASSERT_TRUE(end());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(readFile(real), "new");
#endif

  // A name of 250 bytes still leaves room for the temporary file's name.
  fs::path longName = dir / std::string(250, 'n');
  ASSERT_TRUE(put(longName, 1));
  ASSERT_TRUE(chunk("x"));
  ASSERT_TRUE(end());
  EXPECT_EQ(readFile(longName), "x");

  for (const auto& s : rec.sent) EXPECT_NE(s.type, AppFailure) << AsString(s.body);
#ifdef _WIN32
  // Here only the long name was uploaded.
  EXPECT_EQ(entriesIn(dir), 1u);  // no temporary file left behind
#else
  // The private file, the real file, the link and the long name.
  EXPECT_EQ(entriesIn(dir), 4u);  // no temporary file left behind
#endif
}

TEST_F(FileFixture, SecondPutAbortsTheFirst) {
  ASSERT_TRUE(put(dir / "first", 10));
  ASSERT_TRUE(chunk("abc"));
  // No end was sent for the first upload; opening the second discards its three bytes and its
  // temporary file.
  ASSERT_TRUE(put(dir / "second", 10));
  EXPECT_EQ(entriesIn(dir), 1u);  // only the second upload's temporary file
  ASSERT_TRUE(chunk("xyz"));
  ASSERT_TRUE(end());
  EXPECT_FALSE(fs::exists(dir / "first"));
  EXPECT_EQ(readFile(dir / "second"), "xyz");
  EXPECT_EQ(entriesIn(dir), 1u);
}

TEST_F(FileFixture, OversizeChunkAbortsAndKeepsTheEarlierFile) {
  fs::path target = dir / "keep.txt";
  writeFile(target, "precious");
  ASSERT_TRUE(put(target, 10));
  // One byte more than the 10 declared. The chunk is refused and the whole upload ends, not just
  // the surplus byte.
  auto st = chunk("01234567890");  // 11 bytes
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload exceeded declared size");
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_EQ(entriesIn(dir), 1u);  // temporary file gone
  // The abort already closed the upload, so the viewer's end finds none and cannot put a partial
  // file in place.
  auto endSt = end();
  ASSERT_FALSE(endSt);
  EXPECT_EQ(endSt.error().message(), "unexpected end: no active upload");
  ASSERT_EQ(rec.sent.size(), 1u);  // only PutReady; nothing after the abort
}

TEST_F(FileFixture, ChunkOrEndWithoutUpload) {
  auto c = chunk("x");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "unexpected chunk: no active upload");
  auto e = end();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "unexpected end: no active upload");
  // Both are reported through the status alone; the viewer gets no message.
  EXPECT_TRUE(rec.sent.empty());
}

TEST_F(FileFixture, ZeroAndNegativeSizes) {
  ASSERT_TRUE(put(dir / "zero", 0));
  // An empty chunk fits a declared size of 0, while the single byte after it exceeds the size and
  // aborts the upload.
  ASSERT_TRUE(chunk(""));
  ASSERT_FALSE(chunk("a"));
  // The put returns OK for a negative size as well, but no byte can be written after it.
  ASSERT_TRUE(put(dir / "neg", -1));
  ASSERT_FALSE(chunk("a"));
  // Neither a target nor a temporary file remains from the two attempts.
  EXPECT_EQ(entriesIn(dir), 0u);
}

TEST_F(FileFixture, ResetAbortsAndUploadIntoAFileFails) {
  writeFile(dir / "plain", "x");
  // "plain" is a file, so it cannot serve as the parent folder of "child".
  ASSERT_TRUE(put(dir / "plain" / "child", 3));
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].type, AppFailure);
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system.
  EXPECT_EQ(AsString(rec.sent[0].body).rfind(R"({"message":"mkdir failed: )", 0), 0u);

  // Opens a real upload after the refused one, so that Reset has a temporary file to remove.
  ASSERT_TRUE(put(dir / "t", 3));
  files.Reset();
  EXPECT_FALSE(files.uploading());
  EXPECT_EQ(entriesIn(dir), 1u);  // just "plain"
}

#ifndef _WIN32
// A write failure is made with a file size limit, which Windows lacks.
TEST_F(FileFixture, FailedWriteAbortsLikeAnOversizeChunk) {
  fs::path target = dir / "limited";
  writeFile(target, "earlier");
  ASSERT_TRUE(put(target, 1 << 20));
  // Files of this process may not grow beyond 8 bytes for a moment.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Growing a file past the limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write fails with an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit is lowered; the hard one stays, so the process may raise it again without
  // privileges.
  lim.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  // 16 bytes against a limit of 8: the data cannot be written in full, whether or not the first
  // half gets through.
  auto st = chunk("0123456789abcdef");
  // Limit and handler are put back before the next ASSERT, because its early return would leave
  // them in force for the rest of the process.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  // The message names the target the viewer asked for, not the temporary file that was being
  // written.
  EXPECT_EQ(st.error().message().rfind("write " + target.string() + ": ", 0), 0u) << st.error().message();
  EXPECT_FALSE(files.uploading());
  EXPECT_EQ(readFile(target), "earlier");
  EXPECT_EQ(entriesIn(dir), 1u);
  EXPECT_FALSE(end());
}
#endif

TEST_F(FileFixture, PingIsEchoed) {
  ASSERT_TRUE(files.Handle(rec.sender(), AppPing, AsBytes("\x01\x02")));
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].type, AppPong);
  // The pong has the two bytes of the ping and no terminating zero.
  EXPECT_EQ(rec.sent[0].body, (Bytes{1, 2}));
}

// Trailing slashes are dropped before the last part is taken. The result is not empty even without
// a name: "" gives "." and a path of slashes gives "/".
TEST(BaseNameTest, Cases) {
  EXPECT_EQ(BaseName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("c"), "c");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
#ifdef _WIN32
  EXPECT_EQ(BaseName("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(BaseName("C:\\a\\b\\"), "b");
#endif
}

}  // namespace
}  // namespace tavmir::agent
