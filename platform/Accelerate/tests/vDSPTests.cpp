#include <Accelerate/vDSP.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(VDSP, ScaleInPlaceAndStrided) {
    std::vector<float> planes = {1, -2, 3, 4, 0.5f, -0.25f};
    const float gain = 2.0f;
    vDSP_vsmul(planes.data(), 1, &gain, planes.data(), 1, planes.size()); // in place, as the pipeline does
    EXPECT_EQ(planes, (std::vector<float>{2, -4, 6, 8, 1, -0.5f}));

    // Every second sample of an interleaved stereo buffer: the right channel stays as it was.
    std::vector<float> interleaved = {1, 10, 2, 20, 3, 30};
    const float half = 0.5f;
    vDSP_vsmul(interleaved.data(), 2, &half, interleaved.data(), 2, 3);
    EXPECT_EQ(interleaved, (std::vector<float>{0.5f, 10, 1, 20, 1.5f, 30}));

    // The scalar may live in the buffer being overwritten; it is the value before the call that counts.
    std::vector<float> self = {3, 1, 2};
    vDSP_vsmul(self.data(), 1, &self[0], self.data(), 1, 3);
    EXPECT_EQ(self, (std::vector<float>{9, 3, 6}));

    vDSP_vsmul(nullptr, 1, &gain, nullptr, 1, 0); // nothing to do, nothing touched
}

TEST(VDSP, AddIntoEitherInputAndStrided) {
    std::vector<float> a = {1, 2, 3};
    const std::vector<float> b = {10, 20, 30};
    vDSP_vadd(a.data(), 1, b.data(), 1, a.data(), 1, 3);
    EXPECT_EQ(a, (std::vector<float>{11, 22, 33}));

    std::vector<float> mix(2, 0.0f);
    const std::vector<float> stereo = {1, 100, 2, 200};
    vDSP_vadd(stereo.data(), 2, stereo.data() + 1, 2, mix.data(), 1, 2); // left + right
    EXPECT_EQ(mix, (std::vector<float>{101, 202}));

    std::vector<float> reversed = {1, 2, 3};
    std::vector<float> out(3);
    vDSP_vadd(reversed.data() + 2, -1, b.data(), 1, out.data(), 1, 3);
    EXPECT_EQ(out, (std::vector<float>{13, 22, 31}));
}

} // namespace
