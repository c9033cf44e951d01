// Damage by comparison: what a view reports for a scripted screen.
#include "desktop/diff_damage.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tavmir::desktop {
namespace {

// scriptedScreen captures whatever the test last put on it.
class scriptedScreen : public Capturer, public CursorCapturer {
 public:
  // Neither side is a multiple of 64, so the last tile column is 8 pixels wide and the last tile
  // row 2 high.
  Frame screen = NewFrame(200, 130);
  std::optional<std::string> fail;
  Result<Frame> Capture(int index) override {
    if (fail) return MakeError(*fail);
    // Indexes 0 and 1 both show the same screen, so a switch between them changes nothing but the
    // index.
    if (index < 0 || index > 1) return MakeError(base::Sprintf("desktop: monitor %d out of range", index));
    return Clone(screen);
  }
  Status Close() override { return OK(); }
  Result<std::vector<Monitor>> Monitors() override { return std::vector<Monitor>{}; }
  // Echoes the index as X, which lets a test see that the view passed it on.
  std::optional<CursorState> Cursor(int index) override { return CursorState{index, 7, true}; }

  // Changes one byte, the red one of pixel (x, y), which is enough to make its tile differ.
  void paint(int x, int y, uint8_t v) { screen.Row(y)[x * 4] = v; }
};

TEST(DiffDamage, FirstCaptureIsKeyThenOnlyChangedTilesJoinedPerRow) {
  scriptedScreen src;
  auto view = NewDiffDamageView(src);
  auto* d = dynamic_cast<DamageCapturer*>(view.get());
  ASSERT_NE(d, nullptr);

  auto first = d->CaptureDamage(0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  EXPECT_EQ(first->dirty, (std::vector<Rect>{{0, 0, 200, 130}}));

  auto idle = d->CaptureDamage(0);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->key);
  EXPECT_TRUE(idle->dirty.empty()) << "an unchanged screen reports nothing";

  // Tiles (0,0) and (1,0) are neighbours and join; (3,0) is cut to the
  // frame's right edge (200 - 192 = 8 columns); (1,2) is cut at the bottom.
  src.paint(10, 5, 1);
  // Row 63 is the last of the first band, and column 70 lies in the tile that starts at 64.
  src.paint(70, 63, 1);
  src.paint(199, 0, 1);
  // Row 129 is the frame's last, so this fails if the 2-row band is skipped.
  src.paint(64, 129, 1);
  auto changed = d->CaptureDamage(0);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->key);
  EXPECT_EQ(changed->dirty, (std::vector<Rect>{{0, 0, 128, 64}, {192, 0, 8, 64}, {64, 128, 64, 2}}));
  // Byte 40 of row 5 is the red byte of pixel x = 10.
  EXPECT_EQ(changed->frame.Row(5)[40], 1) << "the frame is the new capture";

  // Passes only if the previous call replaced the stored frame with the changed one.
  auto again = d->CaptureDamage(0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->dirty.empty()) << "the change is reported once";
}

TEST(DiffDamage, OtherMonitorSizeChangeAndFailureStartAfresh) {
  scriptedScreen src;
  auto view = NewDiffDamageView(src);
  auto* d = dynamic_cast<DamageCapturer*>(view.get());
  ASSERT_TRUE(d->CaptureDamage(0));

  // The pixels equal those of monitor 0, so without the index check this would come back as an
  // idle frame.
  auto other = d->CaptureDamage(1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->key) << "another monitor is a new picture";

  src.screen = NewFrame(100, 50);
  // The index is still 1, so the size alone must cause the key frame.
  auto resized = d->CaptureDamage(1);
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->key);
  EXPECT_EQ(resized->dirty, (std::vector<Rect>{{0, 0, 100, 50}}));

  src.fail = "desktop: BitBlt failed";
  auto failed = d->CaptureDamage(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "desktop: BitBlt failed");
  src.fail.reset();
  // Screen, size and index are the same as before the failure, so the key flag can come only from
  // the dropped copy.
  auto after = d->CaptureDamage(1);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->key) << "after a failed capture the next one is whole";

  // The view does no range check of its own; the source's error must arrive unaltered.
  auto bad = d->CaptureDamage(5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "desktop: monitor 5 out of range");
}

TEST(DiffDamage, CursorGoesThroughTheSource) {
  scriptedScreen src;
  auto view = NewDiffDamageView(src);
  auto* c = dynamic_cast<CursorCapturer*>(view.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Cursor(1), (CursorState{1, 7, true}));

  // Does not implement CursorCapturer, so the view's dynamic_cast on its source yields null and
  // Cursor answers nullopt.
  struct noCursor : Capturer {
    Result<Frame> Capture(int) override { return NewFrame(4, 4); }
    Status Close() override { return OK(); }
    Result<std::vector<Monitor>> Monitors() override { return std::vector<Monitor>{}; }
  } nc;
  auto v2 = NewDiffDamageView(nc);
  EXPECT_EQ(dynamic_cast<CursorCapturer*>(v2.get())->Cursor(0), std::nullopt);
}

}  // namespace
}  // namespace tavmir::desktop
