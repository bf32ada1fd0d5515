#include "guest/process_setup.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace verdanook::guest {

void prepare_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // Our own descriptors are all opened close-on-exec; this covers inherited
  // ones. Kernels before 5.11 lack the flag: then those stay as they are.
  (void)::syscall(SYS_close_range, 3u, UINT_MAX, CLOSE_RANGE_CLOEXEC);
}

}  // namespace verdanook::guest
