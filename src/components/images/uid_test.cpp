#include "components/images/uid.h"

#include <atomic>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace site::images {
namespace {

// Raw DEFLATE of `data` by zlib directly (for streams with extra bytes).
std::string RawDeflate(std::string_view data, int level) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string MustUID(std::string_view path) {
  base::Result<std::string> uid = UIDFromPath(path);
  EXPECT_FALSE(uid.err) << uid.err.Text();
  return uid.value;
}

std::vector<std::string> SamplePaths() {
  std::vector<std::string> paths = {
      "",
      "/about/cover.jpg",
      "/with blanks/and more blanks.jpg",
      "/100%/%20%zz.png",
      "/Grüße aus Köln/日本語/😀.jpg",
      std::string("/invalid\xff\xfe\x80utf8/\xc3(.png"),
      std::string("/nul\0byte", 9),
      "relative/../../etc/passwd",
      std::string(5000, 'a'),
  };
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  paths.push_back(all);
  std::mt19937 rng(7);
  for (int n : {1, 2, 3, 17, 300, 4096}) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(rng());
    paths.push_back(s);
  }
  return paths;
}

TEST(UIDTest, RoundTripsEveryByteString) {
  for (const std::string& path : SamplePaths()) {
    SCOPED_TRACE(::testing::PrintToString(path.substr(0, 40)));
    base::Result<std::string> back = PathFromUID(MustUID(path));
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.value, path);
  }
}

TEST(UIDTest, UsesOnlyTheURLSafeAlphabetUnpadded) {
  for (const std::string& path : SamplePaths()) {
    SCOPED_TRACE(::testing::PrintToString(path.substr(0, 40)));
    const std::string uid = MustUID(path);
    ASSERT_FALSE(uid.empty());
    for (char c : uid) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (c >= '0' && c <= '9') || c == '-' || c == '_')
          << "unexpected character " << c << " in " << uid;
    }
    EXPECT_NE(uid.size() % 4, 1u);
  }
}

TEST(UIDTest, EncodingIsDeterministic) {
  for (const std::string& path : SamplePaths()) {
    EXPECT_EQ(MustUID(path), MustUID(path));
  }
}

TEST(UIDTest, IdentifiersAreTheBytesOfAFreshLevel9Compressor) {
  // Written by a compressor made for each path (zlib level 9, raw, window
  // 15, memLevel 8); a reused compressor must write the same bytes.
  struct Case {
    std::string path;
    std::string uid;
  };
  const Case golden[] = {
      {"", "AwA"},
      {"/", "0wcA"},
      {"a", "SwQA"},
      {"/about/cover.jpg", "009Myi8t0U_OL0st0ssqSAcA"},
      {"/page01/cover.jpg", "0y9ITE81MNRPzi9LLdLLKkgHAA"},
      {"/blog/2024/Grüße aus Köln.png",
       "00_KyU_XNzIwMtF3Lzq85_D8VIXE0mIF78PbcvL0CvLSAQ"},
      {"/with blanks/and more blanks.jpg",
       "0y_PLMlQSMpJzMsu1k_MS1HIzS9KhfL1sgrSAQ"},
      {"/100%/%20%zz.png", "0zc0MFDVVzUyUK2q0ivISwcA"},
  };
  // Twice over, so every path also follows a different, longer one.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : golden) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(MustUID(c.path), c.uid);
    }
    for (const std::string& path : SamplePaths()) {
      SCOPED_TRACE(::testing::PrintToString(path.substr(0, 40)));
      EXPECT_EQ(MustUID(path), Base64URL(RawDeflate(path, 9)));
    }
  }
}

TEST(UIDTest, RememberedIdentifiersStayRightPastTheBound) {
  // About 3 MB of paths and identifiers: the memo starts over several
  // times on the way, and every answer must still be the compressor's.
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) {
    paths.push_back("/gallery/" + std::to_string(i * 7919) + "/cover.jpg");
  }
  paths.push_back(std::string(1024, 'x'));  // the longest path kept
  paths.push_back(std::string(1025, 'x'));  // not kept
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int wrong = 0;
    for (size_t i = 0; i < paths.size(); i += round == 0 ? 1 : 13) {
      if (MustUID(paths[i]) != Base64URL(RawDeflate(paths[i], 9))) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(UIDTest, ThreadsGetTheSameIdentifiers) {
  const std::vector<std::string> paths = SamplePaths();
  std::vector<std::string> want;
  for (const std::string& p : paths)
    want.push_back(Base64URL(RawDeflate(p, 9)));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const size_t k = (static_cast<size_t>(t) * 7 + i) % paths.size();
        if (UIDFromPath(paths[k]).value != want[k]) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UIDTest, DecodesStreamsOfOtherCompressors) {
  // Made once with Python's zlib.compressobj(level, DEFLATED, -15) and
  // urlsafe_b64encode with the padding stripped, and by hand for the two
  // stored blocks.
  struct Case {
    const char* name;
    const char* uid;
    std::string path;
  };
  const std::string long_path = [] {
    std::string s = "/gallery/";
    for (int i = 0; i < 40; ++i) {
      char buf[16];
      snprintf(buf, sizeof buf, "%simg%04d", i ? "/" : "", i);
      s += buf;
    }
    return s + ".jpg";
  }();
  const Case cases[] = {
      {"level 0, one stored block", "ARAA7_8vYWJvdXQvY292ZXIuanBn",
       "/about/cover.jpg"},
      {"level 6, fixed Huffman", "009Myi8t0U_OL0st0ssqSAcA",
       "/about/cover.jpg"},
      {"level 1, fixed Huffman, UTF-8",
       "0w9KzSxOzdN3Lzq85_D8VIXE0mIF78PbcvL0DQ0MVBWKkzMOb8vTK8hLBwA",
       "/Reisen/Grüße aus Köln/100% schön.png"},
      {"level 6, dynamic Huffman",
       "Lcw7CoBAAAPRG6lJ_B7HQhZlBbHz9grONNO9tqy1bvfT7mfpvri4eXjPBz7yic98-"
       "S884QlPeMITnvCEJzzhGc94xjO"
       "e8YxnPOMZz3jBC17wghe84AUveMHL0hxXeQE",
       long_path},
      {"two stored blocks", "AAcA-P8vYWJvdXQvAQkA9v9jb3Zlci5qcGc",
       "/about/cover.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = PathFromUID(c.uid);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.path);
  }
}

TEST(UIDTest, MalformedIdentifiersFail) {
  struct Case {
    std::string uid;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected EOF"},
      {"009Myi8t0U_OL0st0ssqSAcA=", "illegal base64 data at input byte 24"},
      {"009Myi8t0U_OL0st0ssqSAc==", "illegal base64 data at input byte 23"},
      {"009Myi8t0U/OL0st0ssqSAcA", "illegal base64 data at input byte 10"},
      {"009Myi8t0U+OL0st0ssqSAcA", "illegal base64 data at input byte 10"},
      {"009Myi8t 0U_OL0st0ssqSAcA", "illegal base64 data at input byte 8"},
      {"009Myi8t0U_OL0st0ssqSAcA\t", "illegal base64 data at input byte 24"},
      {"009Myi8t0U_OL0st0ssqSAcA.", "illegal base64 data at input byte 24"},
      {std::string("009M\xc3\xa4"), "illegal base64 data at input byte 4"},
      {"A", "illegal base64 data at input byte 0"},
      {"009Myi8t0U_OL0st0ssqSAcAB", "illegal base64 data at input byte 24"},
      {"009Myi8t0U_OL0st0ssqSAcAB\n", "illegal base64 data at input byte 25"},
      // A stored block cut short.
      {"ARAA7_8vYWJvdXQvY292", "unexpected EOF"},
      // Only the header of a stored block.
      {"ARAA7w", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.uid));
    base::Result<std::string> got = PathFromUID(c.uid);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), c.error);
    EXPECT_EQ(got.err.Unwrap(), base::Error());
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(UIDTest, PlainBase64TextFailsAtInflating) {
  for (std::string_view text :
       {"hello world", "/about/cover.jpg", "not an identifier at all"}) {
    SCOPED_TRACE(text);
    base::Result<std::string> got = PathFromUID(Base64URL(text));
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text().rfind("flate: corrupt input before offset ", 0),
              0u)
        << got.err.Text();
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(UIDTest, BytesAfterTheFinalBlockAreIgnored) {
  const std::string stream = RawDeflate("/about/cover.jpg", 9);
  for (std::string_view extra :
       {std::string_view("x"), std::string_view("\0\0\0", 3),
        std::string_view("trailing garbage of some length")}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(extra)));
    base::Result<std::string> got =
        PathFromUID(Base64URL(stream + std::string(extra)));
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, "/about/cover.jpg");
  }
}

TEST(UIDTest, LineBreaksAreSkipped) {
  const std::string uid = MustUID("/about/cover.jpg");
  for (std::string_view brk : {"\n", "\r\n", "\r", "\n\n\n"}) {
    for (size_t at :
         {size_t{0}, size_t{1}, size_t{5}, uid.size() - 1, uid.size()}) {
      std::string broken = uid;
      broken.insert(at, brk);
      SCOPED_TRACE(::testing::PrintToString(broken));
      base::Result<std::string> got = PathFromUID(broken);
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, "/about/cover.jpg");
    }
  }
}

TEST(UIDTest, UnusedLowBitsOfTheLastCharacterMayBeSet) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Trailing bytes pad the stream so that the text ends with two and with
  // three characters of the last quantum.
  for (std::string_view pad : {"", "x", "xy"}) {
    std::string stream = RawDeflate("/p.png", 9) + std::string(pad);
    while (stream.size() % 3 == 0) stream += 'z';
    std::string uid = Base64URL(stream);
    const int unused = stream.size() % 3 == 1 ? 0x0F : 0x03;
    const size_t last = std::string_view(kAlphabet).find(uid.back());
    uid.back() = kAlphabet[last | unused];
    SCOPED_TRACE(uid);
    base::Result<std::string> got = PathFromUID(uid);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, "/p.png");
  }
}

TEST(UIDTest, InflatedPathIsCapped) {
  {
    SCOPED_TRACE("at the cap");
    const std::string path(kMaxPathBytes, '/');
    base::Result<std::string> got = PathFromUID(MustUID(path));
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, path);
  }
  for (size_t n : {kMaxPathBytes + 1, size_t{1} << 20, size_t{8} << 20}) {
    SCOPED_TRACE(n);
    // A bomb: a few kilobytes of identifier that would inflate to n bytes.
    const std::string uid = MustUID(std::string(n, 'a'));
    EXPECT_LT(uid.size(), n / 500 + 100);
    base::Result<std::string> got = PathFromUID(uid);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), "image path exceeds 65536 bytes");
    EXPECT_TRUE(got.value.empty());
  }
}

}  // namespace
}  // namespace site::images
