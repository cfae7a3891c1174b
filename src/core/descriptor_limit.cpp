/*
 * Checks whether the process's open-file limit leaves room for count more descriptors: counts what
 * is open now through /proc/self/fd, adds count and a spare margin, and raises the soft limit
 * towards the hard one when it falls short.
 */
#include "core/descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

int open_descriptors() {
    int count = 0;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        // Without /proc the count is 0, so only count plus the spare is asked for.
        return 0;
    }
    // The entries include "." and ".." and the listing's own descriptor, so the count runs a few
    // high, which only adds margin.
    while (readdir(listing) != nullptr) {
        ++count;
    }
    closedir(listing);
    return count;
}

}  // namespace

bool descriptors_available(int count) {
    // Room for the files, pipes and the other role's sockets besides the streams.
    constexpr int SPARE_DESCRIPTORS = 32;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // If the limit cannot be read, the run is let through.
        return true;
    }
    // For example 10 open descriptors and 100 streams want 142.
    const rlim_t wanted =
        static_cast<rlim_t>(open_descriptors()) + static_cast<rlim_t>(count) + SPARE_DESCRIPTORS;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted) {
            limit.rlim_cur = wanted;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Read again so the check below sees the limit actually in force, whether or not setrlimit
        // succeeded.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        fprintf(stderr,
                "%d streams need %llu open files, more than this process may have (%llu; "
                "ulimit -n).\n",
                count, static_cast<unsigned long long>(wanted),
                static_cast<unsigned long long>(limit.rlim_cur));
        return false;
    }
    return true;
}
