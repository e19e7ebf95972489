#pragma once
// The static files built into the executable: stylesheet and its source, two
// web fonts, the icon, the client script and robots.txt. Nothing is read from
// disk at run time.
//
// Thread-safety: both trees are immutable; any number of threads may read
// them at once. Static() may be called from any thread, also during static
// initialisation of other translation units.

#include "base/file_tree.h"

namespace site::web {

// The embedded tree. Every path begins with "static/": "static/favicon.png",
// "static/css/output.css", ... Built on first use, lives until the process
// ends.
const base::FileTree& Static();

// The "static" directory of Static() as a tree of its own, so that
// "static/css/output.css" is "css/output.css" in it. When that directory
// cannot be opened, writes "panic: <error>" and a trace to standard error and
// ends the process with exit status 2.
base::FileTree GetStaticFS();

}  // namespace site::web
