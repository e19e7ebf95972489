#include "http/internal/socket_writer.h"

#include <errno.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

namespace site::http::internal {

SendResult SendNow(int fd, std::span<const boost::asio::const_buffer> buffers,
                   int file_fd, off_t file_off) {
  SendResult r;
  std::array<iovec, kMaxBuffers> iov;
  const size_t count = std::min(buffers.size(), iov.size());
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
    total += buffers[i].size();
  }
  bool use_file = file_fd >= 0 && count == buffers.size() && count > 0;
  size_t first = 0;
  while (r.sent < total) {
    ssize_t n;
    if (use_file && first == count - 1) {
      off_t off = file_off + static_cast<off_t>(buffers[count - 1].size() -
                                                iov[first].iov_len);
      n = ::sendfile(fd, file_fd, &off, iov[first].iov_len);
    } else {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = count - first - (use_file ? 1 : 0);
      n = ::sendmsg(fd, &msg,
                    MSG_NOSIGNAL | MSG_DONTWAIT | (use_file ? MSG_MORE : 0));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0 && use_file) {
      use_file = false;  // the file failed us: send from memory
      continue;
    }
    if (n < 0) {
      r.error = errno;
      break;
    }
    r.sent += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return r;
}

}  // namespace site::http::internal
