/*
 * Holds the shared fault table that tests fill and clear through two calls.
 */
#include "CMInternal.h"

constinit ns::FaultInjection<CMTestCall, OSStatus> cmTestFaults;

void CMTestFailNextCalls(CMTestCall call, OSStatus status, int count) {
    cmTestFaults.failNextCalls(call, status, count);
}

void CMTestResetFailures() {
    cmTestFaults.reset();
}
