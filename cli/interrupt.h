// Ctrl-C handling: long loops poll the flag so that unwinding removes partial outputs.
#pragma once

namespace qarcli {

void InstallInterruptHandler();
// Throws a CliError with kExitInterrupted once SIGINT or SIGTERM has arrived.
void ThrowIfInterrupted();

}  // namespace qarcli
