/* A file system for tests only: one regular file, "installer", of the size
 * given on the command line, whose reads never return, as a descriptor on a
 * hung network share or a user's FUSE mount behaves. Kill it (SIGKILL) and
 * lazily unmount its mount point to end the reads that wait.
 *
 *   stalling-fuse SIZE MOUNTPOINT        (runs in the foreground)
 */
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static off_t sFileSize;

static int GetAttributes(const char* path, struct stat* status, struct fuse_file_info* file)
{
    (void)file;
    memset(status, 0, sizeof(*status));
    if (strcmp(path, "/") == 0)
    {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/installer") == 0)
    {
        status->st_mode = S_IFREG | 0644;
        status->st_nlink = 1;
        status->st_size = sFileSize;
        return 0;
    }
    return -ENOENT;
}

static int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                         struct fuse_file_info* file, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)file;
    (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    fill(buffer, "installer", NULL, 0, 0);
    return 0;
}

static int Open(const char* path, struct fuse_file_info* file)
{
    if (strcmp(path, "/installer") != 0)
        return -ENOENT;
    if ((file->flags & O_ACCMODE) != O_RDONLY)
        return -EACCES;
    /* Every read reaches this process: nothing is served from a cache. */
    file->direct_io = 1;
    return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset,
                struct fuse_file_info* file)
{
    (void)path;
    (void)buffer;
    (void)size;
    (void)offset;
    (void)file;
    for (;;)
        pause();
    return -EIO;
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    sFileSize = (off_t)strtoll(argv[1], NULL, 10);
    static const struct fuse_operations operations = {
        .getattr = GetAttributes,
        .readdir = ReadDirectory,
        .open = Open,
        .read = Read,
    };
    /* Every user may open the file (root mounts it for them). */
    char* fuseArguments[] = {argv[0], argv[2], "-f", "-o", "allow_other,ro", NULL};
    return fuse_main(5, fuseArguments, &operations, NULL);
}
