// Loaded with LD_PRELOAD into a test's program: renameat2 answers EINVAL for RENAME_EXCHANGE, as
// it does on file systems that cannot exchange two paths (NFS, CIFS, some FUSE mounts); every other
// rename goes to the kernel unchanged.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  return (int)syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags);
}
