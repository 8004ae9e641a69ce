// The write benchmark's middle column: the body of fs_write_file
// (atomic_write_file) called in-process, N times; prints the median
// milliseconds of one replacement.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/fs/files.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s TARGET BYTES RUNS\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const std::string content(std::strtoul(argv[2], nullptr, 10), 'x');
    const int runs = std::atoi(argv[3]);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto status = kelto::fs::atomic_write_file(target, content);
        if (!status.ok()) {
            std::fprintf(stderr, "%s\n", status.error().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
}
