// Randomness from the operating system's source (getentropy).
#pragma once

#include <cstddef>
#include <string>

namespace verdanook::common {

// Fills `size` bytes; aborts the process if the system source fails, which
// only happens on a broken system (nothing can be named safely without it).
void fill_random(void* data, size_t size);

// `n` characters drawn from letters and digits, for temporary names.
std::string random_alnum(size_t n);

}  // namespace verdanook::common
