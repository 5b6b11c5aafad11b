// Alone in its program, so that its channel is the first of the process.
#include "channel_fixture.h"

#include "bridge/frame.h"

TEST_F(ChannelTest, FirstClientOfTheProcessGetsIdTwoAndTheNextThree) {
    start(std::make_shared<usbsim::FrameApp>());
    Client a, b;
    EXPECT_EQ(open_client(&a), 2u);
    EXPECT_EQ(open_client(&b), 3u);
    std::vector<usbsim::Frame> f = frames->frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].id, 2u);
    EXPECT_EQ(f[0].cmd, CMD_OPEN);
    EXPECT_TRUE(f[0].payload.empty());
    EXPECT_EQ(f[1].id, 3u);
}
