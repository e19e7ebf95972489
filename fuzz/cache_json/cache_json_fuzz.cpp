// Feeds arbitrary bytes to the three cache-value decoders and checks:
// failures leave the output untouched; whatever decodes encodes again,
// decodes to the same values and re-encodes to the same bytes; the fast
// content, metadata and listing paths agree with the general ones (reached
// with a leading blank); the vector and plain base64
// decoders agree; decoding in place agrees with decoding into a copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "filesystem/model.h"

namespace fs = site::filesystem;
namespace base = site::base;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const fs::File& a, const fs::File& b) {
  return a.name == b.name && a.size == b.size && a.mode == b.mode &&
         a.mod_time.Equal(b.mod_time) &&
         a.mod_time.offset_seconds == b.mod_time.offset_seconds &&
         a.is_dir == b.is_dir && a.content_type == b.content_type &&
         a.path == b.path;
}

fs::File Sentinel() {
  fs::File f;
  f.name = "sentinel";
  f.size = 17;
  f.mode = 436;
  f.mod_time = site::base::Time::FromUnix(1700000000, 5, 3600);
  f.path = "/s";
  return f;
}

void Metadata(std::string_view data) {
  fs::File f = Sentinel();
  base::Error err = fs::UnmarshalJSON(data, &f);
  fs::File general = Sentinel();
  base::Error general_err =
      fs::UnmarshalJSON(" " + std::string(data), &general);
  Check(static_cast<bool>(err) == static_cast<bool>(general_err));
  Check(Same(f, general));
  if (err) {
    Check(err.Text() == general_err.Text());
    Check(Same(f, Sentinel()));
    return;
  }
  auto enc = fs::MarshalJSON(f);
  Check(!enc.err);
  fs::File back;
  Check(!fs::UnmarshalJSON(enc.value, &back));
  Check(Same(back, f));
  Check(fs::MarshalJSON(back).value == enc.value);
}

void Listing(std::string_view data) {
  std::vector<fs::File> files = {Sentinel()};
  base::Error err = fs::UnmarshalListing(data, &files);
  std::vector<fs::File> general = {Sentinel()};
  base::Error general_err =
      fs::UnmarshalListing(" " + std::string(data), &general);
  Check(static_cast<bool>(err) == static_cast<bool>(general_err));
  Check(files.size() == general.size());
  for (size_t i = 0; i < files.size(); i++) Check(Same(files[i], general[i]));
  if (err) {
    Check(err.Text() == general_err.Text());
    Check(files.size() == 1 && Same(files[0], Sentinel()));
    return;
  }
  auto enc = fs::MarshalListing(files);
  Check(!enc.err);
  std::vector<fs::File> back;
  Check(!fs::UnmarshalListing(enc.value, &back));
  Check(back.size() == files.size());
  for (size_t i = 0; i < back.size(); i++) Check(Same(back[i], files[i]));
  Check(fs::MarshalListing(back).value == enc.value);
}

void Content(std::string_view data) {
  const fs::readFile sentinel{site::base::Time::FromUnix(1), "old"};
  fs::readFile rf = sentinel;
  base::Error err = fs::UnmarshalReadFile(data, &rf);
  // Decoding inside the value's own buffer gives the same answer, and
  // leaves the value as it was when it fails.
  std::string owned(data);
  fs::readFile in_place = sentinel;
  base::Error in_place_err = fs::UnmarshalReadFileInPlace(&owned, &in_place);
  Check(static_cast<bool>(err) == static_cast<bool>(in_place_err));
  Check(in_place.Age.Equal(rf.Age) && in_place.Content == rf.Content);
  if (err) {
    Check(owned == data);
    Check(err.Text() == in_place_err.Text());
    Check(rf.Age.Equal(sentinel.Age) && rf.Content == sentinel.Content);
    return;
  }
  auto enc = fs::MarshalReadFile(rf);
  Check(!enc.err);
  fs::readFile back;
  Check(!fs::UnmarshalReadFile(enc.value, &back));  // the fast path
  Check(back.Age.Equal(rf.Age) && back.Content == rf.Content);
  std::string spaced = " " + enc.value;  // the general path
  fs::readFile general;
  Check(!fs::UnmarshalReadFile(spaced, &general));
  Check(general.Age.Equal(rf.Age) && general.Content == rf.Content);
  Check(fs::MarshalReadFile(back).value == enc.value);
}

void Strings(std::string_view data) {
  // Any bytes written as a name read back as the same text, with invalid
  // UTF-8 replaced.
  fs::File f;
  f.name = std::string(data);
  auto enc = fs::MarshalJSON(f);
  Check(!enc.err);
  fs::File back;
  Check(!fs::UnmarshalJSON(enc.value, &back));
  fs::File again;
  Check(!fs::UnmarshalJSON(fs::MarshalJSON(back).value, &again));
  Check(again.name == back.name);
}

void Base64(std::string_view data) {
  std::string a, b;
  bool va = base::DecodeBase64Exact(data, &a);
  bool vb = base::DecodeBase64ExactPlain(data, &b);
  Check(va == vb);
  if (va) {
    Check(a == b);
    std::string c;
    Check(base::DecodeBase64(data, &c, base::kStdBase64) == -1 && c == a);
    std::string text;
    base::AppendBase64(text, a, base::kStdBase64);
    std::string d;
    Check(base::DecodeBase64Exact(text, &d) && d == a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  Metadata(data);
  Listing(data);
  Content(data);
  Strings(data);
  Base64(data);
  return 0;
}
