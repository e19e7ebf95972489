// Picture references of a page's text, picture headers, and the sizes
// remembered per file.

#include "components/markdown/pictures.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/images/render.h"

namespace site::markdown {
namespace {

TEST(ResolvePictureTest, Table) {
  struct Case {
    std::string_view dest;
    PictureKind kind;
    std::string_view path;
  } cases[] = {
      {"harbour.jpg", PictureKind::kInside, "/coast/harbour.jpg"},
      {"./harbour.jpg", PictureKind::kInside, "/coast/harbour.jpg"},
      {"pictures/harbour.jpg", PictureKind::kInside,
       "/coast/pictures/harbour.jpg"},
      {"my%20boat.png", PictureKind::kInside, "/coast/my boat.png"},
      {"caf%C3%A9.jpg", PictureKind::kInside, "/coast/caf\xC3\xA9.jpg"},
      {"a:b/c.jpg", PictureKind::kRefused, ""},  // a scheme "a"
      {"x/a:b.jpg", PictureKind::kInside, "/coast/x/a:b.jpg"},
      {"https://example.org/a.jpg", PictureKind::kRemote, ""},
      {"HTTP://example.org/a.jpg", PictureKind::kRemote, ""},
      {"http:a.jpg", PictureKind::kRefused, ""},
      {"https://", PictureKind::kRefused, ""},
      {"//example.org/a.jpg", PictureKind::kRefused, ""},
      {"/coast/harbour.jpg", PictureKind::kRefused, ""},
      {"../forest/tree.jpg", PictureKind::kRefused, ""},
      {"pictures/../../x.jpg", PictureKind::kRefused, ""},
      {"pictures/../x.jpg", PictureKind::kRefused, ""},
      {"%2e%2e/x.jpg", PictureKind::kRefused, ""},
      {"..%2Fx.jpg", PictureKind::kRefused, ""},
      {"a//b.jpg", PictureKind::kRefused, ""},
      {"pictures/", PictureKind::kRefused, ""},
      {".", PictureKind::kRefused, ""},
      {"", PictureKind::kRefused, ""},
      {"a.jpg?w=100", PictureKind::kRefused, ""},
      {"a.jpg#top", PictureKind::kRefused, ""},
      {"a\\..\\b.jpg", PictureKind::kRefused, ""},
      {"a%00.jpg", PictureKind::kRefused, ""},
      {"a%0a.jpg", PictureKind::kRefused, ""},
      {"a%zz.jpg", PictureKind::kRefused, ""},
      {"a%4", PictureKind::kRefused, ""},
      {"javascript:alert(1)", PictureKind::kRefused, ""},
      {"data:image/png;base64,AAAA", PictureKind::kRefused, ""},
      {"file:///etc/passwd", PictureKind::kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    PictureRef ref = ResolvePicture("/coast", c.dest);
    EXPECT_EQ(ref.kind, c.kind);
    EXPECT_EQ(ref.path, c.path);
  }
}

std::string PNGHeader(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      s.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  s.append("\x08\x06\0\0\0", 5);
  return s;
}

TEST(ProbeSizeTest, ReadsTheHeadersOfRealPictures) {
  images::Picture canvas{37, 21, std::vector<uint8_t>(37 * 21 * 4, 200)};
  base::Result<std::string> jpeg = images::EncodeJPEG(canvas, 80);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(ProbeSize(jpeg.value), (Size{37, 21}));
  EXPECT_EQ(ProbeSize(PNGHeader(2400, 1600)), (Size{2400, 1600}));

  // A JPEG whose frame header follows fill bytes, a restart marker and an
  // application segment; a progressive frame (SOF2) counts too.
  const std::string progressive(
      "\xFF\xD8\xFF\xFF\xD0\xFF\xE1\x00\x04xy\xFF\xC2\x00\x0b\x08\x01\x02"
      "\x03\x04\x01\x01\x11\x00",
      24);
  EXPECT_EQ(ProbeSize(progressive), (Size{0x0304, 0x0102}));

  // Every prefix that ends before the size is complete gives nothing.
  const size_t sof = jpeg.value.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t n = 0; n < sof + 9; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ProbeSize(std::string_view(jpeg.value).substr(0, n)));
  }
  for (size_t n = 0; n < 24; ++n) {
    EXPECT_FALSE(ProbeSize(PNGHeader(5, 6).substr(0, n)));
  }
}

TEST(ProbeSizeTest, RefusesWhatIsNoPictureOrHasNoSize) {
  const std::string cases[] = {
      "GIF89a\x01\x00\x01\x00",
      std::string("\xFF\xD8\xFF\xDA\x00\x02", 6),  // scan before frame
      std::string("\xFF\xD8\xFF\xD9", 4),          // end before frame
      std::string("\xFF\xD8\x00\x00", 4),          // no marker
      std::string("\xFF\xD8\xFF\xE0\x00\x01", 6),  // length below 2
      std::string("\xFF\xD8\xFF\xC0\x00\x05\x08\x00\x01", 9),  // short SOF
      std::string("\xFF\xD8\xFF\xC0\x00\x0b\x08\x00\x00\x00\x05\x01\x01\x11"
                  "\x00",
                  15),  // height 0
      PNGHeader(0, 5),
      PNGHeader(0x80000000u, 5),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_FALSE(ProbeSize(c));
  }
}

// A content store of a few files and folders that counts reads.
class FakeFS : public filesystem::FS {
 public:
  std::map<std::string, std::string> files;  // path -> bytes
  std::map<std::string, std::vector<filesystem::Entry>> dirs;
  std::map<std::string, int> reads;
  int listings = 0;

  void Put(const std::string& dir, const std::string& name, std::string bytes,
           int64_t mtime = 1) {
    auto f = std::make_shared<filesystem::File>();
    f->name = name;
    f->size = static_cast<int64_t>(bytes.size());
    f->mod_time = base::Time::FromUnix(mtime);
    f->content_type = "image/png";
    f->path = dir + "/" + name;
    files[f->path] = std::move(bytes);
    auto& list = dirs[dir];
    std::erase_if(
        list, [&](const filesystem::Entry& e) { return e->Name() == name; });
    list.push_back(f);
  }

  base::Result<std::string> Read(std::string_view path) override {
    ++reads[std::string(path)];
    auto it = files.find(std::string(path));
    if (it == files.end()) return {{}, base::New("no such file")};
    return {it->second, {}};
  }
  base::Result<std::vector<filesystem::Entry>> ReadDir(
      std::string_view path) override {
    ++listings;
    auto it = dirs.find(std::string(path));
    if (it == dirs.end()) return {{}, base::New("no such folder")};
    return {it->second, {}};
  }
  base::Result<filesystem::Entry> Stat(std::string_view) override {
    return {nullptr, base::New("not used")};
  }
};

TEST(PictureSizesTest, ReadsEachPictureOnceUntilItChanges) {
  FakeFS fs;
  fs.Put("/coast", "a.png", PNGHeader(30, 20));
  fs.Put("/coast/pictures", "b.png", PNGHeader(7, 9));
  fs.Put("/coast", "bad.png", "not a picture");
  PictureSizes sizes(fs);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    PictureSizes::View view(sizes, "/coast", fs.dirs["/coast"]);
    EXPECT_EQ(view.SizeOf("/coast/a.png"), (Size{30, 20}));
    EXPECT_EQ(view.SizeOf("/coast/pictures/b.png"), (Size{7, 9}));
    EXPECT_EQ(view.SizeOf("/coast/pictures/b.png"), (Size{7, 9}));
    EXPECT_FALSE(view.SizeOf("/coast/bad.png"));
    EXPECT_FALSE(view.SizeOf("/coast/missing.png"));
    EXPECT_FALSE(view.SizeOf("/coast/nowhere/c.png"));
  }
  // Every picture was read once, a header that gives no size included;
  // each view listed the two subfolders once.
  EXPECT_EQ(fs.reads["/coast/a.png"], 1);
  EXPECT_EQ(fs.reads["/coast/pictures/b.png"], 1);
  EXPECT_EQ(fs.reads["/coast/bad.png"], 1);
  EXPECT_EQ(fs.reads.count("/coast/missing.png"), 0u);
  EXPECT_EQ(fs.listings, 4);

  // A changed file (another modification time or size) is read again.
  fs.Put("/coast", "a.png", PNGHeader(300, 200), /*mtime=*/2);
  PictureSizes::View view(sizes, "/coast", fs.dirs["/coast"]);
  EXPECT_EQ(view.SizeOf("/coast/a.png"), (Size{300, 200}));
  EXPECT_EQ(fs.reads["/coast/a.png"], 2);
  EXPECT_EQ(sizes.reads(), 4);
}

TEST(PictureSizesTest, AFailedReadIsTriedAgainAndSubfoldersAreBounded) {
  FakeFS fs;
  fs.Put("/p", "a.png", PNGHeader(3, 4));
  const std::string bytes = fs.files["/p/a.png"];
  fs.files.erase("/p/a.png");  // listed, but the read fails
  PictureSizes sizes(fs);
  {
    PictureSizes::View view(sizes, "/p", fs.dirs["/p"]);
    EXPECT_FALSE(view.SizeOf("/p/a.png"));
  }
  fs.files["/p/a.png"] = bytes;
  {
    PictureSizes::View view(sizes, "/p", fs.dirs["/p"]);
    EXPECT_EQ(view.SizeOf("/p/a.png"), (Size{3, 4}));
  }
  for (int i = 0; i < 20; ++i)
    fs.Put("/p/d" + std::to_string(i), "x.png", PNGHeader(1, 1));
  PictureSizes::View view(sizes, "/p", fs.dirs["/p"]);
  const int before = fs.listings;
  int sized = 0;
  for (int i = 0; i < 20; ++i)
    sized += view.SizeOf("/p/d" + std::to_string(i) + "/x.png") ? 1 : 0;
  EXPECT_EQ(sized, static_cast<int>(PictureSizes::View::kMaxFolders));
  EXPECT_EQ(fs.listings - before,
            static_cast<int>(PictureSizes::View::kMaxFolders));
}

}  // namespace
}  // namespace site::markdown
