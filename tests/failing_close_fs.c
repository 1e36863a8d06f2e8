/* A file system of one file, "lost", for the test of a failed close.
 *
 * It keeps what is written to the file in memory and fails each close
 * (FUSE's flush) of an open file that was written through with EIO, as a
 * network file system does when it finds at close that its write-back
 * failed.  A close of one that only read succeeds.  It runs in the
 * foreground, single-threaded, until it is unmounted.
 *
 *     failing_close_fs MOUNTPOINT
 */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <stdbool.h>
#include <string.h>
#include <sys/stat.h>

static char data[1 << 20];
static size_t size;
/* Whether the open file of each handle was written through. */
static bool written[4096];
static unsigned opened;

static int fs_getattr(const char *path, struct stat *st,
                      struct fuse_file_info *fi)
{
	(void)fi;
	memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (strcmp(path, "/lost") != 0)
		return -ENOENT;
	st->st_mode = S_IFREG | 0644;
	st->st_nlink = 1;
	st->st_size = (off_t)size;
	return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill,
                      off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags)
{
	(void)path, (void)offset, (void)fi, (void)flags;
	fill(buf, ".", NULL, 0, 0);
	fill(buf, "..", NULL, 0, 0);
	fill(buf, "lost", NULL, 0, 0);
	return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi)
{
	if (strcmp(path, "/lost") != 0)
		return -ENOENT;
	fi->fh = ++opened % (sizeof written / sizeof *written);
	written[fi->fh] = false;
	return 0;
}

static int fs_truncate(const char *path, off_t length,
                       struct fuse_file_info *fi)
{
	(void)path, (void)fi;
	if (length < 0 || (size_t)length > sizeof data)
		return -EFBIG;
	if ((size_t)length > size)
		memset(data + size, 0, (size_t)length - size);
	size = (size_t)length;
	return 0;
}

static int fs_read(const char *path, char *buf, size_t n, off_t offset,
                   struct fuse_file_info *fi)
{
	(void)path, (void)fi;
	if ((size_t)offset >= size)
		return 0;
	if (n > size - (size_t)offset)
		n = size - (size_t)offset;
	memcpy(buf, data + offset, n);
	return (int)n;
}

static int fs_write(const char *path, const char *buf, size_t n, off_t offset,
                    struct fuse_file_info *fi)
{
	(void)path;
	if ((size_t)offset > sizeof data || n > sizeof data - (size_t)offset)
		return -EFBIG;
	memcpy(data + offset, buf, n);
	size = (size_t)offset + n;
	written[fi->fh] = true;
	return (int)n;
}

/* Every close of a descriptor calls it, and the shell's own close of its
 * copy, before vorn runs, has written nothing: that succeeds. */
static int fs_flush(const char *path, struct fuse_file_info *fi)
{
	(void)path;
	return written[fi->fh] ? -EIO : 0;
}

static const struct fuse_operations operations = {
        .getattr = fs_getattr,
        .readdir = fs_readdir,
        .open = fs_open,
        .truncate = fs_truncate,
        .read = fs_read,
        .write = fs_write,
        .flush = fs_flush,
};

int main(int argc, char *argv[])
{
	if (argc != 2)
		return 2;
	char *args[] = {argv[0], "-f", "-s", argv[1], NULL};
	return fuse_main(4, args, &operations, NULL);
}
