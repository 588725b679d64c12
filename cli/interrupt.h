// Hang-up, Ctrl-C and termination: the handler removes the temporary files of unfinished
// outputs and ends the process with 128 + the signal number, as shells report a signal.
// It acts at once, so a process blocked on a pipe or a slow disk still cleans up.
#pragma once

#include <string>

namespace qarcli {

void InstallInterruptHandler();

// Temporary files the handler removes; unregister once the file is renamed into place or gone.
// Returns a slot for UnregisterTemporary, or -1 when every slot is taken (the file is then
// left to the normal unwinding only).
int RegisterTemporary(const std::string& path);
void UnregisterTemporary(int slot);

// Whether a progress line is on the terminal, so the handler can end it before exiting.
void SetProgressLineShown(bool shown);

}  // namespace qarcli
