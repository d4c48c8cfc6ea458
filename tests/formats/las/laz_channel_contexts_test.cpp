// Which models and which last values a layered item uses as the scanner channel switches.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "formats/las/laz_channel_contexts.h"

namespace {

using zublas::LazChannelContexts;
using zublas::LazChannelSwitching;

struct Step {
    uint32_t context;    // handed on by the point item
    uint8_t predicted;   // the value the record is predicted from
    int models;          // which context's models decode it (the order they were opened in)
};

struct Case {
    const char* name;
    LazChannelSwitching switching;
    std::vector<Step> steps;
};

// The chunk starts on channel 1 with value 10; every decoded record stores 20, 30, ... in order.
const Case kCases[] = {
    {"Version4FollowsTheChannel",
     LazChannelSwitching::Version4,
     {{1, 10, 0}, {0, 20, 1}, {0, 30, 1}, {1, 20, 0}, {0, 40, 1}, {2, 60, 2}, {1, 50, 0}}},
    // A return to a used context goes on from the values of the context it leaves.
    {"Version3KeepsThePreviousValuesOnReturn",
     LazChannelSwitching::Version3,
     {{1, 10, 0}, {0, 20, 1}, {0, 30, 1}, {1, 40, 0}, {0, 20, 1}, {2, 50, 2}, {1, 70, 0}}},
};

class LazChannelContextsTest : public ::testing::TestWithParam<Case> {};

TEST_P(LazChannelContextsTest, PredictsFromTheValuesTheWriterUsed) {
    const Case& c = GetParam();
    int opened = 0;
    LazChannelContexts<int> contexts(c.switching, 1, [&] { return std::make_unique<int>(opened++); });
    const uint8_t first = 10;
    contexts.start(1, &first);
    uint8_t next = 10;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        contexts.select(s.context);
        EXPECT_EQ(contexts.last()[0], s.predicted) << "step " << i;
        EXPECT_EQ(contexts.models(), s.models) << "step " << i;
        next = static_cast<uint8_t>(next + 10);
        contexts.last()[0] = next;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LazChannelContextsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
