/* start_fault.cpp -- linked into a test build of the daemon (ruxod_start_fault): while the file
 * /etc/ruxod/fail-starts exists, every channel start runs out of memory half-way, between its
 * slot's claim and its child, as an allocation there would. The test makes and removes the file in
 * the daemon's sandbox. */
#include <unistd.h>

#include <new>

#include "ruxo_internal.h"

namespace {

void failWhileMarked(int iChannel)
{
    (void)iChannel;
    if (access("/etc/ruxod/fail-starts", F_OK) == 0)
        throw std::bad_alloc();
}

/* Set before main runs, so the start-up's own starts meet it too. */
const bool s_bSet = [] {
    _ruxoSetStartHook(failWhileMarked);
    return true;
}();

}  // namespace
