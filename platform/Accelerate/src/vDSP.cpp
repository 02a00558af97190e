/*
 * Scales a buffer by one number or adds two buffers, element by element in ascending order, with a
 * plain loop for unit strides and an indexed loop for the others.
 */
#include <Accelerate/vDSP.h>

void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC, vDSP_Length N) {
    const float scalar = *B; // read once: B may point into C
    if (IA == 1 && IC == 1) {
        for (vDSP_Length n = 0; n < N; ++n) {
            C[n] = A[n] * scalar;
        }
        return;
    }
    for (vDSP_Length n = 0; n < N; ++n) {
        // The index is signed so that negative strides work: n 2 with stride -1 is element -2,
        // counted from the pointer passed in.
        C[static_cast<long>(n) * IC] = A[static_cast<long>(n) * IA] * scalar;
    }
}

void vDSP_vadd(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C, vDSP_Stride IC,
               vDSP_Length N) {
    if (IA == 1 && IB == 1 && IC == 1) {
        for (vDSP_Length n = 0; n < N; ++n) {
            C[n] = A[n] + B[n];
        }
        return;
    }
    for (vDSP_Length n = 0; n < N; ++n) {
        const long i = static_cast<long>(n);
        C[i * IC] = A[i * IA] + B[i * IB];
    }
}
