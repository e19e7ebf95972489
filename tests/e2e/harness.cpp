#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <jpeglib.h>
#include <re2/re2.h>
#include <zlib.h>

#include "tests/support/servers.h"

extern char** environ;

namespace site::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `ready` with a growing pause until it holds or `deadline` passes.
// Used only where nothing can be waited on (a child's listening socket, a
// line in a file written by another process).
template <class F>
bool Poll(std::chrono::milliseconds deadline, F ready) {
  auto end = Clock::now() + deadline;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (ready()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

std::filesystem::path MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/site-e2e-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

int PortOf(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    if (e.rfind("PORT=", 0) != 0) continue;
    std::string v = e.substr(5);
    if (v.empty() || v.size() > 5 ||
        !std::all_of(v.begin(), v.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    return std::stoi(v);
  }
  return 0;
}

constexpr char kB64Std[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64(std::string_view in, const char* alphabet) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v =
        (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Unbase64Url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64Url, c);
    if (c == '\0' || !p) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (in.size() % 4 == 1) return std::nullopt;
  return out;
}

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response head (after 100 Continue or a 401)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    r->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string SiteExecutable() { return SITE_EXECUTABLE; }

std::vector<std::string> SanitizerEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view s(*e);
    for (std::string_view name :
         {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="}) {
      if (s.rfind(name, 0) == 0) out.emplace_back(s);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

std::unique_ptr<SiteProcess> SiteProcess::Start(std::vector<std::string> env,
                                                int port,
                                                std::vector<std::string> args) {
  std::unique_ptr<SiteProcess> s(new SiteProcess());
  s->port_ = port >= 0 ? port : PortOf(env);
  s->dir_ = MakeTempDir();
  if (s->dir_.empty()) return nullptr;
  for (auto& e : SanitizerEnvironment()) env.push_back(e);

  std::string exe = SiteExecutable();
  std::vector<char*> argv = {exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_fd = ::open((s->dir_ / "stdout").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open((s->dir_ / "stderr").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::setpgid(0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  if (pid < 0) return nullptr;
  s->pid_ = pid;
  // glibc 2.36 declares pidfd_open without C linkage for C++; call it directly.
  s->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return s;
}

SiteProcess::~SiteProcess() {
  Kill();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool SiteProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    pid_ = -1;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    return false;
  }
  return r == 0;
}

void SiteProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void SiteProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exit_status_)
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool SiteProcess::AwaitServing(std::chrono::milliseconds deadline) {
  if (port_ <= 0) return false;
  // The site's own listening socket, not merely an answer on the port:
  // another test's server may have taken the port first, and then the site
  // ends on its failed bind.
  bool up = Poll(deadline,
                 [&] { return test::ListensOn(pid_, port_) || !Running(); });
  return up && Running();
}

std::optional<int> SiteProcess::AwaitExit(std::chrono::milliseconds deadline) {
  if (pid_ > 0 && pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    auto end = Clock::now() + deadline;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - Clock::now());
      int r =
          ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (r >= 0 || errno != EINTR) break;
    }
  }
  Running();
  if (pid_ > 0) return std::nullopt;
  return exit_status_;
}

std::string SiteProcess::Stderr() const { return ReadFile(dir_ / "stderr"); }
std::string SiteProcess::Stdout() const { return ReadFile(dir_ / "stdout"); }

std::vector<std::string> SiteProcess::StderrLines() const {
  std::vector<std::string> lines;
  std::string all = Stderr();
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(all.substr(start, nl - start));
  }
  return lines;
}

bool SiteProcess::AwaitStderr(std::string_view text, size_t from,
                              std::chrono::milliseconds deadline) {
  return Poll(deadline, [&] {
    std::string all = Stderr();
    return all.size() > from && all.find(text, from) != std::string::npos;
  });
}

std::string SiteProcess::AwaitLine(std::string_view text, size_t from,
                                   std::chrono::milliseconds deadline) {
  std::string found;
  Poll(deadline, [&] {
    std::string all = Stderr();
    if (all.size() <= from) return false;
    size_t at = all.find(text, from);
    if (at == std::string::npos) return false;
    size_t end = all.find('\n', at);
    if (end == std::string::npos) return false;
    size_t begin = all.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    found = all.substr(begin, end - begin);
    return true;
  });
  return found;
}

// ---------------------------------------------------------------------------

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

bool Response::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return IEquals(h.first, name); });
}

Response FetchURL(const std::string& url, const RequestOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Response r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : options.headers)
    headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 180L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  if (options.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (options.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(options.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.body.c_str());
  } else if (options.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    if (!options.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(options.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, options.body.c_str());
    }
  }
  if (!options.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    curl_easy_setopt(c, CURLOPT_USERNAME, options.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options.password.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.status = 0;
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

Response Fetch(int port, std::string_view target,
               const RequestOptions& options) {
  return FetchURL(
      "http://127.0.0.1:" + std::to_string(port) + std::string(target),
      options);
}

// ---------------------------------------------------------------------------

std::optional<LogRecord> ParseLogLine(const std::string& line) {
  static const RE2 kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (DEBUG|INFO|WARN|ERROR) (.*))");
  LogRecord rec;
  if (!RE2::FullMatch(line, kLine, &rec.level, &rec.rest)) return std::nullopt;
  return rec;
}

std::vector<std::string> RecordsOf(const std::vector<std::string>& lines,
                                   std::string_view level,
                                   std::string_view message) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto rec = ParseLogLine(line);
    if (!rec || rec->level != level) continue;
    if (rec->rest == message ||
        (rec->rest.size() > message.size() &&
         rec->rest.compare(0, message.size(), message) == 0 &&
         rec->rest[message.size()] == ' ')) {
      out.push_back(rec->rest);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

std::string EncodeImageUID(std::string_view path) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  std::string out(deflateBound(&z, path.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(path.data()));
  z.avail_in = static_cast<uInt>(path.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return "";
  return Base64(out, kB64Url);
}

std::optional<std::string> DecodeImageUID(std::string_view uid) {
  auto raw = Unbase64Url(uid);
  if (!raw) return std::nullopt;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(raw->data());
  z.avail_in = static_cast<uInt>(raw->size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string RenditionKey(std::string_view bytes, int64_t width, int64_t height,
                         int64_t quality) {
  using U128 = unsigned __int128;
  const U128 kOffset =
      (U128(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  const U128 kPrime =
      (U128(0x0000000001000000ULL) << 64) | 0x000000000000013BULL;
  U128 h = kOffset;
  auto feed = [&](uint8_t b) {
    h *= kPrime;
    h ^= b;
  };
  for (char c : bytes) feed(static_cast<uint8_t>(c));
  for (int64_t v : {height, width, quality}) {
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) feed(static_cast<uint8_t>(u >> (8 * i)));
  }
  std::string digest(16, '\0');
  for (int i = 0; i < 16; ++i)
    digest[i] = static_cast<char>(h >> (8 * (15 - i)));
  return "img:" + Base64(digest, kB64Std);
}

std::string MakeJpeg(int width, int height, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[x * 3 + 0] =
          static_cast<unsigned char>(x * 255 / std::max(width - 1, 1));
      row[x * 3 + 1] =
          static_cast<unsigned char>(y * 255 / std::max(height - 1, 1));
      row[x * 3 + 2] =
          static_cast<unsigned char>((x / 16 + y / 16) % 2 ? 200 : 40);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(mem), mem_size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

std::optional<JpegInfo> ReadJpegInfo(std::string_view b) {
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() < 4 || u8(0) != 0xFF || u8(1) != 0xD8) return std::nullopt;
  JpegInfo info;
  bool have_frame = false, have_quant = false;
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (u8(pos) != 0xFF) return std::nullopt;
    uint8_t marker = u8(pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan
    size_t len = (u8(pos + 2) << 8) | u8(pos + 3);
    if (len < 2 || pos + 2 + len > b.size()) return std::nullopt;
    size_t seg = pos + 4, seg_end = pos + 2 + len;
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
               marker != 0xC8 && marker != 0xCC;
    if (sof && len >= 8) {
      info.baseline = marker == 0xC0;
      info.height = (u8(seg + 1) << 8) | u8(seg + 2);
      info.width = (u8(seg + 3) << 8) | u8(seg + 4);
      info.components = u8(seg + 5);
      have_frame = true;
    } else if (marker == 0xDB) {
      size_t t = seg;
      while (t < seg_end) {
        int precision = u8(t) >> 4, id = u8(t) & 15;
        size_t entry = precision ? 2 : 1;
        if (t + 1 + 64 * entry > seg_end) return std::nullopt;
        if (id == 0 && !have_quant) {
          info.luma_dc_quant =
              precision ? (u8(t + 1) << 8) | u8(t + 2) : u8(t + 1);
          have_quant = true;
        }
        t += 1 + 64 * entry;
      }
    }
    pos = seg_end;
  }
  if (!have_frame || !have_quant) return std::nullopt;
  return info;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace site::e2e
