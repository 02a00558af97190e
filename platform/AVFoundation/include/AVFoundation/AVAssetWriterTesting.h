#pragma once
// Fault injection for tests of asset-writer users: failures that real input cannot produce on demand. Off
// unless a test arms it; the hooks apply to every writer of the process.

namespace avf {

enum class AVAssetWriterTestCall {
    startWriting,  // the writer fails to start
    append,        // the encoder fails on the appended frame; the writer fails
    finishWriting, // the file cannot be completed; the writer fails
};

// The next `count` calls of `call`, on any writer, fail.
void AVAssetWriterTestFailNextCalls(AVAssetWriterTestCall call, int count = 1);
// While set, every input reports that it is not ready for more media data.
void AVAssetWriterTestSetInputsNotReady(bool notReady);
void AVAssetWriterTestReset();

} // namespace avf
