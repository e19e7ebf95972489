#include "http/internal/sendfile_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace site::http::internal {

SendfileStore::SendfileStore(const std::vector<std::string_view>& blocks,
                             size_t contexts) {
  if (blocks.empty()) return;
  // An unnamed file on a disk file system, where the kernel splices a
  // file's cached pages to a socket in batches; a memory file (shmem looks
  // each page up by itself) when there is none. Nothing is left behind
  // either way.
  int fd = ::open("/var/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create("site-http-sources", MFD_CLOEXEC);
  if (fd < 0) return;  // answers are sent from memory then
  // Each source starts on a page of its own, so that an answer takes no
  // more pages than its size needs.
  const long page = ::sysconf(_SC_PAGESIZE);
  const off_t align = page > 0 ? static_cast<off_t>(page) : 4096;
  std::vector<Block> made;
  off_t offset = 0;
  for (std::string_view src : blocks) {
    if (src.empty()) continue;
    size_t done = 0;
    while (done < src.size()) {
      ssize_t n = ::pwrite(fd, src.data() + done, src.size() - done,
                           offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return;
      }
      done += static_cast<size_t>(n);
    }
    made.push_back({src.data(), src.size(), offset});
    offset += static_cast<off_t>(src.size());
    offset = (offset + align - 1) / align * align;
  }
  std::sort(made.begin(), made.end(),
            [](const Block& a, const Block& b) { return a.begin < b.begin; });
  blocks_ = std::move(made);
  fd_ = fd;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (size_t i = 0; i < contexts; ++i) {
    const int own = i == 0 ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fds_.push_back(own >= 0 ? own : fd);
  }
}

SendfileStore::~SendfileStore() {
  for (int fd : fds_) {
    if (fd != fd_) ::close(fd);
  }
  if (fd_ >= 0) ::close(fd_);
}

bool SendfileStore::Find(std::string_view bytes, size_t ioc, int* fd,
                         off_t* offset) const {
  if (blocks_.empty() || bytes.empty()) return false;
  auto it = std::upper_bound(
      blocks_.begin(), blocks_.end(), bytes.data(),
      [](const char* p, const Block& b) { return p < b.begin; });
  if (it == blocks_.begin()) return false;
  --it;
  const size_t at = static_cast<size_t>(bytes.data() - it->begin);
  if (at > it->size || bytes.size() > it->size - at) return false;
  *fd = ioc < fds_.size() ? fds_[ioc] : fd_;
  *offset = it->offset + static_cast<off_t>(at);
  return true;
}

}  // namespace site::http::internal
