#include "filesystem/model.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <simdjson.h>

#include "base/base64.h"
#include "base/json.h"
#include "filesystem/time_text.h"

namespace site::filesystem {
namespace {

namespace sj = simdjson;

// ---------------------------------------------------------------- writing

// Strings in the form the stored values were written in.
void AppendStoredString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s,
                         base::JSONEscapeSet::kUnicodeBackspaceFormFeed);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

base::Error AppendFile(std::string& out, const File& f) {
  out += "{\"name\":";
  AppendStoredString(out, f.name);
  out += ",\"size\":";
  AppendInt(out, f.size);
  out += ",\"mode\":";
  AppendUint(out, f.mode);
  out += ",\"modTime\":\"";
  if (base::Error err = AppendTimeText(out, f.mod_time)) {
    return base::Wrap("json: error calling MarshalJSON for type time.Time: %w",
                      err);
  }
  out += "\",\"isDir\":";
  out += f.is_dir ? "true" : "false";
  out += ",\"contentType\":";
  AppendStoredString(out, f.content_type);
  out += ",\"path\":";
  AppendStoredString(out, f.path);
  out += '}';
  return base::Error();
}

// ---------------------------------------------------------------- reading

// Nesting depth accepted, as deep as the reference decoder goes.
constexpr size_t kMaxDepth = 10000;
// Documents up to this size reuse per-thread parsers; larger ones get
// parsers of their own that are freed afterwards, so no thread keeps
// buffers sized for a rare big value.
constexpr size_t kThreadParserLimit = size_t{64} << 10;

struct Parsers {
  sj::dom::parser dom{};
  sj::ondemand::parser ondemand{};
  bool ready = false;

  sj::error_code Prepare(size_t len) {
    if (ready && len <= dom.capacity() && len <= ondemand.capacity())
      return sj::SUCCESS;
    size_t cap = std::max<size_t>(len, 4096);
    if (auto e = dom.allocate(cap, kMaxDepth)) return e;
    if (auto e = ondemand.allocate(cap, kMaxDepth)) return e;
    ready = true;
    return sj::SUCCESS;
  }
};

base::Error SyntaxError(sj::error_code e) {
  return base::New(std::string("json: ") + sj::error_message(e));
}

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c <= '9') return c - '0';
  if (c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int EscapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    if (!IsHex(s[k])) return -1;
    v = v << 4 | HexValue(s[k]);
  }
  return v;
}

// Length of the JSON number token at s[i] (0 when there is none), and
// whether it is anything but a plain integer of at most 19 digits.
size_t NumberToken(std::string_view s, size_t i, bool* unusual) {
  size_t p = i;
  auto digit = [&](size_t k) {
    return k < s.size() && s[k] >= '0' && s[k] <= '9';
  };
  if (p < s.size() && s[p] == '-') p++;
  size_t int_start = p;
  if (!digit(p)) return 0;
  if (s[p] == '0') {
    p++;
  } else {
    while (digit(p)) p++;
  }
  *unusual = p - int_start > 19;
  if (p < s.size() && s[p] == '.') {
    if (!digit(p + 1)) return 0;
    p++;
    while (digit(p)) p++;
    *unusual = true;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    size_t q = p + 1;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) q++;
    if (!digit(q)) return 0;
    while (digit(q)) q++;
    p = q;
    *unusual = true;
  }
  return p - i;
}

// The reference decoder takes some inputs that simdjson refuses: invalid
// UTF-8 inside strings and unpaired surrogate escapes (both read as
// U+FFFD), and numbers beyond simdjson's range (huge integers, exponents).
// This rewrites exactly those into forms simdjson reads with the same
// meaning for every field here: U+FFFD, and "0.5" for such a number (a
// number that no integer field accepts, as the original). Anything that is
// malformed stays malformed.
std::string RewriteForReference(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        bool unusual = false;
        size_t n = NumberToken(s, i, &unusual);
        if (n > 0) {
          if (unusual) {
            out += "0.5";
          } else {
            out.append(s.substr(i, n));
          }
          i += n;
          continue;
        }
      }
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back('"');
      i++;
    } else if (c == '\\') {
      int unit = EscapeUnit(s, i);
      if (unit >= 0xd800 && unit <= 0xdbff) {
        int low = EscapeUnit(s, i + 6);
        if (low >= 0xdc00 && low <= 0xdfff) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (unit >= 0xdc00 && unit <= 0xdfff) {
        out += "\\ufffd";
        i += 6;
      } else {
        size_t n = std::min<size_t>(unit >= 0 ? 6 : 2, s.size() - i);
        out.append(s.substr(i, n));
        i += n;
      }
    } else if (c >= 0x80) {
      size_t n = base::Utf8SequenceLen(
          reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
      if (n == 0) {
        out += "\xef\xbf\xbd";
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    } else {
      out.push_back(static_cast<char>(c));
      i++;
    }
  }
  return out;
}

// Key comparison of the reference decoder: ASCII letters in either case,
// and the Kelvin sign and long s as "k" and "s". `want` is ASCII.
bool KeyIs(std::string_view key, std::string_view want) {
  size_t k = 0;
  for (char w : want) {
    const char lw = static_cast<char>(w >= 'A' && w <= 'Z' ? w + 32 : w);
    if (k >= key.size()) return false;
    const char c = key[k];
    if (static_cast<unsigned char>(c) < 0x80) {
      const char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lc != lw) return false;
      k++;
    } else if (lw == 'k' && key.substr(k, 3) == "\xe2\x84\xaa") {
      k += 3;
    } else if (lw == 's' && key.substr(k, 2) == "\xc5\xbf") {
      k += 2;
    } else {
      return false;
    }
  }
  return k == key.size();
}

const char* KindName(sj::ondemand::json_type t) {
  switch (t) {
    case sj::ondemand::json_type::array:
      return "array";
    case sj::ondemand::json_type::object:
      return "object";
    case sj::ondemand::json_type::number:
      return "number";
    case sj::ondemand::json_type::string:
      return "string";
    case sj::ondemand::json_type::boolean:
      return "bool";
    case sj::ondemand::json_type::null:
      return "null";
  }
  return "value";
}

base::Error TypeError(std::string_view what, std::string_view key,
                      std::string_view type) {
  std::string text = "json: cannot unmarshal ";
  text += what;
  text += " into field \"";
  text += key;
  text += "\" of type ";
  text += type;
  return base::New(std::move(text));
}

// A field decoder: fills one field from a value of the right kind, leaves
// it for null, fails for anything else.
using Value = sj::ondemand::value;

base::Error Kind(Value& v, sj::ondemand::json_type* t) {
  if (auto e = v.type().get(*t)) return SyntaxError(e);
  return base::Error();
}

base::Error DecodeString(Value v, std::string_view key, std::string* out) {
  sj::ondemand::json_type t = sj::ondemand::json_type::null;
  if (auto err = Kind(v, &t)) return err;
  if (t == sj::ondemand::json_type::null) return base::Error();
  if (t != sj::ondemand::json_type::string)
    return TypeError(KindName(t), key, "string");
  std::string_view s;
  if (auto e = v.get_string().get(s)) return SyntaxError(e);
  out->assign(s);
  return base::Error();
}

base::Error DecodeInt64(Value v, std::string_view key, int64_t* out) {
  sj::ondemand::json_type t = sj::ondemand::json_type::null;
  if (auto err = Kind(v, &t)) return err;
  if (t == sj::ondemand::json_type::null) return base::Error();
  if (t != sj::ondemand::json_type::number)
    return TypeError(KindName(t), key, "int64");
  std::string_view raw = TrimRight(v.raw_json_token());
  // Decimal integers only, as the reference decoder's ParseInt takes them.
  int64_t n = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) {
    return TypeError("number " + std::string(raw), key, "int64");
  }
  *out = n;
  return base::Error();
}

base::Error DecodeUint32(Value v, std::string_view key, uint32_t* out) {
  sj::ondemand::json_type t = sj::ondemand::json_type::null;
  if (auto err = Kind(v, &t)) return err;
  if (t == sj::ondemand::json_type::null) return base::Error();
  if (t != sj::ondemand::json_type::number)
    return TypeError(KindName(t), key, "uint32");
  std::string_view raw = TrimRight(v.raw_json_token());
  // No sign at all (not even "-0"), as the reference decoder's ParseUint.
  uint32_t n = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (raw.empty() || raw[0] == '-' || r.ec != std::errc() ||
      r.ptr != raw.data() + raw.size()) {
    return TypeError("number " + std::string(raw), key, "uint32");
  }
  *out = n;
  return base::Error();
}

base::Error DecodeBool(Value v, std::string_view key, bool* out) {
  sj::ondemand::json_type t = sj::ondemand::json_type::null;
  if (auto err = Kind(v, &t)) return err;
  if (t == sj::ondemand::json_type::null) return base::Error();
  if (t != sj::ondemand::json_type::boolean)
    return TypeError(KindName(t), key, "bool");
  if (auto e = v.get_bool().get(*out)) return SyntaxError(e);
  return base::Error();
}

// Times are read from the raw token, escapes and all, as the reference
// decoder's time reader does: a text with any escape is not a time text.
base::Error DecodeTime(Value v, std::string_view key, base::Time* out) {
  sj::ondemand::json_type t = sj::ondemand::json_type::null;
  if (auto err = Kind(v, &t)) return err;
  if (t == sj::ondemand::json_type::null) return base::Error();
  if (t != sj::ondemand::json_type::string) {
    return TypeError(KindName(t), key, "time.Time");
  }
  std::string_view raw = TrimRight(v.raw_json_token());
  std::optional<base::Time> parsed;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') == std::string_view::npos)
      parsed = ParseTimeText(inner);
  }
  if (!parsed) {
    constexpr size_t kShown = 48;
    std::string text = "parsing time ";
    text += raw.substr(0, kShown);
    if (raw.size() > kShown) text += "...";
    text += " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 date-time";
    return base::New(std::move(text));
  }
  *out = *parsed;
  return base::Error();
}

base::Error Base64Error(int64_t at) {
  return base::New("illegal base64 data at input byte " + std::to_string(at));
}

// Bytes: base64 in a string; null empties the field.
base::Error DecodeBytes(Value v, std::string_view key, std::string* out) {
  sj::ondemand::json_type t = sj::ondemand::json_type::null;
  if (auto err = Kind(v, &t)) return err;
  if (t == sj::ondemand::json_type::null) {
    out->clear();
    return base::Error();
  }
  if (t != sj::ondemand::json_type::string)
    return TypeError(KindName(t), key, "[]uint8");
  std::string_view s;
  if (auto e = v.get_string().get(s)) return SyntaxError(e);
  std::string bytes;
  if (int64_t at = base::DecodeBase64(s, &bytes, base::kStdBase64); at >= 0)
    return Base64Error(at);
  *out = std::move(bytes);
  return base::Error();
}

enum FileField {
  kName,
  kSize,
  kMode,
  kModTime,
  kIsDir,
  kContentType,
  kPath,
  kUnknown
};
constexpr std::string_view kFileKeys[] = {
    "name", "size", "mode", "modTime", "isDir", "contentType", "path"};

// The exact key first (what the writer produces), then the folded match.
FileField FileFieldOf(std::string_view key) {
  for (int i = 0; i < kUnknown; i++) {
    if (key == kFileKeys[i]) return static_cast<FileField>(i);
  }
  for (int i = 0; i < kUnknown; i++) {
    if (KeyIs(key, kFileKeys[i])) return static_cast<FileField>(i);
  }
  return kUnknown;
}

base::Error DecodeFileObject(sj::ondemand::object obj, File* out) {
  File f;
  for (auto field_result : obj) {
    sj::ondemand::field field;
    if (auto e = std::move(field_result).get(field)) return SyntaxError(e);
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return SyntaxError(e);
    Value v = field.value();
    base::Error err;
    switch (FileFieldOf(key)) {
      case kName:
        err = DecodeString(v, "name", &f.name);
        break;
      case kSize:
        err = DecodeInt64(v, "size", &f.size);
        break;
      case kMode:
        err = DecodeUint32(v, "mode", &f.mode);
        break;
      case kModTime:
        err = DecodeTime(v, "modTime", &f.mod_time);
        break;
      case kIsDir:
        err = DecodeBool(v, "isDir", &f.is_dir);
        break;
      case kContentType:
        err = DecodeString(v, "contentType", &f.content_type);
        break;
      case kPath:
        err = DecodeString(v, "path", &f.path);
        break;
      case kUnknown:
        break;
    }
    if (err) return err;
  }
  *out = std::move(f);
  return base::Error();
}

// Validates `data` completely (DOM parse), then hands an On Demand view of
// it to `fn`, which can read raw tokens where the rules need them.
template <class Fn>
base::Error WithDocument(std::string_view data, Fn&& fn) {
  thread_local Parsers per_thread;
  std::unique_ptr<Parsers> own;
  Parsers* p = &per_thread;
  if (data.size() > kThreadParserLimit) {
    own = std::make_unique<Parsers>();
    p = own.get();
  }
  sj::padded_string text(data);
  if (auto e = p->Prepare(text.size())) return SyntaxError(e);
  sj::error_code e = p->dom.parse(text).error();
  if (e == sj::UTF8_ERROR || e == sj::STRING_ERROR || e == sj::NUMBER_ERROR) {
    std::string fixed = RewriteForReference(data);
    if (fixed != data) {
      text = sj::padded_string(fixed);
      if (auto pe = p->Prepare(text.size())) return SyntaxError(pe);
      e = p->dom.parse(text).error();
    }
  }
  if (e) return SyntaxError(e);
  sj::ondemand::document doc;
  if (auto ie = p->ondemand.iterate(text).get(doc)) return SyntaxError(ie);
  return fn(doc);
}

base::Error ShapeError(sj::ondemand::json_type t, std::string_view shape) {
  return base::New(std::string("json: cannot unmarshal ") + KindName(t) +
                   " into " + std::string(shape));
}

// The exact shape MarshalReadFile writes (optionally followed by
// whitespace): where the base64 text starts and how long it is, and the
// age. Anything else goes the general way, which also gives the errors.
struct Canonical {
  base::Time age;
  size_t start = 0, len = 0;
};

std::optional<Canonical> FindCanonical(std::string_view data) {
  constexpr std::string_view kHead = "{\"age\":\"";
  constexpr std::string_view kMiddle = "\",\"content\":\"";
  if (data.substr(0, kHead.size()) != kHead) return std::nullopt;
  const size_t time_end = data.find('"', kHead.size());
  if (time_end == std::string_view::npos) return std::nullopt;
  // A time text holds only digits and "-:T.Z+", so it is a plain JSON string.
  std::optional<base::Time> age =
      ParseTimeText(data.substr(kHead.size(), time_end - kHead.size()));
  if (!age || data.substr(time_end, kMiddle.size()) != kMiddle)
    return std::nullopt;
  const size_t start = time_end + kMiddle.size();
  std::string_view rest = TrimRight(data.substr(start));
  if (rest.size() < 2 || rest.substr(rest.size() - 2) != "\"}")
    return std::nullopt;
  // The base64 decoders take only alphabet characters, so the string they
  // accept cannot hide a quote or an escape.
  return Canonical{*age, start, rest.size() - 2};
}

// Metadata and listings in the exact shape AppendFile writes, with strings
// that need no unescaping (no backslash, no control character, valid
// UTF-8), optionally followed by whitespace: read straight into Files
// without a JSON parser. Whatever the reader takes, the general decoder
// reads to the same values; anything else goes the general way, which also
// gives the errors.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view s) : s_(s) {}

  // Inlined with a literal, the comparison is a few word compares.
  [[gnu::always_inline]] bool Lit(std::string_view lit) {
    if (s_.size() - i_ < lit.size() ||
        std::memcmp(s_.data() + i_, lit.data(), lit.size()) != 0) {
      return false;
    }
    i_ += lit.size();
    return true;
  }

  bool Record(File* f) {
    return Lit("{\"name\":") && String(&f->name) && Lit(",\"size\":") &&
           Int(&f->size) && Lit(",\"mode\":") && Uint(&f->mode) &&
           Lit(",\"modTime\":") && Time(&f->mod_time) && Lit(",\"isDir\":") &&
           Bool(&f->is_dir) && Lit(",\"contentType\":") &&
           String(&f->content_type) && Lit(",\"path\":") && String(&f->path) &&
           Lit("}");
  }

  // Only JSON white space is left.
  bool AtEnd() const { return TrimRight(s_.substr(i_)).empty(); }

 private:
  bool String(std::string* out) {
    if (!Lit("\"")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t start = i_;
    while (i_ < s_.size()) {
      const unsigned char c = p[i_];
      if (c == '"') {
        out->assign(s_.data() + start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x80) {
        if (c < 0x20 || c == '\\') return false;
        ++i_;
        continue;
      }
      const size_t len = base::Utf8SequenceLen(p + i_, s_.size() - i_);
      if (len == 0) return false;
      i_ += len;
    }
    return false;
  }

  // A JSON integer token: "-"?, then "0" or a digit run without a leading
  // zero. What follows is checked by the next literal.
  bool IntegerToken(bool sign_allowed, std::string_view* token) {
    const size_t start = i_;
    if (sign_allowed && i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    *token = s_.substr(start, i_ - start);
    return true;
  }

  template <typename T>
  bool Number(bool sign_allowed, T* out) {
    std::string_view t;
    if (!IntegerToken(sign_allowed, &t)) return false;
    T n = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
    *out = n;
    return true;
  }
  bool Int(int64_t* out) { return Number(true, out); }
  bool Uint(uint32_t* out) { return Number(false, out); }

  bool Time(base::Time* out) {
    if (!Lit("\"")) return false;
    const size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) return false;
    std::optional<base::Time> t = ParseTimeText(s_.substr(i_, end - i_));
    if (!t) return false;
    *out = *t;
    i_ = end + 1;
    return true;
  }

  bool Bool(bool* out) {
    if (Lit("true")) {
      *out = true;
      return true;
    }
    if (Lit("false")) {
      *out = false;
      return true;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool DecodeCanonicalFile(std::string_view data, File* out) {
  CanonicalReader r(data);
  File f;
  if (!r.Record(&f) || !r.AtEnd()) return false;
  *out = std::move(f);
  return true;
}

bool DecodeCanonicalListing(std::string_view data, std::vector<File>* out) {
  CanonicalReader r(data);
  if (!r.Lit("[")) return false;
  std::vector<File> files;
  if (!r.Lit("]")) {
    // An element is written in 150 bytes or more.
    files.reserve(data.size() / 150 + 1);
    do {
      files.emplace_back();
      if (!r.Record(&files.back())) return false;
    } while (r.Lit(","));
    if (!r.Lit("]")) return false;
  }
  if (!r.AtEnd()) return false;
  *out = std::move(files);
  return true;
}

bool DecodeCanonicalReadFile(std::string_view data, readFile* rf) {
  std::optional<Canonical> c = FindCanonical(data);
  if (!c) return false;
  std::string content;
  if (!base::DecodeBase64Exact(data.substr(c->start, c->len), &content))
    return false;
  rf->Age = c->age;
  rf->Content = std::move(content);
  return true;
}

}  // namespace

base::Result<std::string> MarshalJSON(const File& f) {
  std::string out;
  out.reserve(128 + f.name.size() + f.content_type.size() + f.path.size());
  if (base::Error err = AppendFile(out, f)) return {std::string(), err};
  return {std::move(out), base::Error()};
}

base::Error UnmarshalJSON(std::string_view data, File* f) {
  if (DecodeCanonicalFile(data, f)) return base::Error();
  return WithDocument(data, [&](sj::ondemand::document& doc) -> base::Error {
    sj::ondemand::json_type t = sj::ondemand::json_type::null;
    if (auto e = doc.type().get(t)) return SyntaxError(e);
    if (t == sj::ondemand::json_type::null) {
      *f = File{};
      return base::Error();
    }
    if (t != sj::ondemand::json_type::object)
      return ShapeError(t, "a file record");
    sj::ondemand::object obj;
    if (auto e = doc.get_object().get(obj)) return SyntaxError(e);
    return DecodeFileObject(obj, f);
  });
}

File ParseToFile(const BasicFileInfo& info) {
  File f;
  f.name = info.Name();
  f.size = info.Size();
  f.mode = info.Mode();
  f.mod_time = info.ModTime();
  f.is_dir = info.IsDir();
  if (const auto* full = dynamic_cast<const FileInfo*>(&info)) {
    f.content_type = full->ContentType();
    f.path = full->Path();
  }
  return f;
}

base::Result<std::string> MarshalListing(const std::vector<File>& files) {
  std::string out;
  out.reserve(2 + files.size() * 192);
  out.push_back('[');
  for (size_t i = 0; i < files.size(); i++) {
    if (i > 0) out.push_back(',');
    if (base::Error err = AppendFile(out, files[i]))
      return {std::string(), err};
  }
  out.push_back(']');
  return {std::move(out), base::Error()};
}

base::Error UnmarshalListing(std::string_view data, std::vector<File>* files) {
  if (DecodeCanonicalListing(data, files)) return base::Error();
  return WithDocument(data, [&](sj::ondemand::document& doc) -> base::Error {
    sj::ondemand::json_type t = sj::ondemand::json_type::null;
    if (auto e = doc.type().get(t)) return SyntaxError(e);
    if (t == sj::ondemand::json_type::null) {
      files->clear();
      return base::Error();
    }
    if (t != sj::ondemand::json_type::array) return ShapeError(t, "a listing");
    sj::ondemand::array arr;
    if (auto e = doc.get_array().get(arr)) return SyntaxError(e);
    std::vector<File> result;
    for (auto element : arr) {
      Value v;
      if (auto e = std::move(element).get(v)) return SyntaxError(e);
      sj::ondemand::json_type et = sj::ondemand::json_type::null;
      if (auto err = Kind(v, &et)) return err;
      File f;
      if (et == sj::ondemand::json_type::object) {
        sj::ondemand::object obj;
        if (auto e = v.get_object().get(obj)) return SyntaxError(e);
        if (auto err = DecodeFileObject(obj, &f)) return err;
      } else if (et != sj::ondemand::json_type::null) {
        return ShapeError(et, "a file record");
      }
      result.push_back(std::move(f));
    }
    *files = std::move(result);
    return base::Error();
  });
}

base::Result<std::string> MarshalReadFile(const readFile& rf) {
  std::string out;
  out.reserve(48 + base::Base64EncodedLen(rf.Content.size(), base::kStdBase64));
  out += "{\"age\":\"";
  if (base::Error err = AppendTimeText(out, rf.Age)) {
    return {std::string(),
            base::Wrap("json: error calling MarshalJSON for type time.Time: %w",
                       err)};
  }
  out += "\",\"content\":\"";
  base::AppendBase64(out, rf.Content, base::kStdBase64);
  out += "\"}";
  return {std::move(out), base::Error()};
}

base::Error UnmarshalReadFileInPlace(std::string* data, readFile* rf) {
  if (std::optional<Canonical> c = FindCanonical(*data)) {
    size_t n = 0;
    if (base::DecodeBase64ExactInPlace(data->data(), c->start, c->len, &n)) {
      data->resize(n);
      rf->Age = c->age;
      rf->Content = std::move(*data);
      data->clear();
      return base::Error();
    }
  }
  base::Error err = UnmarshalReadFile(*data, rf);
  if (!err) data->clear();
  return err;
}

base::Error UnmarshalReadFile(std::string_view data, readFile* rf) {
  if (DecodeCanonicalReadFile(data, rf)) return base::Error();
  return WithDocument(data, [&](sj::ondemand::document& doc) -> base::Error {
    sj::ondemand::json_type t = sj::ondemand::json_type::null;
    if (auto e = doc.type().get(t)) return SyntaxError(e);
    if (t == sj::ondemand::json_type::null) {
      *rf = readFile{};
      return base::Error();
    }
    if (t != sj::ondemand::json_type::object)
      return ShapeError(t, "a cached file");
    sj::ondemand::object obj;
    if (auto e = doc.get_object().get(obj)) return SyntaxError(e);
    readFile result;
    for (auto field_result : obj) {
      sj::ondemand::field field;
      if (auto e = std::move(field_result).get(field)) return SyntaxError(e);
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return SyntaxError(e);
      base::Error err;
      if (KeyIs(key, "age")) {
        err = DecodeTime(field.value(), "age", &result.Age);
      } else if (KeyIs(key, "content")) {
        err = DecodeBytes(field.value(), "content", &result.Content);
      }
      if (err) return err;
    }
    *rf = std::move(result);
    return base::Error();
  });
}

}  // namespace site::filesystem
