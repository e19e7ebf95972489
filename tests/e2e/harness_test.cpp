// Checks of the harness's own helpers, so that a failing end-to-end test
// points at the site and not at the harness.

#include "tests/e2e/harness.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/fixtures.h"

namespace site::e2e {
namespace {

TEST(HarnessTest, RenditionKeyMatchesTheDocumentedExample) {
  EXPECT_EQ(RenditionKey("abc", 800, 0, 0), "img:EB7pYwECXghKHwL2SST7gA");
}

TEST(HarnessTest, ImageUIDsRoundTrip) {
  for (const std::string path : {"/about/cover.jpg", "", "/a b/%/ü.png"}) {
    std::string uid = EncodeImageUID(path);
    EXPECT_EQ(
        uid.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(DecodeImageUID(uid), path);
  }
  EXPECT_FALSE(DecodeImageUID("bad!uid"));
}

TEST(HarnessTest, JpegInfoReadsWhatMakeJpegWrote) {
  auto info = ReadJpegInfo(MakeJpeg(40, 30, 80));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->baseline);
  EXPECT_EQ(info->width, 40);
  EXPECT_EQ(info->height, 30);
  EXPECT_EQ(info->components, 3);
  EXPECT_EQ(info->luma_dc_quant, 6);
  EXPECT_EQ(ReadJpegInfo(MakeJpeg(8, 8, 100))->luma_dc_quant, 1);
  EXPECT_EQ(ReadJpegInfo(MakeJpeg(8, 8, 1))->luma_dc_quant, 255);
  EXPECT_FALSE(ReadJpegInfo("not a picture"));
}

TEST(HarnessTest, DavRootOrderNamesEveryRootEntry) {
  Stores stores;
  ASSERT_TRUE(stores.Start()) << stores.error;
  auto names = DavRootOrder(*stores.dav);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".hidden", "_private", "alpha", "beta",
                                      "notes.txt", "some-page", "two words"}));
}

}  // namespace
}  // namespace site::e2e
