#!/usr/bin/env python3
"""A file system of one file, "lost", for the test of a failed close.

It keeps what is written to the file in memory and fails each close
(FUSE's flush) of an open file that was written through with EIO, as a
network file system does when it finds at close that its write-back
failed.  A close of one that only read succeeds.  It runs in the
foreground until it is unmounted.

    failing_close_fs.py MOUNTPOINT
"""
import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class FailingClose(Operations):
    def __init__(self):
        self.data = b""
        self.opened = 0
        self.writers = set()

    def getattr(self, path, fh=None):
        now = time.time()
        times = {"st_atime": now, "st_mtime": now, "st_ctime": now}
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, **times}
        if path == "/lost":
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1,
                    "st_size": len(self.data), **times}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "lost"]

    def open(self, path, flags):
        self.opened += 1
        return self.opened

    def truncate(self, path, length, fh=None):
        self.data = self.data[:length]

    def read(self, path, size, offset, fh):
        return self.data[offset:offset + size]

    def write(self, path, data, offset, fh):
        self.data = self.data[:offset] + data
        self.writers.add(fh)
        return len(data)

    # Every close of a descriptor calls it, and the shell's own close of
    # its copy, before vorn runs, has written nothing: that succeeds.
    def flush(self, path, fh):
        if fh in self.writers:
            raise FuseOSError(errno.EIO)
        return 0


if __name__ == "__main__":
    FUSE(FailingClose(), sys.argv[1], foreground=True, nothreads=True)
