/*
 * Turns an operating-system error code into the vzl layer's text-only error.
 */
#include "vm-host/vzl/error.h"

#include "common/os_error.h"

namespace verdanook::vzl {

Error Error::fromErrno(int code) { return Error(common::os_error_text(code)); }

}  // namespace verdanook::vzl
