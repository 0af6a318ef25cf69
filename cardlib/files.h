// The two things the card library asks of the file system beyond reading
// a file: whether a path exists, and a new file that only its owner may
// read (an image or a key file holds keys). One file per system.
#pragma once

#include <cstdio>
#include <string>

namespace velkar::cardlib::files {

bool exists(const std::string& path);

// What is at `path`: nothing, a regular file (with its size) or something
// else (a directory, a device).
enum class Kind { Missing, Regular, Other };
Kind kind_of(const std::string& path, long long* size);

// Opens `path` for writing, created with owner-only permissions; an
// existing file is truncated when `replace`, else the call fails with
// errno EEXIST. Returns nullptr with errno set on failure.
std::FILE* create_private(const std::string& path, bool replace);

}  // namespace velkar::cardlib::files
