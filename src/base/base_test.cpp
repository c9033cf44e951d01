/*
 * Checks the base library by calling it and comparing results with fixed expected values:
 * encodings, text handling, byte order, JSON, log lines, contexts, channels, events, sockets and
 * command-line flags. Pure functions are mostly driven by tables of cases, with the input streamed
 * into many checks so that a failure shows which row broke. The concurrency and network tests use
 * real threads, short sleeps and loopback sockets, so they depend on time limits as well as on
 * values. ASSERT guards steps whose result later lines dereference, while EXPECT lets the test go
 * on.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/event.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"

using namespace tavmir;
using namespace tavmir::base;
using namespace std::chrono_literals;

// Runs known vectors in both directions. The inputs of one, two, three and six bytes cover each
// possible remainder of a three-byte base64 group, so both padding lengths and the unpadded case
// occur. A decoder that fails breaks the test at the dereference.
TEST(Encoding, RoundTripsAndRejects) {
  struct Case {
    std::string in, hex, b64, b64raw, b32;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "66", "Zg==", "Zg", "MY"},
      {"fo", "666f", "Zm8=", "Zm8", "MZXQ"},
      {"foo", "666f6f", "Zm9v", "Zm9v", "MZXW6"},
      {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    auto b = ToBytes(c.in);
    EXPECT_EQ(HexEncode(b), c.hex);
    EXPECT_EQ(Base64Encode(b), c.b64);
    EXPECT_EQ(Base64RawEncode(b), c.b64raw);
    EXPECT_EQ(Base32Encode(b), c.b32);
    EXPECT_EQ(*HexDecode(c.hex), b);
    EXPECT_EQ(*Base64Decode(c.b64), b);
    EXPECT_EQ(*Base64RawDecode(c.b64raw), b);
    EXPECT_EQ(*Base32Decode(c.b32), b);
  }
  // HexEncode writes lower case, but decoding has to take either case, even mixed in one string.
  EXPECT_EQ(*HexDecode("ABcd"), (Bytes{0xab, 0xcd}));
  for (const char* bad : {"abc", "zz"}) EXPECT_FALSE(HexDecode(bad)) << bad;
  // "Zg", "Zg=" and "Zm9v=" have lengths that are not a multiple of four. "Z!==" holds a character
  // outside the alphabet. "Zh==" has the right shape, but h is 33, binary 100001, and its last
  // four bits should be zero when only one byte is encoded.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z!==", "Zm9v="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  // The raw form strips no padding, so "=" is simply an illegal character there.
  EXPECT_FALSE(Base64RawDecode("Zg=="));
  // Two characters are a legal length; the rejection comes from "1", which is not in the base32
  // alphabet.
  EXPECT_FALSE(Base32Decode("M1"));
}

TEST(Text, QuoteKeepsOneLineAndEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"Gerät\x01", "\"Gerät\\x01\""},
      {"\xff", "\"\\xff\""},
      // Invisible characters and malformed sequences are escaped.
      {"a\u00adb\u200bc\u0085", R"("a\u00adb\u200bc\u0085")"},
      {"\xc0\x80\xed\xa0\x80", R"("\xc0\x80\xed\xa0\x80")"},
      // A forged log line and a terminal colour code stay visible text.
      {"hi\n[tavmir] 2026/01/01 00:00:00 online \xe2\x80\x94 connection code: 000000\x1b[31m",
       R"("hi\n[tavmir] 2026/01/01 00:00:00 online — connection code: 000000\x1b[31m")"},
      {"Привет 😀", "\"Привет 😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

// Covers cutting, case folding, decoding of a single code point and fingerprint clean-up, with
// malformed UTF-8 among the inputs.
TEST(Text, CutFoldAndFingerprints) {
  const std::string s = "ab\xd0\x96\xf0\x9f\x98\x80";  // "abЖ😀": 2 + 2 + 4 bytes
  EXPECT_EQ(base::CutUTF8(s, 100), s);
  EXPECT_EQ(base::CutUTF8(s, 8), s);
  // The emoji fills bytes 4 to 7, so limits of 7 and 5 both fall inside it and the cut moves back
  // to 4. A limit of 3 falls inside the two-byte letter and moves back to 2.
  EXPECT_EQ(base::CutUTF8(s, 7), "ab\xd0\x96");
  EXPECT_EQ(base::CutUTF8(s, 5), "ab\xd0\x96");
  EXPECT_EQ(base::CutUTF8(s, 3), "ab");
  EXPECT_EQ(base::CutUTF8("\x80\x80\x80\x80\x80", 2), "\x80\x80");  // stray bytes: cut where asked

  EXPECT_EQ(base::FoldCase("ÄPFEL Ωμέγα ЖУК Ճ"), "äpfel ωμέγα жук ճ");
  // The literals are split because a hex escape takes in as many hex digits as follow; "\xffC" in
  // one piece would be read as a single, too large escape.
  EXPECT_EQ(base::FoldCase("Ab\xff" "C"), "ab\xef\xbf\xbd" "c");  // invalid byte reads as U+FFFD

  size_t n = 0;
  EXPECT_EQ(base::DecodeRune("\xf0\x9f\x98\x80", 0, n), 0x1F600u);
  EXPECT_EQ(n, 4u);
  // A length of zero marks the failure. n still holds 4 from the call before, so the next check
  // also proves that it is overwritten.
  EXPECT_EQ(base::DecodeRune("\xed\xa0\x80", 0, n), 0u);  // surrogate
  EXPECT_EQ(n, 0u);

  // Colons and surrounding or inner white space are dropped and letters lowered, but a hyphen
  // stays.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AB:CD:EF", "abcdef"}, {"  ab cd ef\t", "abcdef"}, {"abcdef", "abcdef"},
      {" : : ", ""},          {"", ""},                   {"AB-CD", "ab-cd"},  // no further validation
  };
  for (const auto& c : cases) EXPECT_EQ(base::NormalizeFingerprint(c.in), c.want) << c.in;
}

// Appends 2, 4 and 8 bytes, which puts the values at offsets 0, 2 and 6, then reads them back from
// there. The check of b[0] pins the byte order, since a round trip alone would also pass with both
// directions reversed. The size is asserted first because the getters do no bounds check.
TEST(BigEndian, Helpers) {
  Bytes b;
  AppendU16(b, 0x0102);
  AppendU32(b, 0x03040506);
  AppendU64(b, 0x0708090a0b0c0d0eULL);
  ASSERT_EQ(b.size(), 14u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(GetU16(b.data()), 0x0102);
  EXPECT_EQ(GetU32(b.data() + 2), 0x03040506u);
  EXPECT_EQ(GetU64(b.data() + 6), 0x0708090a0b0c0d0eULL);
}

// A missing key or a null value is not an error but resets the target to its zero value; a value
// of the wrong type or out of range is an error.
TEST(Json, TolerantReadingAndTypeErrors) {
  auto j = json::ParseObject(R"({"s":"x","n":5,"b":true,"u":18446744073709551615,"z":null,"extra":[1]})");
  ASSERT_TRUE(j);
  std::string s;
  int64_t n = 1;
  bool b = false;
  uint64_t u = 0;
  ASSERT_TRUE(json::Get(*j, "s", s));
  ASSERT_TRUE(json::Get(*j, "n", n));
  ASSERT_TRUE(json::Get(*j, "b", b));
  ASSERT_TRUE(json::Get(*j, "u", u));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(b);
  EXPECT_EQ(u, 18446744073709551615ULL);
  // s still holds "x" here, so the empty result shows that a missing key clears the target instead
  // of leaving it alone.
  ASSERT_TRUE(json::Get(*j, "missing", s));
  EXPECT_EQ(s, "");
  ASSERT_TRUE(json::Get(*j, "z", n));
  EXPECT_EQ(n, 0);
  auto bad = json::Get(*j, "s", n);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field s of type int64");
  // The value is 2^64 - 1, which fitted the uint64_t above but exceeds the int64_t maximum of 2^63
  // - 1.
  EXPECT_FALSE(json::Get(*j, "u", n));  // beyond int64
  EXPECT_FALSE(json::ParseObject("[1]"));
  EXPECT_FALSE(json::ParseObject("{"));
}

TEST(Json, DumpIsCompactOrderedAndEscapesMarkup) {
  json::Json j = json::Json::object();
  json::Put(j, "z", std::string("<a&b>"));
  json::PutOmit(j, "empty", std::string());
  json::PutOmit(j, "zero", 0);
  json::Put(j, "a", 1);
  EXPECT_EQ(json::Dump(j), R"({"z":"\u003ca\u0026b\u003e","a":1})");
}

// The sink captures output and the clock is injected, so the expected lines are exact. tm_year
// counts from 1900 and tm_mon from 0, so 11 is December.
TEST(Logger, LineFormat) {
  CaptureSink cap;
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 4;
  tm.tm_hour = 4;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  // A negative value lets mktime work out daylight saving itself. mktime reads the fields as local
  // time, so the expected 04:05:06 also requires the logger to print local time.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  Logger log(cap.sink(), [t] { return t; });
  log.Log("hello");
  // The newline in the format must not produce a blank line or remain in the captured message.
  log.Printf("n=%d\n", 3);
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"[tavmir] 2026/12/04 04:05:06 hello",
                                                    "[tavmir] 2026/12/04 04:05:06 n=3"}));
  EXPECT_EQ(cap.Messages()[1], "n=3");
  EXPECT_EQ(Logger::FormatLine(t, "x\n"), "[tavmir] 2026/12/04 04:05:06 x\n");
  // Debug lines only while they are on.
  log.Debugf("level %d", 1);
  // "level 1" was logged before this switch and must be absent from the list below, not held back
  // and delivered later.
  log.SetDebug(true);
  log.Debugf("level %d", 2);
  EXPECT_EQ(cap.Messages(), (std::vector<std::string>{"hello", "n=3", "debug: level 2"}));
}

// The child hooks into its parent when it is created, so cancelling the parent reaches callbacks
// registered on the child. reg has to stay alive, since destroying it would remove the callback.
TEST(Context, CancelPropagatesAndCallbacksRun) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  int calls = 0;
  auto reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_EQ(calls, 1);
  // The child is already cancelled, so this second cancel returns early and the callback count
  // stays at 1.
  cancelChild();
  EXPECT_EQ(calls, 1);
  // Registering after cancellation runs at once.
  auto late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, TimeoutAndWait) {
  // Room enough that a slow first wait (a loaded machine, wine's timers)
  // stays inside the deadline.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  EXPECT_FALSE(ctx.WaitFor(1ms));
  ctx.Wait();
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The parent has already expired, so the child is cancelled while it is being created and takes
  // over the parent's reason instead of "context canceled".
  auto [child, c2] = WithCancel(ctx);
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  // A removed callback never runs.
  auto [c3, cancel3] = WithCancel(Background());
  bool ran = false;
  {
    // reg is destroyed at the end of this block, which erases the callback before cancel3 runs.
    auto reg = c3.OnCancel([&] { ran = true; });
  }
  cancel3();
  EXPECT_FALSE(ran);
}

// Fills a queue of two, then shows that a blocked Send gives up on cancellation without queuing
// its value, and that closing still lets queued values out.
TEST(Channel, BoundedCloseAndCancel) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ch.Send(3, ctx));  // blocked until cancelled
  t.join();
  // Without the close, the third Recv below would block forever on the empty queue. Now it gets 1
  // and 2 in order and then nothing.
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// Set may run before or after Wait begins; Wait has to return in both cases. An event that is
// never set is left through its context, and Wait then returns false.
TEST(Event, WaitsAndCancels) {
  Event ev;
  EXPECT_FALSE(ev.WaitFor(1ms));
  std::thread t([&] { ev.Set(); });
  ev.Wait();
  t.join();
  EXPECT_TRUE(ev.IsSet());
  Event never;
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_FALSE(never.Wait(ctx));
}

// Brackets around an IPv6 host are removed on splitting and put back on joining. Without them
// "::1:80" is ambiguous, hence the complaint about colons. An empty host is accepted.
TEST(Net, SplitAndJoinHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  } ok[] = {{"127.0.0.1:7443", "127.0.0.1", "7443"}, {":7444", "", "7444"}, {"[::1]:80", "::1", "80"},
            {"example.org:1", "example.org", "1"}};
  for (const auto& c : ok) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  EXPECT_EQ(SplitHostPort("nohost").error().message(), "address nohost: missing port in address");
  EXPECT_EQ(SplitHostPort("::1:80").error().message(), "address ::1:80: too many colons in address");
  EXPECT_FALSE(SplitHostPort("[::1]80"));
  EXPECT_EQ(JoinHostPort("::1", uint16_t{80}), "[::1]:80");
  EXPECT_EQ(JoinHostPort("1.2.3.4", "5"), "1.2.3.4:5");
  EXPECT_EQ(NetAddr::Parse("[::1]:9")->String(), "[::1]:9");
  EXPECT_TRUE(NetAddr::Parse("127.0.0.2:9")->IsLoopback());
  // Ports are 16 bits wide, so 65535 is the largest.
  EXPECT_FALSE(ParsePort("65536"));
}

// Walks one connection through data, a read timeout, a close during a blocked read and end of
// stream, then does the same kind of wake-up for the listener.
TEST(Net, TcpDeadlineCloseAndEOF) {
  // Port 0 lets the system pick a free port; Addr then gives the real one to dial.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  std::string addr = (*ln)->Addr();
  std::unique_ptr<TcpStream> server;
  std::thread acc([&] { server = std::move(*(*ln)->Accept()); });
  auto c = DialTCP(addr, Background());
  ASSERT_TRUE(c) << c.error().message();
  // The join must come before server is used, because the accepting thread writes that pointer.
  acc.join();
  ASSERT_TRUE(server);
  ASSERT_TRUE((*c)->Write(AsBytes("hello")));
  uint8_t buf[5];
  // TCP is a byte stream and one Read may return fewer than five bytes, so ReadFull gathers them.
  ASSERT_TRUE(ReadFull(*server, buf, 5));
  EXPECT_EQ(AsString(ByteView(buf, 5)), "hello");

  server->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(server->Read(buf, 5).error().message(), "i/o timeout");
  // The deadline lies in the past by now; left in place it would end the next Read with a timeout
  // instead of letting it block.
  server->SetReadDeadline(std::nullopt);

  // Close from another thread wakes a blocked Read within a second.
  auto blocked = std::async(std::launch::async, [&] { return server->Read(buf, 5); });
  // Gives the other thread time to enter Read, so that Close meets a call that is really blocked.
  std::this_thread::sleep_for(20ms);
  server->Close();
  ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(blocked.get().error().message(), "use of closed network connection");
  EXPECT_EQ((*c)->Read(buf, 5).error().message(), "EOF");

  // A blocked Accept wakes on Close too; afterwards the port refuses dials
  // (a listener that was only shut down would still complete them).
  auto accepting = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  std::this_thread::sleep_for(20ms);
  (*ln)->Close();
  ASSERT_EQ(accepting.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(accepting.get().error().message(), "use of closed network connection");
  EXPECT_FALSE(DialTCP(addr, Background()));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context is cancelled before the dial starts, and its reason must be reported rather than a
  // refused connection.
  EXPECT_EQ(DialTCP(addr, ctx).error().message(), "context canceled");
}

// A datagram arrives whole, with its length and the sender's address. The second read finds
// nothing queued and must end at its deadline.
TEST(Net, UdpReadFromWithDeadline) {
  auto a = ListenUDP("127.0.0.1:0");
  auto b = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->WriteTo(AsBytes("ping"), (*b)->LocalAddr()));
  uint8_t buf[16];
  auto r = (*b)->ReadFrom(buf, sizeof buf, std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 4u);
  EXPECT_EQ(r->second, (*a)->LocalAddr());
  EXPECT_EQ((*b)->ReadFrom(buf, sizeof buf, std::chrono::steady_clock::now() + 10ms).error().message(),
            "i/o timeout");
}

#include "base/flags.h"

// Options may have one or two dashes and take a value after "=" or from the next argument. ask
// starts out true and its option comes after "rest", so its false result shows that the default
// was written to the variable.
TEST(Flags, ParsesValuesAndStops) {
  FlagSet fs("prog");
  std::string server;
  bool insecure = false, ask = true;
  int64_t fps = 0;
  fs.String("server", &server, "127.0.0.1:7443", "relay address host:port");
  fs.Bool("insecure", &insecure, false, "skip");
  fs.Bool("ask", &ask, false, "ask");
  fs.Int("fps", &fps, 12, "fps");
  auto r = fs.Parse({"--server=a:1", "-insecure", "-fps", "0x10", "rest", "-ask"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(server, "a:1");
  EXPECT_TRUE(insecure);
  EXPECT_FALSE(ask);  // after the first non-option nothing is parsed
  EXPECT_EQ(fps, 16);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"rest", "-ask"}));
  // Set tells whether the option was given on the command line, not what value it holds.
  EXPECT_TRUE(fs.Set("fps"));
  EXPECT_FALSE(fs.Set("ask"));

  // A boolean takes its value only after "=": "false" here is not its value.
  r = fs.Parse({"-insecure", "false"});
  EXPECT_TRUE(insecure);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"false"}));
  // "--" ends the options and is itself dropped, so "-fps" after it is left over as plain text.
  r = fs.Parse({"-insecure=F", "--", "-fps", "3"});
  EXPECT_FALSE(insecure);
  EXPECT_EQ(r.rest, (std::vector<std::string>{"-fps", "3"}));
}

// The prefix picks the base, and a bare leading zero means octal: "017" is 15, while "08" fails
// because 8 is no octal digit. "0x" fails for want of digits, and the last case is one above the
// int64_t maximum.
TEST(Flags, IntegerForms) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {{"12", true, 12},   {"-7", true, -7},    {"+7", true, 7},       {"0x1F", true, 31},
               {"0o17", true, 15}, {"017", true, 15},   {"0b101", true, 5},    {"0", true, 0},
               {"08", false, 0},   {"1.5", false, 0},   {"", false, 0},        {"0x", false, 0},
               {"9223372036854775807", true, INT64_MAX}, {"9223372036854775808", false, 0}};
  for (const auto& c : cases) {
    // No row expects -1, so a parser that reports success without storing a value is caught.
    int64_t v = -1;
    EXPECT_EQ(ParseInt64(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

// Pins the exact wording of the errors. A number that is too large is told apart from text that is
// no number, and help is an outcome of its own with no error text, although no such option was
// registered.
TEST(Flags, Complaints) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-fps"}, FlagSet::Outcome::Error, "flag needs an argument: -fps"},
      {{"-fps=abc"}, FlagSet::Outcome::Error, "invalid value \"abc\" for flag -fps: parse error"},
      {{"-fps=99999999999999999999"}, FlagSet::Outcome::Error,
       "invalid value \"99999999999999999999\" for flag -fps: value out of range"},
      {{"-insecure=yes"}, FlagSet::Outcome::Error, "invalid boolean value \"yes\" for -insecure: parse error"},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    // A new set for each row keeps values from one parse out of the next.
    FlagSet fs("prog");
    int64_t fps;
    bool insecure;
    fs.Int("fps", &fps, 12, "fps");
    fs.Bool("insecure", &insecure, false, "skip");
    auto r = fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

// Options are listed by name, not in the order of registration. A default appears only if it is
// not the zero value, so data, ask and monitor show none, and string defaults are quoted.
TEST(Flags, UsageText) {
  FlagSet fs("/bin/prog");
  std::string s, e;
  bool b;
  int64_t i, z;
  fs.String("server", &s, "127.0.0.1:7443", "relay address host:port");
  fs.String("data", &e, "", "identity storage directory");
  fs.Bool("ask", &b, false, "require accept");
  fs.Int("fps", &i, 12, "frames per second");
  fs.Int("monitor", &z, 0, "monitor index");
  EXPECT_EQ(fs.Usage(),
            "Usage of /bin/prog:\n"
            "  -ask\n    \trequire accept\n"
            "  -data string\n    \tidentity storage directory\n"
            "  -fps int\n    \tframes per second (default 12)\n"
            "  -monitor int\n    \tmonitor index\n"
            "  -server string\n    \trelay address host:port (default \"127.0.0.1:7443\")\n");
}
