#pragma once
// A cheap check that a blocking helper (a disk sync, a canonical path, a process wait) is not running on
// an I/O thread, where it would hold up every connection behind it. Builds with assertions only (the Check
// test build; Release defines NDEBUG and the macro is empty). A runtime's `on_blocking_call` option
// receives the report with the caller's stack (the tests' runtimes fail the running test); a runtime
// without one is not told.
namespace tarvo::async {

// The report of `what`, called on the offending I/O thread.
void report_blocking_on_io_thread(const char* what);
// The flag itself, for callers that choose another way instead of blocking (it is the same as
// Runtime::on_io_thread(), without including the runtime's header).
bool on_io_thread_now();

}  // namespace tarvo::async

#if !defined(NDEBUG)
#define TARVO_ASSERT_OFF_IO_THREAD(what)                                                         \
  do {                                                                                           \
    if (::tarvo::async::on_io_thread_now()) ::tarvo::async::report_blocking_on_io_thread(what); \
  } while (0)
#else
#define TARVO_ASSERT_OFF_IO_THREAD(what) ((void)0)
#endif
