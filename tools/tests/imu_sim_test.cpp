/*
 * Runs the imu_sim program as a child process and pins its command line from outside: the exit
 * code and what it prints. Code 2 stands for a refusal, be it of the link or of an option, and
 * code 1 for an interface that could not be opened. The runs name either loopback or an absent
 * interface, so none needs a working CAN bus. Because options are read before the interface is
 * looked at, the "cannot open" error for the absent one doubles as proof that the options before
 * it were accepted. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "test_support/process.h"

using namespace tavix::test;

TEST(ImuSim, RefusesAnythingButAVirtualBus) {
    // Loopback is no CAN bus at all; the refusal comes before any CAN socket is opened, so it
    // holds on a machine without SocketCAN too.
    const ProcessResult r = run_process({IMU_SIM, "--interface", "lo", "--duration", "1"});
    // 2 means refused by the link check; getting past that check and failing to open gives 1, as
    // in the forced run below.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    // The whole text is compared, so a change of wording in the program must be made here too.
    // Loopback has no kind name in the kernel, and the message shows that as "none".
    EXPECT_EQ(r.err,
              "imu_sim: lo is a link of kind \"none\", not a virtual CAN bus (vcan, vxcan); pass "
              "--force to send simulated IMU frames onto it\n");
    EXPECT_EQ(r.out, "");
    // With --force it goes on to open the interface (which then fails for want of CAN here, or
    // because loopback takes no CAN socket): never the refusal.
    const ProcessResult forced =
        run_process({IMU_SIM, "--interface", "lo", "--duration", "1", "--force"});
    EXPECT_EQ(forced.exit_code, 1) << forced.err;
    // Only the start is matched, since the reason after the colon depends on what the machine
    // supports.
    EXPECT_NE(forced.err.find("imu_sim: cannot open lo: "), std::string::npos) << forced.err;
}

TEST(ImuSim, NoSuchInterfaceAndBadOptions) {
    const ProcessResult absent = run_process({IMU_SIM, "--interface", "nosuchcan7"});
    EXPECT_EQ(absent.exit_code, 1) << absent.err;
    // An absent interface is reported as a failure to open, with the system's text for ENODEV, and
    // not as a link of the wrong kind.
    EXPECT_EQ(absent.err, "imu_sim: cannot open nosuchcan7: No such device\n");
    // Every option is read: a bad one ends with the usage before the interface is looked at.
    const ProcessResult all = run_process({IMU_SIM,
                                           "--interface",
                                           "nosuchcan7",
                                           "--type",
                                           "1",
                                           "--number",
                                           "1",
                                           "--rate",
                                           "100",
                                           "--duration",
                                           "1",
                                           "--silence",
                                           "1:1",
                                           "--silence-every",
                                           "2:1",
                                           "--mag-error",
                                           "0",
                                           "--junk",
                                           "--short-payloads",
                                           "--saturate",
                                           "--bitrate",
                                           "0",
                                           "--stay-in-status-0",
                                           "--motion",
                                           "--spread",
                                           "1",
                                           "--numbered",
                                           "--hold",
                                           "--gaps-over",
                                           "10",
                                           "--drop",
                                           "211:B1,7:b3+B4+B5,1:B1+B2",
                                           "--stop-mid-set",
                                           "0:0.5",
                                           "--delay",
                                           "2.5",
                                           "--codes",
                                           "B2+b3+B4",
                                           "--reboot",
                                           "5:2:B3+B4+B5+B1+B2",
                                           "--omit",
                                           "70:B1"});
    // The same error as in the run without options, so no option or value above was rejected.
    EXPECT_EQ(all.err, "imu_sim: cannot open nosuchcan7: No such device\n");
    // An unknown option, an option without its value and a stray argument. The first element
    // spells out its type because the list's element type cannot be deduced from bare braces.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{IMU_SIM, "--bogus"}, {IMU_SIM, "--rate"}, {IMU_SIM, "stray"}}) {
        const ProcessResult r = run_process(args);
        EXPECT_EQ(r.exit_code, 2) << args.back();
        EXPECT_NE(r.err.find("usage: imu_sim --interface"), std::string::npos) << r.err;
    }
}

TEST(ImuSim, BadLossPatternsAreRefused) {
    // A pattern that cannot be read whole would lose other frames than the caller counts on.
    const struct {
        // A std::string, so that the expected message below can be built with +; two character
        // pointers would not add.
        std::string option;
        std::string value;
    } cases[] = {
        {"--drop", ""},
        {"--drop", "5"},
        {"--drop", ":B1"},
        {"--drop", "0:B1"},
        {"--drop", "-5:B1"},
        {"--drop", "5x:B1"},
        {"--drop", "5:"},
        {"--drop", "5:B0"},
        {"--drop", "5:B6"},
        {"--drop", "5:B1+"},
        {"--drop", "5:B1B2"},
        {"--drop", "5:B1,"},
        {"--drop", "5:B1,,7:B2"},
        {"--stop-mid-set", "5"},
        {"--stop-mid-set", "5:0"},
        {"--stop-mid-set", "-1:3"},
        {"--stop-mid-set", "5:3s"},
        {"--delay", "-1"},
        {"--delay", "2ms"},
        {"--delay", "nan"},
        {"--delay", "inf"},
        {"--codes", ""},
        {"--codes", "B2+B2"},
        {"--codes", "B6"},
        {"--codes", "B1+"},
        {"--reboot", "5:2"},
        {"--reboot", "5:0:B1"},
        {"--reboot", "-1:2:B1"},
        {"--reboot", "5:2:B1+B1"},
        {"--omit", "5"},
        {"--omit", "-1:B1"},
        {"--omit", "5:B7"},
    };
    for (const auto& c : cases) {
        // The interface is absent: only a refused value ends before it is looked at.
        const ProcessResult r =
            run_process({IMU_SIM, "--interface", "nosuchcan7", c.option, c.value});
        // Had the value been accepted, the absent interface would have given 1 instead.
        EXPECT_EQ(r.exit_code, 2) << c.option << " " << c.value << ": " << r.err;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: for "--delay" with "-1" the error must begin "imu_sim: --delay wants", which also
        // shows that "-1" was taken as the value and not as another option.
        EXPECT_EQ(r.err.rfind("imu_sim: " + c.option + " wants", 0), 0u)
            << c.value << ": " << r.err;
        EXPECT_NE(r.err.find("usage: imu_sim --interface"), std::string::npos) << r.err;
    }
}
