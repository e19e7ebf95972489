#include "webdav/multistatus.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <expat.h>

namespace site::webdav {
namespace {

constexpr char kSeparator = ' ';

// What an open element is to the parser.
enum class Kind {
  kSkip,  // unknown, or not where it is expected: ignored with its content
  kMultistatus,
  kResponse,
  kHref,
  kPropstat,
  kStatus,
  kProp,
  kDisplayname,
  kContentLength,
  kLastModified,
  kContentType,
  kResourcetype,
  kCollection,
};

// The local name when `name` (expat's "URI<sep>local") is in the DAV:
// namespace, otherwise "".
std::string_view DavLocal(const XML_Char* name) {
  std::string_view n(name);
  size_t sep = n.rfind(kSeparator);
  if (sep == std::string_view::npos || n.substr(0, sep) != "DAV:") return {};
  return n.substr(sep + 1);
}

struct Parser {
  XML_Parser xml = nullptr;
  std::vector<Kind> stack;
  std::vector<Response> responses;
  bool href_seen = false;  // the current response already has its href
  std::string error;       // set when a handler stops the parse

  PropStat& CurrentPropstat() { return responses.back().propstats.back(); }

  std::string* TextTarget() {
    if (stack.empty()) return nullptr;
    switch (stack.back()) {
      case Kind::kHref:
        return href_seen ? nullptr : &responses.back().href;
      case Kind::kStatus:
        return &CurrentPropstat().status;
      case Kind::kDisplayname:
        return &CurrentPropstat().displayname;
      case Kind::kContentLength:
        return &CurrentPropstat().content_length;
      case Kind::kLastModified:
        return &CurrentPropstat().last_modified;
      case Kind::kContentType:
        return &CurrentPropstat().content_type;
      default:
        return nullptr;
    }
  }

  Kind Classify(std::string_view local) {
    if (stack.empty())
      return local == "multistatus" ? Kind::kMultistatus : Kind::kSkip;
    switch (stack.back()) {
      case Kind::kMultistatus:
        if (local == "response") return Kind::kResponse;
        break;
      case Kind::kResponse:
        if (local == "href") return Kind::kHref;
        if (local == "propstat") return Kind::kPropstat;
        break;
      case Kind::kPropstat:
        if (local == "prop") return Kind::kProp;
        if (local == "status") return Kind::kStatus;
        break;
      case Kind::kProp:
        if (local == "displayname") return Kind::kDisplayname;
        if (local == "getcontentlength") return Kind::kContentLength;
        if (local == "getlastmodified") return Kind::kLastModified;
        if (local == "getcontenttype") return Kind::kContentType;
        if (local == "resourcetype") return Kind::kResourcetype;
        break;
      case Kind::kResourcetype:
        if (local == "collection") return Kind::kCollection;
        break;
      default:
        break;
    }
    return Kind::kSkip;
  }

  void Start(const XML_Char* name) {
    if (!stack.empty() && stack.back() == Kind::kSkip) {
      stack.push_back(Kind::kSkip);
      return;
    }
    Kind kind = Classify(DavLocal(name));
    if (stack.empty() && kind != Kind::kMultistatus) {
      Stop("the root element is not DAV:multistatus");
      return;
    }
    switch (kind) {
      case Kind::kResponse:
        responses.emplace_back();
        href_seen = false;
        break;
      case Kind::kPropstat:
        responses.back().propstats.emplace_back();
        break;
      case Kind::kStatus:
        CurrentPropstat().status.clear();
        break;
      case Kind::kDisplayname:
        CurrentPropstat().has_displayname = true;
        CurrentPropstat().displayname.clear();
        break;
      case Kind::kContentLength:
        CurrentPropstat().has_content_length = true;
        CurrentPropstat().content_length.clear();
        break;
      case Kind::kLastModified:
        CurrentPropstat().has_last_modified = true;
        CurrentPropstat().last_modified.clear();
        break;
      case Kind::kContentType:
        CurrentPropstat().has_content_type = true;
        CurrentPropstat().content_type.clear();
        break;
      case Kind::kCollection:
        CurrentPropstat().collection = true;
        break;
      default:
        break;
    }
    stack.push_back(kind);
  }

  void End() {
    if (stack.empty()) return;
    if (stack.back() == Kind::kHref) href_seen = true;
    stack.pop_back();
  }

  void Text(const XML_Char* s, int len) {
    if (std::string* target = TextTarget())
      target->append(s, static_cast<size_t>(len));
  }

  void Stop(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(xml, XML_FALSE);
  }
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  static_cast<Parser*>(data)->Start(name);
}
void XMLCALL OnEnd(void* data, const XML_Char*) {
  static_cast<Parser*>(data)->End();
}
void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  static_cast<Parser*>(data)->Text(s, len);
}
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*,
                       const XML_Char*, int) {
  static_cast<Parser*>(data)->Stop("a DOCTYPE is not allowed");
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Parses exactly `n` digits at s[pos]; -1 if they are not all digits.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Where the authority of a full URL ("scheme://authority/...") or a
// network-path reference ("//authority/...") begins; npos for anything else.
size_t AuthorityStart(std::string_view s) {
  if (s.substr(0, 2) == "//") return 2;
  size_t colon = s.find("://");
  size_t first_slash = s.find('/');
  if (colon == std::string_view::npos || colon == 0 || colon > first_slash)
    return std::string_view::npos;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return std::string_view::npos;
  }
  return colon + 3;
}

// The pieces of a URL or href that PlaceOf compares.
struct UrlParts {
  bool has_host = false;  // a full URL or a network-path reference
  std::string_view host;  // without userinfo and port; IPv6 in brackets
  std::string_view path;  // as HrefPath gives it
};

UrlParts SplitUrl(std::string_view s) {
  UrlParts u;
  u.path = HrefPath(s);
  const size_t start = AuthorityStart(s);
  if (start == std::string_view::npos) return u;
  u.has_host = true;
  std::string_view authority = s.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    u.host = close == std::string_view::npos ? authority
                                             : authority.substr(0, close + 1);
  } else {
    u.host = authority.substr(0, authority.find(':'));
  }
  return u;
}

// The segments of `path` (empty ones dropped), each percent-decoded. False
// for a "." or ".." segment, escaped or not, and for a segment that cannot
// be decoded, except the last when `last_may_fail` (it is then kept as it
// is).
bool DecodedSegments(std::string_view path, bool last_may_fail,
                     std::vector<std::string>& out) {
  std::vector<std::string_view> raw;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) raw.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == "." || raw[i] == "..") return false;
    std::string segment;
    if (auto decoded = PercentDecode(raw[i])) {
      segment = std::move(*decoded);
    } else if (last_may_fail && i + 1 == raw.size()) {
      segment = std::string(raw[i]);
    } else {
      return false;
    }
    if (segment == "." || segment == "..") return false;
    out.push_back(std::move(segment));
  }
  return true;
}

// The entry's name from its href: decoded last segment, or nullopt.
std::optional<std::string> HrefName(const Response& response) {
  return PercentDecode(HrefLastSegment(response.href));
}

void FillCommon(const PropStat& props, fs::File& f) {
  f.is_dir = props.collection;
  f.mode = f.is_dir ? kDirMode : kFileMode;
  if (!f.is_dir && props.has_content_length) {
    f.size = ParseContentLength(props.content_length).value_or(0);
  }
  f.mod_time = base::Time::FromUnix(0);
  if (props.has_last_modified) {
    if (auto t = ParseHttpDate(props.last_modified)) f.mod_time = *t;
  }
  f.content_type = props.content_type;
}

}  // namespace

const PropStat* Response::FirstOk() const {
  for (const PropStat& p : propstats) {
    if (p.Ok()) return &p;
  }
  return nullptr;
}

base::Result<std::vector<Response>> ParseMultistatus(std::string_view body) {
  Parser p;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> xml(
      XML_ParserCreateNS(nullptr, kSeparator));
  if (!xml) return {{}, base::New("out of memory for the XML parser")};
  p.xml = xml.get();
  XML_SetUserData(p.xml, &p);
  XML_SetElementHandler(p.xml, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.xml, OnText);
  XML_SetStartDoctypeDeclHandler(p.xml, OnDoctype);

  // XML_Parse takes an int length: feed large bodies in pieces.
  constexpr size_t kChunk = 1 << 20;
  size_t pos = 0;
  do {
    size_t n = std::min(kChunk, body.size() - pos);
    bool last = pos + n == body.size();
    if (XML_Parse(p.xml, body.data() + pos, static_cast<int>(n), last) !=
        XML_STATUS_OK) {
      std::string why =
          !p.error.empty() ? p.error : XML_ErrorString(XML_GetErrorCode(p.xml));
      return {{},
              base::New("malformed multistatus: " + why + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(p.xml)))};
    }
    pos += n;
  } while (pos < body.size());
  return {std::move(p.responses), {}};
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view HrefPath(std::string_view href) {
  std::string_view s = href;
  const size_t authority = AuthorityStart(s);
  if (authority != std::string_view::npos) {
    size_t slash = s.find_first_of("/?#", authority);
    if (slash == std::string_view::npos || s[slash] != '/') return "/";
    s = s.substr(slash);
  }
  size_t end = s.find_first_of("?#");
  if (end != std::string_view::npos) s = s.substr(0, end);
  return s;
}

std::string_view HrefLastSegment(std::string_view href) {
  std::string_view p = HrefPath(href);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::optional<base::Time> ParseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {
      "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun",
      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // "Tue, 22 Dec 2026 02:29:24 GMT"
  //  0123456789012345678901234567
  std::string_view s = Trim(text);
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  bool day_ok = false;
  for (auto d : kDays) day_ok = day_ok || EqualFold(s.substr(0, 3), d);
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (EqualFold(s.substr(8, 3), kMonths[i])) month = i + 1;
  }
  std::string_view zone = s.substr(26);
  int day = Digits(s, 5, 2), year = Digits(s, 12, 4), hour = Digits(s, 17, 2),
      minute = Digits(s, 20, 2), second = Digits(s, 23, 2);
  if (!day_ok || month == 0 || day < 1 || year < 0 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 ||
      (zone != "GMT" && zone != "UTC")) {
    return std::nullopt;
  }
  int max_day = kMonthDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  if (day > max_day) return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month),
                               static_cast<unsigned>(day));
  return base::Time::FromUnix(days * 86400 + hour * 3600 + minute * 60 +
                              second);
}

std::optional<int64_t> ParseContentLength(std::string_view text) {
  std::string_view s = Trim(text);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

HrefPlace PlaceOf(std::string_view href, std::string_view request_url) {
  const UrlParts req = SplitUrl(request_url);
  const UrlParts ref = SplitUrl(href);
  if (ref.has_host && !EqualFold(ref.host, req.host))
    return HrefPlace::kElsewhere;
  std::vector<std::string> want, got;
  if (!DecodedSegments(req.path, false, want)) return HrefPlace::kElsewhere;
  if (!ref.has_host && (ref.path.empty() || ref.path.front() != '/')) {
    got = want;  // a relative reference: below the requested path
  }
  if (!DecodedSegments(ref.path, true, got)) return HrefPlace::kElsewhere;
  if (got.size() < want.size() || got.size() > want.size() + 1 ||
      !std::equal(want.begin(), want.end(), got.begin())) {
    return HrefPlace::kElsewhere;
  }
  return got.size() == want.size() ? HrefPlace::kSelf : HrefPlace::kChild;
}

bool IsEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

fs::File ListingEntry(const Response& response, const PropStat& props,
                      std::string_view folder_path) {
  fs::File f;
  if (auto name = HrefName(response)) {
    f.name = std::move(*name);
  } else {
    f.name = props.displayname;
  }
  FillCommon(props, f);
  f.path.reserve(folder_path.size() + f.name.size() + 3);
  if (folder_path.empty() || folder_path.front() != '/') f.path += '/';
  f.path += folder_path;
  if (f.path.back() != '/') f.path += '/';
  f.path += f.name;
  if (f.is_dir) f.path += '/';
  return f;
}

fs::File StatEntry(const Response& response, const PropStat& props,
                   std::string_view path) {
  fs::File f;
  std::optional<std::string> from_href;
  if (props.has_displayname && IsEntryName(props.displayname)) {
    f.name = props.displayname;
  } else if ((from_href = HrefName(response)) && IsEntryName(*from_href)) {
    f.name = std::move(*from_href);
  } else {
    std::string_view p = path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    f.name =
        std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  FillCommon(props, f);
  f.path = std::string(path);
  if (f.is_dir && (f.path.empty() || f.path.back() != '/')) f.path += '/';
  return f;
}

}  // namespace site::webdav
