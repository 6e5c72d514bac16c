#pragma once
// Writes every byte to a descriptor, through short writes and interrupted calls.

#include <string_view>

namespace depot {

// 0 when every byte went out, else the errno of the write that failed (EIO for a write that
// made no progress).
int WriteAll(int fd, std::string_view bytes);

}  // namespace depot
