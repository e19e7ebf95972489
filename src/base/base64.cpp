#include "base/base64.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace site::base {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kBad = 0xff;

constexpr std::array<uint8_t, 256> MakeValues(const char* alphabet) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; i++)
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kValues = MakeValues(kAlphabet);
constexpr std::array<uint8_t, 256> kURLValues = MakeValues(kURLAlphabet);

const char* AlphabetOf(Base64Encoding enc) {
  return enc.alphabet == Base64Alphabet::kURL ? kURLAlphabet : kAlphabet;
}
const std::array<uint8_t, 256>& ValuesOf(Base64Encoding enc) {
  return enc.alphabet == Base64Alphabet::kURL ? kURLValues : kValues;
}

// Four tables that place a character's six bits straight into the three
// output bytes of a little-endian word; a bad character sets bits 24..31, so
// one compare checks a whole quantum.
constexpr uint32_t kBadWord = 0xff000000u;
constexpr std::array<uint32_t, 256> MakeTable(int pos) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    uint32_t v = kValues[c];
    if (v == kBad) {
      t[c] = kBadWord;
      continue;
    }
    switch (pos) {
      case 0:
        t[c] = v << 2;
        break;
      case 1:
        t[c] = (v >> 4) | ((v & 0x0f) << 12);
        break;
      case 2:
        t[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        break;
      default:
        t[c] = v << 16;
        break;
    }
  }
  return t;
}
constexpr std::array<uint32_t, 256> kD0 = MakeTable(0);
constexpr std::array<uint32_t, 256> kD1 = MakeTable(1);
constexpr std::array<uint32_t, 256> kD2 = MakeTable(2);
constexpr std::array<uint32_t, 256> kD3 = MakeTable(3);

inline uint32_t Quantum(const unsigned char* s) {
  return kD0[s[0]] | kD1[s[1]] | kD2[s[2]] | kD3[s[3]];
}

// Decodes whole quanta of alphabet characters only; returns how many input
// bytes it consumed (stops before the first quantum holding anything else).
size_t DecodeQuantaPlain(const unsigned char* in, size_t n, char* out) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t w = Quantum(in + i);
    if (w & kBadWord) break;
    out[0] = static_cast<char>(w);
    out[1] = static_cast<char>(w >> 8);
    out[2] = static_cast<char>(w >> 16);
    out += 3;
  }
  return i;
}

// 32 characters to 24 bytes per step (the nibble-table method of Muła and
// Lemire). Stops at the first block holding a character outside the
// alphabet. Keeps at least 16 input bytes (and so 12 output bytes) back, so
// that the 32-byte stores stay inside the output.
__attribute__((target("avx2"))) size_t DecodeBlocksAvx2(const unsigned char* in,
                                                        size_t n, char* out) {
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
      0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
      0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
      0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
      -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i merge1 = _mm256_set1_epi32(0x01400140);
  const __m256i merge2 = _mm256_set1_epi32(0x00011000);
  const __m256i pack =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  size_t i = 0;
  for (; i + 48 <= n; i += 32) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles =
        _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    const __m256i roll =
        _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    str = _mm256_add_epi8(str, roll);
    __m256i merged = _mm256_maddubs_epi16(str, merge1);
    merged = _mm256_madd_epi16(merged, merge2);
    merged = _mm256_shuffle_epi8(merged, pack);
    merged = _mm256_permutevar8x32_epi32(merged, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), merged);
    out += 24;
  }
  return i;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The strict fast form: whole quanta, alphabet characters, "=" only as the
// padding of the last quantum. False for anything else.
bool DecodeExact(std::string_view text, std::string* out, bool vector) {
  const size_t n = text.size();
  out->clear();
  if (n == 0) return true;
  if (n % 4 != 0) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  out->resize(n / 4 * 3);
  char* dst = out->data();

  const size_t body = n - 4;  // everything before the last quantum
  size_t i = 0;
  if (vector && HaveAvx2()) {
    i = DecodeBlocksAvx2(in, body, dst);
  }
  i += DecodeQuantaPlain(in + i, body - i, dst + i / 4 * 3);
  if (i != body) return false;
  dst += body / 4 * 3;

  const unsigned char* q = in + body;
  if (q[3] != '=') {
    uint32_t w = Quantum(q);
    if (w & kBadWord) return false;
    dst[0] = static_cast<char>(w);
    dst[1] = static_cast<char>(w >> 8);
    dst[2] = static_cast<char>(w >> 16);
    return true;
  }
  uint8_t a = kValues[q[0]], b = kValues[q[1]];
  if (a == kBad || b == kBad) return false;
  if (q[2] == '=') {
    dst[0] = static_cast<char>(a << 2 | b >> 4);
    out->resize(out->size() - 2);
    return true;
  }
  uint8_t c = kValues[q[2]];
  if (c == kBad) return false;
  dst[0] = static_cast<char>(a << 2 | b >> 4);
  dst[1] = static_cast<char>((b & 0x0f) << 4 | c >> 2);
  out->resize(out->size() - 1);
  return true;
}

// The general form, quantum by quantum, skipping "\r" and "\n", with the
// offset of the first illegal byte on failure.
int64_t DecodeGeneral(std::string_view text, std::string* out,
                      Base64Encoding enc) {
  const std::array<uint8_t, 256>& values = ValuesOf(enc);
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  out->clear();
  out->reserve(len / 4 * 3 + 3);
  auto newline = [&](size_t i) { return src[i] == '\n' || src[i] == '\r'; };
  size_t si = 0;
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; j++) {
      if (si == len) {
        if (j == 0) return -1;
        // A short last quantum: an error when padding was due, and always
        // for a single character (it holds less than a byte).
        if (j == 1 || enc.padded) return static_cast<int64_t>(si - j);
        dlen = j;
        end = true;
        break;
      }
      unsigned char in = src[si++];
      uint8_t v = values[in];
      if (v != kBad) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        j--;
        continue;
      }
      if (in != '=' || !enc.padded) return static_cast<int64_t>(si - 1);
      // Padding: only after two or three characters of the quantum.
      if (j < 2) return static_cast<int64_t>(si - 1);
      if (j == 2) {
        while (si < len && newline(si)) si++;
        if (si == len) return static_cast<int64_t>(len);
        if (src[si] != '=') return static_cast<int64_t>(si - 1);
        si++;
      }
      while (si < len && newline(si)) si++;
      if (si < len) return static_cast<int64_t>(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                   uint32_t{dbuf[2]} << 6 | uint32_t{dbuf[3]};
    char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                     static_cast<char>(val)};
    out->append(bytes, static_cast<size_t>(dlen - 1));
    if (end) return -1;
  }
}

void EncodeQuantum(const unsigned char* b, char* out) {
  uint32_t v = uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2];
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = kAlphabet[(v >> 6) & 63];
  out[3] = kAlphabet[v & 63];
}

}  // namespace

bool DecodeBase64ExactInPlace(char* buf, size_t start, size_t len, size_t* n) {
  if (start < 8) return false;
  if (len == 0) {
    *n = 0;
    return true;
  }
  if (len % 4 != 0) return false;
  char saved[64];
  std::string saved_long;
  char* prefix = saved;
  if (start > sizeof saved) {
    saved_long.assign(buf, start);
    prefix = saved_long.data();
  } else {
    std::memcpy(saved, buf, start);
  }
  auto* in = reinterpret_cast<unsigned char*>(buf) + start;
  char* out = buf;
  // Undoes the first `quanta` decoded quanta, last first: quantum j goes
  // back to in[4j, 4j+4), which lies beyond every output byte still needed
  // (4j + start >= 3j + 3). The stray bytes a vector store leaves after the
  // output lie below in + 4 * quanta and are rewritten too.
  auto restore = [&](size_t quanta) {
    for (size_t j = quanta; j-- > 0;) {
      unsigned char b[3];
      std::memcpy(b, out + 3 * j, 3);
      EncodeQuantum(b, reinterpret_cast<char*>(in) + 4 * j);
    }
    std::memcpy(buf, prefix, start);
    return false;
  };

  const size_t body = len - 4;
  size_t i = 0;
  if (HaveAvx2()) i = DecodeBlocksAvx2(in, body, out);
  i += DecodeQuantaPlain(in + i, body - i, out + i / 4 * 3);
  if (i != body) return restore(i / 4);

  const unsigned char q[4] = {in[body], in[body + 1], in[body + 2],
                              in[body + 3]};
  char* dst = out + body / 4 * 3;
  if (q[3] != '=') {
    uint32_t w = Quantum(q);
    if (w & kBadWord) return restore(body / 4);
    dst[0] = static_cast<char>(w);
    dst[1] = static_cast<char>(w >> 8);
    dst[2] = static_cast<char>(w >> 16);
    *n = body / 4 * 3 + 3;
    return true;
  }
  uint8_t a = kValues[q[0]], b = kValues[q[1]];
  if (a == kBad || b == kBad) return restore(body / 4);
  if (q[2] == '=') {
    dst[0] = static_cast<char>(a << 2 | b >> 4);
    *n = body / 4 * 3 + 1;
    return true;
  }
  uint8_t c = kValues[q[2]];
  if (c == kBad) return restore(body / 4);
  dst[0] = static_cast<char>(a << 2 | b >> 4);
  dst[1] = static_cast<char>((b & 0x0f) << 4 | c >> 2);
  *n = body / 4 * 3 + 2;
  return true;
}

void AppendBase64(std::string& out, std::string_view in, Base64Encoding enc) {
  const char* alphabet = AlphabetOf(enc);
  const size_t start = out.size();
  out.resize(start + Base64EncodedLen(in.size(), enc));
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v =
        uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    dst[3] = alphabet[v & 63];
    dst += 4;
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{src[i]} << 16;
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    if (enc.padded) {
      dst[2] = '=';
      dst[3] = '=';
    }
  } else if (n - i == 2) {
    uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8;
    dst[0] = alphabet[v >> 18];
    dst[1] = alphabet[(v >> 12) & 63];
    dst[2] = alphabet[(v >> 6) & 63];
    if (enc.padded) dst[3] = '=';
  }
}

int64_t DecodeBase64(std::string_view in, std::string* out,
                     Base64Encoding enc) {
  if (enc == kStdBase64 && DecodeExact(in, out, true)) return -1;
  return DecodeGeneral(in, out, enc);
}

bool DecodeBase64Exact(std::string_view in, std::string* out) {
  return DecodeExact(in, out, true);
}

bool DecodeBase64ExactPlain(std::string_view in, std::string* out) {
  return DecodeExact(in, out, false);
}

}  // namespace site::base
