// `run`: assembles the application and hands the main thread to the event
// loop for the rest of the process's life.
#pragma once

namespace kelto {

// Process entry steps before `run`: closed standard descriptors reopened on
// /dev/null, SIGPIPE ignored, the main thread named. Aborts or ends the
// process on failure.
void prepare_process();

void run();

}  // namespace kelto
