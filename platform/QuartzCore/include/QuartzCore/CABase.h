#pragma once
// The host media clock: monotonic seconds since an arbitrary start, unaffected by changes of the wall clock.

double CACurrentMediaTime();
