// The descriptors the process may open and has open.
#pragma once

namespace ostik::http_detail {

// Raises the soft open-file limit to the hard one, once per process: the
// server's descriptors then compete with nothing but their own cap and
// reserve. Returns the soft limit in effect.
long openFileLimit();

// The descriptors the process has open now, or -1 when they cannot be
// counted (listing them needs one more).
long openDescriptors();

}  // namespace ostik::http_detail
