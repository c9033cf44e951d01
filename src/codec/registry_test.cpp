/*
 * Checks how codecs are registered, offered, selected and created by name. The first test goes
 * through the free functions, which share one process-wide registry, and sends a frame from
 * encoder to decoder. The others fill their own Registry, so their names never reach the shared
 * one.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/tile_codec.h"

using namespace tavmir;
using namespace tavmir::codec;

namespace {

// The tests register this under names such as h264 too, since the registry looks only at the name.
Factory tilesFactory() {
  return Factory{[] { return std::unique_ptr<Encoder>(new tileEncoder()); },
                 [] { return std::unique_ptr<Decoder>(new tileDecoder()); }};
}

TEST(Registry, DefaultHoldsTiles) {
  EXPECT_EQ(Offered(), (std::vector<std::string>{"tiles2", "tiles"}));
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"h264", "tiles"}, "tiles"},
      {{}, "tiles"},
      {{"hevc", "vp9"}, "tiles"},
  };
  // No case names tiles2, and h264, hevc and vp9 are unregistered here, so each ends at tiles, by
  // match or by fallback.
  for (const auto& c : cases) EXPECT_EQ(Select(c.names), c.want);

  EXPECT_TRUE(Lookup("tiles"));
  EXPECT_FALSE(Lookup("h264"));
  EXPECT_EQ(NewEncoder("h264"), nullptr);
  EXPECT_EQ(NewDecoder("h264"), nullptr);

  auto enc = NewEncoder("tiles");
  ASSERT_NE(enc, nullptr);
  EXPECT_NE(dynamic_cast<RegionEncoder*>(enc.get()), nullptr);
  EXPECT_NE(dynamic_cast<RefreshEncoder*>(enc.get()), nullptr);
  auto dec = NewDecoder("");  // empty name means tiles
  ASSERT_NE(dec, nullptr);
  auto pkt = enc->Encode(desktop::NewFrame(100, 50));
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)[4], 64);
  EXPECT_EQ((*pkt)[5], 1);  // created with the key flag set
  // The result points at the decoder's own canvas, so dec must outlive f.
  auto f = dec->Decode(*pkt);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Width, 100);
}

TEST(Registry, OfferedPutsTilesLastAndSelectFollowsTheViewer) {
  Registry r;
  r.Register("h264", tilesFactory());
  r.Register("tiles", tilesFactory());
  r.Register("hevc", tilesFactory());
  EXPECT_EQ(r.Offered(), (std::vector<std::string>{"h264", "hevc", "tiles"}));
  // The caller's order decides: vp9 is unknown and skipped, then hevc wins although h264 was
  // registered earlier.
  EXPECT_EQ(r.Select(std::vector<std::string>{"vp9", "hevc", "h264"}), "hevc");
  EXPECT_EQ(r.Select(std::vector<std::string>{"tiles", "h264"}), "tiles");
  EXPECT_EQ(r.NewDecoder("hevc") != nullptr, true);
}

TEST(RegistryDeathTest, DuplicateRegistrationEndsTheProcess) {
  Registry r;
  r.Register("tiles", tilesFactory());
  // The log line goes to standard output; send it where the death test looks.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        r.Register("tiles", tilesFactory());
      },
      ::testing::ExitedWithCode(1), "codec: duplicate registration for tiles");
}

}  // namespace
