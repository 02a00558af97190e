#pragma once
// The vector kernels the audio pipeline uses. Strides count elements and may be negative; in-place use
// (the result over an input) is allowed, as the audio code scales buffers where they lie.

using vDSP_Stride = long;
using vDSP_Length = unsigned long;

// C[n·IC] = A[n·IA] · *B
void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC, vDSP_Length N);
// C[n·IC] = A[n·IA] + B[n·IB]
void vDSP_vadd(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C, vDSP_Stride IC, vDSP_Length N);
