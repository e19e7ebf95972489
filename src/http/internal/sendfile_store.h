#pragma once
// SendfileStore: read-only memory blocks (the embedded static files),
// copied once into an unnamed file so that answers made of their bytes can
// go to sockets with sendfile instead of being copied from memory.
//
// The file lies in /var/tmp (O_TMPFILE: a disk file system, where the
// kernel hands a file's cached pages to a socket in batches), else it is a
// memory file; nothing is left behind either way. Every block starts on a
// page of its own. When no file can be made, or writing it fails, the
// store is empty and Find always says no. There is one file description
// per I/O context (reopened through /proc), so that the I/O threads'
// sendfile calls do not share one description's reference count.
//
// The blocks must stay unchanged while the store lives.
// Thread-safety: immutable after construction; Find may be called from any
// thread.

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace site::http::internal {

class SendfileStore {
 public:
  SendfileStore(const std::vector<std::string_view>& blocks, size_t contexts);
  ~SendfileStore();
  SendfileStore(const SendfileStore&) = delete;
  SendfileStore& operator=(const SendfileStore&) = delete;

  // Where `bytes` lie in the file, for a connection of I/O context `ioc`:
  // false when they are not wholly inside one block.
  bool Find(std::string_view bytes, size_t ioc, int* fd, off_t* offset) const;

 private:
  struct Block {
    const char* begin;
    size_t size;
    off_t offset;  // in the file
  };
  std::vector<Block> blocks_;  // sorted by address
  int fd_ = -1;
  std::vector<int> fds_;  // per I/O context; fd_ where /proc cannot reopen
};

}  // namespace site::http::internal
