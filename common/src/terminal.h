// The log's terminal on each system.
#pragma once

namespace common::terminal {

// Makes the console behind standard output or error show the log's ANSI colour escapes;
// false when it cannot (the log then goes without colours). Where terminals take the
// escapes as they are (Linux), or the stream is no console, there is nothing to do.
bool prepare_colours(bool standard_output);

}  // namespace common::terminal
