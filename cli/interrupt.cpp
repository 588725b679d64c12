/*
 * Turns SIGINT and SIGTERM into an exception raised where code polls: the handler only sets a
 * flag, since it must not throw itself.
 */
#include "interrupt.h"

#include <csignal>

#include "errors.h"

namespace qarcli {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) { gInterrupted = 1; }

}  // namespace

void InstallInterruptHandler()
{
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

void ThrowIfInterrupted()
{
    if (gInterrupted) throw CliError(kExitInterrupted, "interrupted");
}

}  // namespace qarcli
