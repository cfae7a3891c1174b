// Times how late short sleeps end on this machine, as a paced sender's do: with the timer
// slack the sender sets (1 ns), each round sleeps SLEEP_US to an absolute time on the
// monotonic clock and records how long after it the thread ran again.
// Usage: sleep_lateness_probe SLEEP_US ROUNDS. Prints `key value` lines, microseconds.

#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

static long long now_nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int by_value(const void* a, const void* b) {
    const long long x = *(const long long*)a;
    const long long y = *(const long long*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SLEEP_US ROUNDS\n", argv[0]);
        return 2;
    }
    const long long sleep_ns = atoll(argv[1]) * 1000;
    const int rounds = atoi(argv[2]);
    if (sleep_ns <= 0 || rounds <= 0) {
        return 2;
    }
    long long* late = malloc(sizeof *late * (size_t)rounds);
    if (late == NULL) {
        return 1;
    }
    prctl(PR_SET_TIMERSLACK, 1UL);
    long long over_10ms = 0;
    long long total = 0;
    for (int i = 0; i < rounds; ++i) {
        const long long due = now_nanoseconds() + sleep_ns;
        const struct timespec at = {due / 1000000000LL, due % 1000000000LL};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
        }
        late[i] = now_nanoseconds() - due;
        total += late[i];
        over_10ms += late[i] > 10000000;
    }
    qsort(late, (size_t)rounds, sizeof *late, by_value);
    printf("median %.1f\n", late[rounds / 2] / 1e3);
    printf("p90 %.1f\n", late[rounds * 9 / 10] / 1e3);
    printf("p99 %.1f\n", late[rounds * 99 / 100] / 1e3);
    printf("max %.1f\n", late[rounds - 1] / 1e3);
    printf("mean %.1f\n", (double)total / rounds / 1e3);
    printf("over_10ms %lld\n", over_10ms);
    free(late);
    return 0;
}
