#pragma once
// SendNow: one answer's bytes to a socket, as far as it takes them without
// waiting (sendmsg with MSG_DONTWAIT | MSG_NOSIGNAL, gathering the
// buffers; no SIGPIPE). With file_fd >= 0 the last buffer's bytes are also
// those of file_fd from file_off on and go out with sendfile (the buffers
// before it with MSG_MORE, so that they share packets); if sendfile fails
// the bytes are sent from memory instead. Only the first kMaxBuffers
// buffers are sent (and then no sendfile); the caller queues the rest.
//
// Thread-safety: none of its own; the caller keeps `fd` open (and owned by
// no concurrent writer) while it runs.

#include <sys/types.h>

#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>

namespace site::http::internal {

struct SendResult {
  size_t sent = 0;  // bytes the socket took, in order
  int error = 0;    // errno of a failure other than EAGAIN, else 0
};

inline constexpr size_t kMaxBuffers = 8;

SendResult SendNow(int fd, std::span<const boost::asio::const_buffer> buffers,
                   int file_fd = -1, off_t file_off = 0);

}  // namespace site::http::internal
