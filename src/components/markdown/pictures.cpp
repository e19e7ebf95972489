#include "components/markdown/pictures.h"

#include <algorithm>
#include <typeinfo>

namespace site::markdown {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

PictureRef Refused() { return {}; }

}  // namespace

PictureRef ResolvePicture(std::string_view folder, std::string_view dest) {
  if (dest.empty()) return Refused();
  // A scheme: a ":" before any "/", "?" or "#".
  const size_t colon = dest.find(':');
  if (colon != std::string_view::npos && colon < dest.find_first_of("/?#")) {
    const std::string_view scheme = dest.substr(0, colon);
    if ((EqualFold(scheme, "http") || EqualFold(scheme, "https")) &&
        dest.substr(colon + 1).starts_with("//") && dest.size() > colon + 3) {
      return {PictureKind::kRemote, {}};
    }
    return Refused();
  }
  // Absolute paths and other hosts ("//host/..."), addresses that are only
  // a query or fragment, and backslashes (which browsers take for "/").
  if (dest.front() == '/' || dest.find_first_of("?#\\") != std::string::npos)
    return Refused();

  std::string decoded;
  decoded.reserve(dest.size());
  for (size_t i = 0; i < dest.size(); ++i) {
    char c = dest[i];
    if (c == '%') {
      if (i + 2 >= dest.size()) return Refused();
      const int hi = HexValue(dest[i + 1]), lo = HexValue(dest[i + 2]);
      if (hi < 0 || lo < 0) return Refused();
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return Refused();
    decoded.push_back(c);
  }

  PictureRef ref;
  ref.kind = PictureKind::kInside;
  ref.path.reserve(folder.size() + 1 + decoded.size());
  ref.path.append(folder);
  std::string_view rest = decoded;
  bool any = false;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "..") return Refused();
    if (segment != ".") {
      ref.path.push_back('/');
      ref.path.append(segment);
      any = true;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!any) return Refused();
  return ref;
}

namespace {

uint32_t Big32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}
uint32_t Big16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }

std::optional<Size> Checked(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return Size{w, h};
}

}  // namespace

std::optional<Size> ProbeSize(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  static constexpr unsigned char kPNG[8] = {0x89, 'P',  'N',  'G',
                                            0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::equal(kPNG, kPNG + 8, p)) {
    // The signature, then the IHDR chunk: length, type, width, height.
    if (n < 24 || Big32(p + 8) < 8 ||
        std::string_view(bytes.data() + 12, 4) != std::string_view("IHDR")) {
      return std::nullopt;
    }
    const uint32_t w = Big32(p + 16), h = Big32(p + 20);
    // PNG limits each side to 2^31 - 1.
    if (w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
    return Checked(w, h);
  }
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
  // JPEG: walk the marker segments up to the first start of frame.
  size_t i = 2;
  while (i < n) {
    if (p[i] != 0xFF) return std::nullopt;
    while (i < n && p[i] == 0xFF) ++i;  // fill bytes
    if (i >= n) return std::nullopt;
    const unsigned char marker = p[i++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // End of image or start of scan before any frame header.
    if (marker == 0xD9 || marker == 0xDA || marker == 0x00) return std::nullopt;
    if (i + 2 > n) return std::nullopt;
    const uint32_t len = Big16(p + i);
    if (len < 2 || i + len > n) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                       marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Length, precision, height, width.
      if (len < 7) return std::nullopt;
      return Checked(Big16(p + i + 5), Big16(p + i + 3));
    }
    i += len;
  }
  return std::nullopt;
}

const filesystem::BasicFileInfo* PictureSizes::View::EntryOf(
    std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return nullptr;
  const std::string_view dir = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  const std::vector<filesystem::Entry>* entries = nullptr;
  if (dir == folder_) {
    entries = &entries_;
  } else {
    for (const auto& [d, listing] : listed_) {
      if (d == dir) entries = &listing;
    }
    if (entries == nullptr) {
      if (listed_.size() >= kMaxFolders) return nullptr;
      base::Result<std::vector<filesystem::Entry>> got =
          sizes_.fs_.ReadDir(dir);
      listed_.emplace_back(
          std::string(dir),
          got.ok() ? std::move(got.value) : std::vector<filesystem::Entry>{});
      entries = &listed_.back().second;
    }
  }
  for (const filesystem::Entry& e : *entries) {
    if (e == nullptr) continue;
    // A File's name is read in place, any other entry's through Name().
    const filesystem::BasicFileInfo& info = *e;
    if (typeid(info) == typeid(filesystem::File)) {
      const auto& f = static_cast<const filesystem::File&>(info);
      if (f.name == name && !f.is_dir) return e.get();
    } else if (e->Name() == name && !e->IsDir()) {
      return e.get();
    }
  }
  return nullptr;
}

std::optional<Size> PictureSizes::View::SizeOf(std::string_view path) {
  const filesystem::BasicFileInfo* entry = EntryOf(path);
  if (entry == nullptr) return std::nullopt;
  return sizes_.Get(path, *entry);
}

std::optional<Size> PictureSizes::Get(std::string_view path,
                                      const filesystem::BasicFileInfo& entry) {
  const int64_t file_size = entry.Size();
  const base::Time mod = entry.ModTime();
  std::string key(path);
  {
    base::MutexLock lock(mu_);
    auto it = known_.find(key);
    if (it != known_.end() && it->second.file_size == file_size &&
        it->second.mod_seconds == mod.unix_seconds &&
        it->second.mod_nanos == mod.nanos) {
      return it->second.size;
    }
  }
  base::Result<std::string> bytes = fs_.Read(path);
  Known known{file_size, mod.unix_seconds, mod.nanos, std::nullopt};
  if (bytes.ok()) known.size = ProbeSize(bytes.value);
  base::MutexLock lock(mu_);
  ++reads_;
  // A failed read is not remembered: the next view tries again.
  if (!bytes.ok() || key.size() > kMaxPathBytes) return known.size;
  if (known_.size() >= kMaxEntries && known_.find(key) == known_.end())
    known_.clear();
  known_[std::move(key)] = known;
  return known.size;
}

}  // namespace site::markdown
