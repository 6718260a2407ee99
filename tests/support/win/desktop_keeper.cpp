// Holds wine's desktop for the whole Windows leg of the test command (scripts/test starts it
// before the tests with its output on /dev/null, and ends it after them).
//
// Under wine the first program that needs the desktop's window starts the desktop's process
// (explorer.exe /desktop), which inherits that program's error output; the desktop's process
// ends about a second after its last other user. Started by a test, it holds the test's output
// pipe open until every other program on the desktop has ended, and ctest waits for the test
// until its time-out, however early the test passed. This program is the desktop's first
// user, so the desktop's process never writes to a test's pipe, and its last, so it is never
// started again after a lull between tests.
#include <windows.h>

int main() {
    if (!::GetDesktopWindow()) return 1;
    ::Sleep(INFINITE);
    return 0;
}
