/* The baseline of the write benchmark: write a file beside the target,
 * fsync it and rename it over the target, N times; prints the median
 * milliseconds of one replacement. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s TARGET BYTES RUNS\n", argv[0]);
        return 2;
    }
    const char* target = argv[1];
    size_t size = strtoul(argv[2], NULL, 10);
    int runs = atoi(argv[3]);
    char* data = malloc(size);
    memset(data, 'x', size);
    /* The temporary file sits beside the target, so both are on one file system and the rename
       replaces the target in one step. */
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.plain.tmp", target);
    double* ms = calloc(runs, sizeof(double));
    for (int i = 0; i < runs; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return perror("open"), 1;
        /* write may take fewer bytes than asked, so the loop resumes at `done`; a return of 0 or
           less ends the run as an error. */
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) return perror("write"), 1;
            done += (size_t)n;
        }
        /* fsync before rename ensures the new contents are on disk before the target's name points
           at them. */
        if (fsync(fd) != 0) return perror("fsync"), 1;
        close(fd);
        if (rename(tmp, target) != 0) return perror("rename"), 1;
        clock_gettime(CLOCK_MONOTONIC, &b);
        /* Example: a = 1 s + 900000000 ns and b = 2 s + 100000000 ns give 1000 + (-800) = 200 ms;
           the seconds term makes up for a negative nanosecond difference. */
        ms[i] = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    }
    qsort(ms, runs, sizeof(double), cmp);
    /* Index runs / 2 is the median: index 2 of 5 runs, and the upper of the two middle values for
       an even count. */
    printf("%.3f\n", ms[runs / 2]);
    return 0;
}
