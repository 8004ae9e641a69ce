#include "app/assembly.h"
#include "app/desktop/desktop.h"

// Process preparation comes first, then run starts the application.
int main() {
    kelto::prepare_process();
    kelto::run();
}
