// A program's last line of defence against exceptions.
//
// Errors are values up to each program's edge, but the standard library and
// nlohmann-json may still throw (std::bad_alloc above all). An exception
// that escapes main would end the program with SIGABRT; run_guarded turns it
// into the program's one diagnostic line, "<prefix><text>\n" on `err_fd`,
// and its failure status. Only the calling thread is guarded.
#pragma once

#include <unistd.h>

#include <exception>
#include <new>
#include <string_view>

namespace verdanook::common {

// Writes prefix, text and a newline in one writev, allocating nothing (it
// may run when memory is exhausted). Errors are ignored.
void write_escaped_failure(int err_fd, std::string_view prefix, std::string_view text) noexcept;
// write_escaped_failure with the system's text for ENOMEM.
void write_out_of_memory(int err_fd, std::string_view prefix) noexcept;

// Returns body()'s status, or `failure_status` after the line above when it
// throws: the system's ENOMEM text for std::bad_alloc, what() for another
// std::exception, "unexpected exception" for anything else.
template <class Body>
int run_guarded(std::string_view prefix, int failure_status, Body&& body, int err_fd = STDERR_FILENO) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    write_out_of_memory(err_fd, prefix);
  } catch (const std::exception& e) {
    write_escaped_failure(err_fd, prefix, e.what());
  } catch (...) {
    write_escaped_failure(err_fd, prefix, "unexpected exception");
  }
  return failure_status;
}

}  // namespace verdanook::common
