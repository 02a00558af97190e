/*
 * Carries one enum value as an error: its number serves as the code and as the index of the name
 * used in the description.
 */
#pragma once
// Why the MP4 form of recording could not open a segment.

#include <Foundation/Error.h>

#include <string>

class MediaEncoderError : public ns::ErrorCopyable<MediaEncoderError> {
public:
    // The order matters: couldNotInitAssetWriter is code 0 and names[0], inputWriterNotInitialized
    // code 4 and names[4]. A new case needs its name at the same position in description().
    enum class Case {
        couldNotInitAssetWriter,
        couldNotFindEncoderPreset,
        couldNotApplyAudioOutputSettings,
        couldNotApplyVideoOutputSettings,
        inputWriterNotInitialized,
    };
    explicit MediaEncoderError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    std::string description() const override;
    std::string domain() const override { return "ZovovereZuv.MediaEncoderError"; }
    long code() const override { return static_cast<long>(case_); }

private:
    Case case_;
};

inline std::string MediaEncoderError::description() const {
    static const char* const names[] = {"couldNotInitAssetWriter", "couldNotFindEncoderPreset",
                                        "couldNotApplyAudioOutputSettings", "couldNotApplyVideoOutputSettings",
                                        "inputWriterNotInitialized"};
    return ns::caseDescription(names[static_cast<int>(case_)]);
}
