#include "base/base64.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace site::base {
namespace {

std::string Encode(std::string_view in) {
  std::string out;
  AppendBase64(out, in, kStdBase64);
  return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Base64Test, EncodesPadded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(c.in), c.want);
    std::string out;
    EXPECT_EQ(DecodeBase64(c.want, &out, kStdBase64), -1);
    EXPECT_EQ(out, c.in);
    EXPECT_TRUE(DecodeBase64Exact(c.want, &out));
    EXPECT_EQ(out, c.in);
  }
}

TEST(Base64Test, VectorAndPlainDecodersAgree) {
  std::mt19937 rng(7);
  for (size_t n : std::initializer_list<size_t>{0, 1, 2, 3, 23, 24, 25, 33, 35,
                                                36, 47, 48, 49, 95, 96, 97,
                                                1000, 4099, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    std::string bytes = RandomBytes(rng, n);
    std::string text = Encode(bytes);
    std::string a, b, c;
    ASSERT_TRUE(DecodeBase64Exact(text, &a));
    ASSERT_TRUE(DecodeBase64ExactPlain(text, &b));
    ASSERT_EQ(DecodeBase64(text, &c, kStdBase64), -1);
    EXPECT_EQ(a, bytes);
    EXPECT_EQ(b, bytes);
    EXPECT_EQ(c, bytes);
  }
}

// Every byte value in every position of a long input: the vector decoder
// must refuse exactly what the plain one refuses, and the general decoder
// must name the position.
TEST(Base64Test, EveryIllegalByteIsFoundAtItsOffset) {
  std::mt19937 rng(11);
  const std::string text = Encode(RandomBytes(rng, 96));  // 128 characters
  std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t pos = 0; pos + 4 < text.size(); pos++) {
    for (int c = 0; c < 256; c++) {
      std::string bad = text;
      bad[pos] = static_cast<char>(c);
      const bool legal =
          alphabet.find(static_cast<char>(c)) != std::string::npos;
      std::string out;
      const bool vector_ok = DecodeBase64Exact(bad, &out);
      const bool plain_ok = DecodeBase64ExactPlain(bad, &out);
      ASSERT_EQ(vector_ok, legal) << "pos " << pos << " byte " << c;
      ASSERT_EQ(plain_ok, legal) << "pos " << pos << " byte " << c;
      if (!legal && c != '\n' && c != '\r') {
        // A "=" closing a quantum is taken as padding; what follows it is
        // the illegal part.
        const size_t at = c == '=' && pos % 4 == 3 ? pos + 1 : pos;
        ASSERT_EQ(DecodeBase64(bad, &out, kStdBase64), static_cast<int64_t>(at))
            << "byte " << c;
      }
    }
  }
}

TEST(Base64Test, InPlaceDecodingMatchesAndRestoresOnFailure) {
  std::mt19937 rng(5);
  for (size_t start : {8, 41, 64, 65, 200}) {
    for (size_t n :
         std::initializer_list<size_t>{0, 1, 2, 3, 30, 100, 1000, 5000}) {
      SCOPED_TRACE("start " + std::to_string(start) + " bytes " +
                   std::to_string(n));
      const std::string bytes = RandomBytes(rng, n);
      const std::string text = Encode(bytes);
      const std::string prefix = RandomBytes(rng, start);
      std::string buf = prefix + text + "\"}";
      size_t got = 0;
      ASSERT_TRUE(
          DecodeBase64ExactInPlace(buf.data(), start, text.size(), &got));
      ASSERT_EQ(got, n);
      EXPECT_EQ(buf.substr(0, n), bytes);

      // A bad byte anywhere, early or deep inside the vector blocks: the
      // buffer comes back exactly as it was.
      for (size_t pos :
           {size_t{0}, text.size() / 3, text.size() / 2, text.size() - 1}) {
        if (text.empty()) break;
        for (char bad : {'-', '"', '\\', '\n', '='}) {
          std::string broken = prefix + text + "\"}";
          if (bad == '=' && pos + 2 >= text.size())
            continue;  // may be valid padding
          broken[start + pos] = bad;
          const std::string before = broken;
          size_t m = 0;
          ASSERT_FALSE(
              DecodeBase64ExactInPlace(broken.data(), start, text.size(), &m))
              << "pos " << pos << " byte " << int(bad);
          ASSERT_EQ(broken, before) << "pos " << pos << " byte " << int(bad);
        }
      }
    }
  }
  std::string short_prefix = "1234567YQ==";
  size_t m = 0;
  EXPECT_FALSE(DecodeBase64ExactInPlace(short_prefix.data(), 7, 4, &m));
}

TEST(Base64Test, PaddingAndLineBreakRules) {
  struct Case {
    const char* in;
    int64_t want_err;  // -1 for success
    std::string want;
  } cases[] = {
      {"YQ==", -1, "a"},
      {"YWI=", -1, "ab"},
      // The bits that padding leaves over are not checked.
      {"YR==", -1, "a"},
      {"YWJ=", -1, "ab"},
      // Line breaks anywhere are skipped.
      {"YW\nJj", -1, "abc"},
      {"Y\r\nWJj\n", -1, "abc"},
      {"YQ=\n=", -1, "a"},
      {"YQ==\r\n", -1, "a"},
      {"\n", -1, ""},
      // Missing or misplaced padding.
      {"YQ", 0, ""},
      {"YQ=", 3, ""},
      {"YWJ", 0, ""},
      {"Y", 0, ""},
      {"=", 0, ""},
      {"Y===", 1, ""},
      {"YQ=a", 2, ""},
      {"YQ==YQ==", 4, ""},
      {"YQ== ", 4, ""},
      {"YWJj=", 4, ""},
      {" YWJj", 0, ""},
      {"YW Jj", 2, ""},
      {"YWJj-_==", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(DecodeBase64(c.in, &out, kStdBase64), c.want_err);
    if (c.want_err < 0) {
      EXPECT_EQ(out, c.want);
    }
    const bool plain =
        std::string_view(c.in).find_first_of("\r\n") == std::string_view::npos;
    EXPECT_EQ(DecodeBase64Exact(c.in, &out), c.want_err < 0 && plain);
  }
}

TEST(Base64Test, UnpaddedEncodings) {
  struct Case {
    Base64Encoding enc;
    std::string in, want;
  } cases[] = {
      {kRawURLBase64, "", ""},
      {kRawURLBase64, "f", "Zg"},
      {kRawURLBase64, "fo", "Zm8"},
      {kRawURLBase64, "foo", "Zm9v"},
      {kRawURLBase64, "foob", "Zm9vYg"},
      {kRawURLBase64, std::string("\xfb\xff\xbf", 3), "-_-_"},
      {kRawURLBase64, std::string("\xfb\xff", 2), "-_8"},
      {kRawStdBase64, std::string("\xfb\xff\xbf", 3), "+/+/"},
      {kRawStdBase64, std::string("\xfb\xff", 2), "+/8"},
      {kRawStdBase64, "fooba", "Zm9vYmE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendBase64(out, c.in, c.enc);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(out.size(), Base64EncodedLen(c.in.size(), c.enc));
    EXPECT_EQ(DecodeBase64(c.want, &out, c.enc), -1);
    EXPECT_EQ(out, c.in);
  }
}

TEST(Base64Test, UnpaddedDecodingRules) {
  struct Case {
    const char* in;
    int64_t want_err;  // -1 for success
    std::string want;
  } cases[] = {
      {"YQ", -1, "a"},
      {"YWI", -1, "ab"},
      {"YR", -1, "a"},  // leftover bits are not checked
      {"Y\nW\r\nI\n", -1, "ab"},
      {"\r\n", -1, ""},
      {"Y", 0, ""},
      {"YWJjZ", 4, ""},
      {"YWJjZ\n", 5, ""},
      {"YQ==", 2, ""},
      {"YQ=", 2, ""},
      {"YW+J", 2, ""},
      {"YW/J", 2, ""},
      {"YW J", 2, ""},
      {"YWJ\t", 3, ""},
      {"YW\xc3\xa4", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(DecodeBase64(c.in, &out, kRawURLBase64), c.want_err);
    if (c.want_err < 0) {
      EXPECT_EQ(out, c.want);
    }
  }
  // The two alphabets differ in their last two characters only.
  std::string out;
  EXPECT_EQ(DecodeBase64("-_8", &out, kRawStdBase64), 0);
  EXPECT_EQ(DecodeBase64("+/8", &out, kRawURLBase64), 0);
  EXPECT_EQ(DecodeBase64("+/8", &out, kRawStdBase64), -1);
  EXPECT_EQ(out, std::string("\xfb\xff", 2));
}

}  // namespace
}  // namespace site::base
