/*
 * Checks how a record is created and how a model's period is looked up. Two zero ids leave the
 * identity open and log nothing, two nonzero ids fix it and log one line, and a single zero ends
 * the process. The crash cases expect exit code 101 together with the message.
 */
#include "imu/imu.h"

#include <gtest/gtest.h>

#include "console/messages.h"
#include "test_support/captured_log.h"

using namespace tavix;

TEST(NewImuDevice, FreshRecordDefaults) {
    const ImuDevice d = new_imu_device(0, 0, "imu_frame");
    EXPECT_FALSE(d.id);
    EXPECT_EQ(d.frame_name, "imu_frame");
    // The identity rotation, not four zeros, so the record holds a valid orientation before any
    // frame arrives.
    EXPECT_EQ(d.orientation, (Quat{0, 0, 0, 1}));
    EXPECT_EQ(d.angular_velocity, Vec3{});
    EXPECT_EQ(d.linear_acceleration, Vec3{});
    EXPECT_FALSE(d.new_data);
    EXPECT_FALSE(d.last_rx);
    EXPECT_FALSE(d.mag_raw);
    EXPECT_FALSE(d.mag_scale);
    EXPECT_EQ(d.mag_error, 0);
    EXPECT_EQ(d.heartbeat_status, 0);
    EXPECT_EQ(d.models.size(), 2u);
    EXPECT_EQ(d.models.at(1), (ImuConfig{"W470", 10}));
    EXPECT_EQ(d.models.at(2), (ImuConfig{"W385", 10}));
}

TEST(NewImuDevice, IdentityFromLow8BitsAndAnnouncedAtInfo) {
    set_locale("en-US");
    struct Case {
        std::int64_t type, number;
        const char* line_end;
        ImuId id;
    };
    // The identity keeps the low 8 bits (257 becomes 1, -1 becomes 255, 256 becomes 0), while the
    // logged line shows the numbers as given.
    const Case cases[] = {
        {2, 7, ":2-7", {0x0B, 2, 7}},
        {257, 1, ":257-1", {0x0B, 1, 1}},
        {-1, 1, ":-1-1", {0x0B, 255, 1}},
        {1, 256, ":1-256", {0x0B, 1, 0}},
    };
    for (const auto& c : cases) {
        // Must exist before the record is created, since the line is logged during creation; a new
        // one per case keeps the count at one.
        test::CapturedLog captured;
        const ImuDevice d = new_imu_device(c.type, c.number, "");
        ASSERT_TRUE(d.id);
        EXPECT_EQ(*d.id, c.id);
        const auto records = captured.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Info);
        EXPECT_EQ(records[0].text, identity_line("set-imu-device", c.type, c.number));
        EXPECT_TRUE(records[0].text.ends_with(c.line_end)) << records[0].text;
    }
}

TEST(NewImuDevice, NoLineForAutomaticRecognition) {
    test::CapturedLog captured;
    new_imu_device(0, 0, "f");
    EXPECT_TRUE(captured.records().empty());
}

TEST(NewImuDevice, ExactlyOneZeroIdCrashes) {
    const char* message =
        "Incorrect ID specification. You cannot set the Type ID or Number to zero individually; "
        "however, you can set both to zero to enable automatic ID recognition.";
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and
    // matches the message as a pattern against its stderr.
    EXPECT_EXIT(new_imu_device(0, 3, "f"), testing::ExitedWithCode(101), message);
    EXPECT_EXIT(new_imu_device(3, 0, "f"), testing::ExitedWithCode(101), message);
}

TEST(ModelPeriod, KnownModelsAndTheLookupCrash) {
    const ImuDevice d = new_imu_device(0, 0, "f");
    EXPECT_EQ(model_period(d, 1), 10);
    EXPECT_EQ(model_period(d, 2), 10);
    // The table holds models 1 and 2 only; any other id ends the process instead of giving a
    // default period.
    EXPECT_EXIT(model_period(d, 0), testing::ExitedWithCode(101),
                "No imu config found for model id: 0\n");
    EXPECT_EXIT(model_period(d, 255), testing::ExitedWithCode(101),
                "No imu config found for model id: 255\n");
}
