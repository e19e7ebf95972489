#include "http/internal/framing.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace site::http::internal {

// Whether the comma-separated header value `v` holds `token`.
bool HasToken(std::string_view v, std::string_view token) {
  return AnyListElement(
      v, [token](std::string_view t) { return AsciiEqualFold(t, token); });
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

const std::string& HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  if (t != cached_at) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    cached_at = t;
  }
  return cached;
}

static std::string MakeStatusLine(int version, int code) {
  std::string line = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  line += std::to_string(code);
  line += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    line += "status code " + std::to_string(code);
  } else {
    line += text;
  }
  line += "\r\n";
  return line;
}

// The status line of every code from 100 to 999, made once.
const std::string& StatusLine(int version, int code) {
  struct Lines {
    std::array<std::string, 900> v11, v10;
    Lines() {
      for (int c = 100; c <= 999; ++c) {
        v11[c - 100] = MakeStatusLine(11, c);
        v10[c - 100] = MakeStatusLine(10, c);
      }
    }
  };
  static const Lines lines;
  return (version >= 11 ? lines.v11 : lines.v10)[code - 100];
}

namespace {

// The server's changes to the handler's fields, kept beside them rather
// than made in them, so that the handler's own fields stay as it set them.
// Only the few fields the server manages are read and changed: Set
// replaces every field of the name by one at the end (as Header::Set
// does), Del removes them. The values must outlive the edits.
class FieldEdits {
 public:
  enum Field {
    kContentLength,
    kConnection,
    kContentType,
    kContentEncoding,
    kDate,
    kTransferEncoding,
    kFields
  };

  explicit FieldEdits(const Header& fields) : fields_(fields) {
    for (const auto& [name, value] : fields.Fields()) {
      const int f = Which(name);
      if (f >= 0 && !state_[f].present) {
        state_[f].present = true;
        state_[f].value = value;
      }
    }
  }

  // The first value, or the empty text.
  std::string_view Get(Field f) const { return state_[f].value; }
  bool Has(Field f) const { return state_[f].present; }
  void Set(Field f, std::string_view value) {
    state_[f] = {value, true, true, ++sets_};
  }
  void Del(Field f) {
    if (state_[f].present) state_[f] = {{}, false, true, 0};
  }

  // The fields with the edits, as Header::AppendWireFormat writes them.
  void AppendWireFormat(std::string& out) const {
    std::array<std::string_view, kFields> edited;
    std::array<int, kFields> set;
    size_t n_edited = 0, n_set = 0;
    for (int f = 0; f < kFields; ++f) {
      if (!state_[f].edited) continue;
      edited[n_edited++] = kNames[f];
      if (state_[f].present) set[n_set++] = f;
    }
    fields_.AppendWireFormat(out, {edited.data(), n_edited});
    for (size_t i = 1; i < n_set; ++i) {  // by the order of the last Set
      for (size_t k = i;
           k > 0 && state_[set[k - 1]].order > state_[set[k]].order; --k) {
        std::swap(set[k - 1], set[k]);
      }
    }
    for (size_t i = 0; i < n_set; ++i) {
      Header::AppendWireField(out, kNames[set[i]], state_[set[i]].value);
    }
  }

 private:
  static constexpr std::array<std::string_view, kFields> kNames = {
      "Content-Length",   "Connection", "Content-Type",
      "Content-Encoding", "Date",       "Transfer-Encoding"};

  static int Which(std::string_view name) {
    int f;
    switch (name.size()) {
      case 4:
        f = kDate;
        break;
      case 10:
        f = kConnection;
        break;
      case 12:
        f = kContentType;
        break;
      case 14:
        f = kContentLength;
        break;
      case 16:
        f = kContentEncoding;
        break;
      case 17:
        f = kTransferEncoding;
        break;
      default:
        return -1;
    }
    return name == kNames[f] ? f : -1;
  }

  struct State {
    std::string_view value;
    bool present = false;
    bool edited = false;
    unsigned order = 0;
  };

  const Header& fields_;
  std::array<State, kFields> state_;
  unsigned sets_ = 0;
};

}  // namespace

HeadOutput FrameHead(const HeadInput& in, std::string& out) {
  // The handler may still look at its fields: they stay as it set them,
  // and the server's changes are kept aside.
  FieldEdits h(*in.fields);
  const std::string_view p = in.buffered;
  const bool final = in.final;
  const std::string_view next = in.next;
  const int status = in.status;
  const bool is_head = in.is_head;
  const int version = in.version;
  int64_t length = in.content_length;
  bool close_after = in.close_after;
  bool chunking = false;
  const std::string_view te = h.Get(FieldEdits::kTransferEncoding);
  const bool has_te = !te.empty();

  char digits[24];
  if (final && BodyAllowedForStatus(status) && !has_te &&
      !h.Has(FieldEdits::kContentLength) && (!is_head || !p.empty())) {
    length = static_cast<int64_t>(p.size());
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, p.size());
    h.Set(FieldEdits::kContentLength, std::string_view(digits, end));
  }
  bool has_cl = length != -1;

  if (in.wants10_keep_alive &&
      (is_head || has_cl || !BodyAllowedForStatus(status))) {
    if (!h.Has(FieldEdits::kConnection))
      h.Set(FieldEdits::kConnection, "keep-alive");
  } else if (version < 11 || in.wants_close) {
    close_after = true;
  }
  if (AsciiEqualFold(h.Get(FieldEdits::kConnection), "close"))
    close_after = true;
  if (in.request_close) {
    h.Del(FieldEdits::kConnection);
    h.Set(FieldEdits::kConnection, "close");
  }

  if (BodyAllowedForStatus(status)) {
    if (!h.Has(FieldEdits::kContentType) &&
        h.Get(FieldEdits::kContentEncoding).empty() && !has_te &&
        (!p.empty() || !next.empty())) {
      // The type is told by the first bytes of the body, buffered or not.
      constexpr size_t kSniffLen = 512;
      std::string first(p.substr(0, kSniffLen));
      if (first.size() < kSniffLen) {
        first.append(next.substr(0, kSniffLen - first.size()));
      }
      h.Set(FieldEdits::kContentType, DetectContentType(first));
    }
  } else {
    if (status == 304) h.Del(FieldEdits::kContentType);
    h.Del(FieldEdits::kContentLength);
    h.Del(FieldEdits::kTransferEncoding);
    has_cl = false;
  }
  if (!h.Has(FieldEdits::kDate)) h.Set(FieldEdits::kDate, in.date);

  if (has_cl && has_te && !AsciiEqualFold(te, "identity")) {
    h.Del(FieldEdits::kContentLength);
    length = -1;
    has_cl = false;
  }
  if (is_head || !BodyAllowedForStatus(status)) {
    h.Del(FieldEdits::kTransferEncoding);
  } else if (has_cl) {
    h.Del(FieldEdits::kTransferEncoding);
  } else if (version >= 11) {
    if (AsciiEqualFold(te, "identity")) {
      close_after = true;
      h.Del(FieldEdits::kTransferEncoding);
    } else {
      chunking = true;
      h.Set(FieldEdits::kTransferEncoding, "chunked");
    }
  } else {
    close_after =
        true;  // HTTP/1.0: the end of the body is the end of the connection
    h.Del(FieldEdits::kTransferEncoding);
  }
  if (chunking) h.Del(FieldEdits::kContentLength);
  if (close_after && !HasToken(h.Get(FieldEdits::kConnection), "close")) {
    h.Del(FieldEdits::kConnection);
    if (version >= 11) h.Set(FieldEdits::kConnection, "close");
  }

  out += StatusLine(version, status);
  h.AppendWireFormat(out);
  out += "\r\n";
  return {chunking, close_after, length};
}

}  // namespace site::http::internal
