#pragma once
// Standard input, output and error as the process was given them.

namespace zelko::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (a script's `>&- 2>&-`), so
// that no descriptor the program opens later takes their place: a pipe or socket there would
// receive the log, or be read as input. Call first thing in main, before anything opens a file.
void open_missing_standard_streams();

}  // namespace zelko::platform
