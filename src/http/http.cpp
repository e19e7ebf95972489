#include "http/http.h"

#include <algorithm>
#include <cctype>

namespace site::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a path keeps unescaped (RFC 3986 pchar minus "%", plus "/").
bool PathKeeps(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  return c < 0x80 && kKeep.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string Header::Canonical(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string_view Header::Get(std::string_view name) const {
  for (auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(Canonical(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

bool PercentDecode(std::string_view s, std::string* out, bool plus_as_space) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      r.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      r.push_back(' ');
    } else {
      r.push_back(c);
    }
  }
  *out = std::move(r);
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty()) {
    std::string decoded;
    if (PercentDecode(raw_path, &decoded) && decoded == path) {
      // Only valid when every raw byte is allowed in a path or an escape.
      bool valid = std::all_of(raw_path.begin(), raw_path.end(), [](char c) {
        return c == '%' || PathKeeps(static_cast<unsigned char>(c));
      });
      if (valid) return raw_path;
    }
  }
  return EscapePath(path);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool ParseTarget(std::string_view target, Url* out) {
  Url u;
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    u.raw_query = std::string(target.substr(q + 1));
  }
  if (!PercentDecode(path, &u.path)) return false;
  u.raw_path = std::string(path);
  *out = std::move(u);
  return true;
}

std::string_view Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? std::string_view() : std::string_view(it->second);
}

void Request::SetPathValue(std::string_view name, std::string value) {
  path_values_.insert_or_assign(std::string(name), std::move(value));
}

}  // namespace site::http
