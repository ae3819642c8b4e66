// slowfs: a read-only passthrough of a real folder tree that waits a set time
// before each directory read and each stat, standing for a network share.
//
//   slowfs SOURCE MOUNTPOINT [--dir-delay=MS] [--stat-delay=MS] [--cache=S] [--no-types]
//          [--hang=PATH] [--eio=PATH] [--gone-after=N] [FUSE options]
//
// --dir-delay: the wait before each directory read (one per listing: the whole
// listing is handed over at once). --stat-delay: the wait before each stat,
// including the lookups the kernel makes to resolve a path. --cache: how long
// the kernel may keep names and attributes (1 s, FUSE's default; 0 makes
// every lookup a round trip). --no-types: listings tell no entry's type, as
// on some shares, so that every entry costs a stat.
//
// Shares that fail: --hang=PATH (a folder below the source, "." for the top)
// never answers a read of that folder until the process gets SIGUSR1; --eio
// fails the reads of that folder with EIO; --gone-after=N answers every
// request after the N-th folder read with ENOTCONN, as a share whose server
// went away in the middle of a walk.
//
// Runs in the foreground; the mount goes when the process ends, however it
// ends.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

struct Options {
    double dir_delay_ms = 0;
    double stat_delay_ms = 0;
    double cache_s = 1;
    int no_types = 0;
    char* source = nullptr;
    char* hang = nullptr;
    char* eio = nullptr;
    long gone_after = -1;
};

Options opts;
int source_fd = -1;
volatile sig_atomic_t released = 0;
std::atomic<long> dir_reads{0};

void on_release(int) { released = 1; }

// FUSE's path of a folder named relative to the source ("." for the top).
bool names(const char* path, const char* rel_path) {
    if (rel_path == nullptr) return false;
    if (std::strcmp(rel_path, ".") == 0) return std::strcmp(path, "/") == 0;
    return std::strcmp(path + 1, rel_path) == 0;
}

bool gone() { return opts.gone_after >= 0 && dir_reads.load() >= opts.gone_after; }

void wait_ms(double ms) {
    if (ms <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms - static_cast<double>(ts.tv_sec) * 1000) * 1e6);
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// FUSE paths start with "/": relative to the source folder.
const char* rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

void* sfs_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;  // the source's inode numbers, so loops show as they are
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = opts.cache_s;
    return nullptr;
}

int sfs_getattr(const char* path, struct stat* st, fuse_file_info*) {
    wait_ms(opts.stat_delay_ms);
    if (gone()) return -ENOTCONN;
    return ::fstatat(source_fd, rel(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int sfs_readlink(const char* path, char* buf, size_t size) {
    if (size == 0) return -EINVAL;
    const ssize_t n = ::readlinkat(source_fd, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int sfs_opendir(const char* path, fuse_file_info* fi) {
    if (gone()) return -ENOTCONN;
    const int fd = ::openat(source_fd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int e = errno;
        ::close(fd);
        return -e;
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(d);
    return 0;
}

// Offsets of 0: the library takes the whole listing in this one call and
// serves the kernel's further reads of it from memory.
int sfs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
                fuse_readdir_flags) {
    wait_ms(opts.dir_delay_ms);
    if (gone()) return -ENOTCONN;
    ++dir_reads;
    if (names(path, opts.eio)) return -EIO;
    if (names(path, opts.hang))
        while (released == 0) wait_ms(5);
    DIR* d = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(d);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) return errno != 0 ? -errno : 0;
        struct stat st {};
        st.st_ino = e->d_ino;
        if (opts.no_types == 0) st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return 0;
    }
}

int sfs_releasedir(const char*, fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

int sfs_open(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const int fd = ::openat(source_fd, rel(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int sfs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

int sfs_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int sfs_statfs(const char*, struct statvfs* st) { return ::fstatvfs(source_fd, st) == 0 ? 0 : -errno; }

const fuse_opt option_spec[] = {
    {"--dir-delay=%lf", offsetof(Options, dir_delay_ms), 0},
    {"--stat-delay=%lf", offsetof(Options, stat_delay_ms), 0},
    {"--cache=%lf", offsetof(Options, cache_s), 0},
    {"--no-types", offsetof(Options, no_types), 1},
    {"--hang=%s", offsetof(Options, hang), 0},
    {"--eio=%s", offsetof(Options, eio), 0},
    {"--gone-after=%ld", offsetof(Options, gone_after), 0},
    FUSE_OPT_END,
};

// The first plain argument is the source; the mount point goes on to FUSE.
int take_source(void* data, const char* arg, int key, fuse_args*) {
    auto* o = static_cast<Options*>(data);
    if (key == FUSE_OPT_KEY_NONOPT && o->source == nullptr) {
        o->source = ::strdup(arg);
        return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &opts, option_spec, take_source) != 0 || opts.source == nullptr) {
        std::fprintf(
            stderr,
            "usage: slowfs SOURCE MOUNTPOINT [--dir-delay=MS] [--stat-delay=MS] [--cache=S] [--no-types]\n"
            "              [--hang=PATH] [--eio=PATH] [--gone-after=N]\n");
        return 2;
    }
    source_fd = ::open(opts.source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source_fd < 0) {
        std::perror(opts.source);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_release;
    ::sigaction(SIGUSR1, &sa, nullptr);
    // A benchmark or test that dies takes its share with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    fuse_operations ops{};
    ops.init = sfs_init;
    ops.getattr = sfs_getattr;
    ops.readlink = sfs_readlink;
    ops.opendir = sfs_opendir;
    ops.readdir = sfs_readdir;
    ops.releasedir = sfs_releasedir;
    ops.open = sfs_open;
    ops.read = sfs_read;
    ops.release = sfs_release;
    ops.statfs = sfs_statfs;
    // Foreground; enough threads that parallel readers wait in parallel;
    // the kernel checks permissions from the modes, as a share's server would.
    for (const char* a : {"-f", "-o", "ro,default_permissions,auto_unmount,fsname=slowfs,max_threads=64"})
        fuse_opt_add_arg(&args, a);
    const int rc = fuse_main(args.argc, args.argv, &ops, nullptr);
    fuse_opt_free_args(&args);
    return rc;
}
