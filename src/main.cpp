#include <cstdio>

#include "app/assembly.h"

int main() {
    kelto::prepare_process();
    kelto::run();
    std::fflush(stdout);
    return 0;
}
