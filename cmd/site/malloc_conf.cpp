// jemalloc's start-up options, read by jemalloc itself before the first
// allocation (linked only with jemalloc; see CMakeLists.txt).
//
// background_thread: a jemalloc thread gives unused pages back to the
// system on a timer. Without it pages are only purged during later
// allocations, so after a burst of large renditions the process kept
// hundreds of MB until the next burst.
// dirty_decay_ms: unused pages go back within about 5 s instead of 10 s.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000";
}
