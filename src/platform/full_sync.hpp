#pragma once
// Full synchronisation of a file or directory to stable storage. On this platform
// fsync is the strongest request a program can make; it is repeated when a signal
// interrupts it.
#include <filesystem>

#include "base/result.hpp"

namespace tessary::platform {

// fsync of an open descriptor; the error text carries the OS description.
Status full_sync_fd(int fd);
// fdatasync of an open descriptor: its data and what reading it back needs (its size),
// without its other metadata; repeated when a signal interrupts it.
Status data_sync_fd(int fd);
// Opens a directory read-only and synchronises it (after a rename inside it).
Status sync_directory(const std::filesystem::path &dir);
// Synchronises the whole file system that holds `dir` (syncfs): one call makes every
// file written there durable, new directory entries included, however many files a
// batch touched. The error text carries the OS description.
Status sync_file_system(const std::filesystem::path &dir);
// "<strerror> (os error N)" for an errno value, the I/O layer's error form.
std::string os_error_text(int err);
// The same as a failure.
Error os_error(int err);

}  // namespace tessary::platform
