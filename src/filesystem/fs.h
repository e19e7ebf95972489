#pragma once
// The file-system interface as the site's packages name it: the types of
// fs/fs.h (FS, its entries, File, PathError, StatusError) under
// site::filesystem. They live in package fs so that the content store
// client, which implements FS, needs nothing of the site's packages.
//
// Thread-safety: as stated in fs/fs.h.

#include "fs/fs.h"

namespace site::filesystem {

using fs::BasicFileInfo;
using fs::Entry;
using fs::ErrUnavailable;
using fs::File;
using fs::FileInfo;
using fs::FS;
using fs::kModeDir;
using fs::PathError;
using fs::StatusError;

}  // namespace site::filesystem
