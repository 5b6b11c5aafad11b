// Alone in its program, so that its channel is the first of the process.
#include "channel_fixture.h"

#include "bridge/frame.h"

TEST_F(ChannelTest, FirstClientOfTheProcessGetsIdTwoAndTheNextThree) {
    start(std::make_shared<usbsim::FrameApp>());
    Client a, b;
    EXPECT_EQ(open_client(&a), 2u);
    EXPECT_EQ(open_client(&b), 3u);
    std::vector<usbsim::Frame> f = frames->frames();
    ASSERT_EQ(f.size(), 3u);
    // The probe of the channel's start comes first, on id 0.
    EXPECT_EQ(f[0].id, 0u);
    EXPECT_EQ(f[0].cmd, CMD_DATA);
    EXPECT_EQ(f[1].id, 2u);
    EXPECT_EQ(f[1].cmd, CMD_OPEN);
    EXPECT_TRUE(f[1].payload.empty());
    EXPECT_EQ(f[2].id, 3u);
}
