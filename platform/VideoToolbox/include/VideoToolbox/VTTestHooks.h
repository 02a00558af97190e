#pragma once
// Fault injection for tests: the next calls of one function return a chosen status (and, for EncodeFrame, info
// flags) without doing their work. noErr with kVTEncodeInfo_FrameDropped is a dropped frame. Off unless armed.

#include <VideoToolbox/VTCompressionSession.h>

enum class VTTestCall { CompressionSessionCreate, SessionSetProperties, PrepareToEncodeFrames, EncodeFrame };

void VTTestFailNextCalls(VTTestCall call, OSStatus status, int count = 1, VTEncodeInfoFlags infoFlags = 0);
void VTTestResetFailures();
