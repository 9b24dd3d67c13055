#pragma once

#include <cstddef>
#include <string>

namespace quorvelle::platform {

// Fills `out` from the operating system's random source.
void random_bytes(void* out, std::size_t size);

// A random version-4 UUID, lower-case hexadecimal with hyphens (36 characters).
std::string random_uuid_v4();

}  // namespace quorvelle::platform
