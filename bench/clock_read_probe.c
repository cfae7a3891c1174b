// Times one read of the monotonic clock, the read a sending phase makes after every block to
// see whether its deadline has passed. Prints the nanoseconds per read, the median of
// ROUNDS rounds, for bench/phase_deadline_cost.py.

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { ROUNDS = 7, READS = 2000000 };

static long long now_nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(void) {
    double per_read[ROUNDS];
    // Kept, so that the compiler cannot drop the reads.
    volatile long long sink = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const long long start = now_nanoseconds();
        for (int i = 0; i < READS; ++i) {
            sink += now_nanoseconds();
        }
        per_read[round] = (double)(now_nanoseconds() - start) / READS;
    }
    qsort(per_read, ROUNDS, sizeof per_read[0], by_value);
    printf("%.1f\n", per_read[ROUNDS / 2]);
    return 0;
}
