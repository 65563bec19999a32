#include "core/http/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

namespace ostik::http_detail {

// Raises the soft open-file limit to the hard one, once per process: the
// server's descriptors then compete with nothing but their own cap and
// reserve. Returns the soft limit in effect.
long openFileLimit() {
  static const long limit = [] {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return 1024L;
    if (limits.rlim_cur < limits.rlim_max) {
      rlimit raised = limits;
      raised.rlim_cur = limits.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limits = raised;
    }
    if (limits.rlim_cur == RLIM_INFINITY) return 1L << 20;
    return static_cast<long>(limits.rlim_cur);
  }();
  return limit;
}

// The descriptors the process has open now, or -1 when they cannot be
// counted (listing them needs one more).
long openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own
}

}  // namespace ostik::http_detail
