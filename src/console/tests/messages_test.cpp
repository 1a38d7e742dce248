/*
 * Checks the catalogue texts, the locale fallback, placeholder replacement and the choice of
 * language from LANG. The locale is shared by the whole process, so tests that change it hold a
 * LocaleGuard that puts "en" back. The expected strings with escape codes rely on colour being on
 * before the first coloured output, because that decision is made only once.
 */
#include "console/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tavix;

namespace {
// The destructor also runs when a failed assertion leaves the test early, so a changed locale does
// not leak into the next test. "en" is the value the locale has before anyone sets it.
struct LocaleGuard {
    ~LocaleGuard() { set_locale("en"); }
};
}  // namespace

TEST(Catalogue, EveryKeyInBothLocalesByteExact) {
    LocaleGuard guard;
    struct Case {
        const char* key;
        const char* en;
        const char* zh;
    };
    // The Chinese texts are spelled as UTF-8 bytes: punctuation differs between keys.
    const Case cases[] = {
        {"ros-init-start", "ROS initialization started.",
         "ROS\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96\xE5\xBC\x80\xE5\xA7\x8B\xE3\x80\x82"},
        {"ros-init-finish", "ROS initialization finished.",
         "ROS\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96\xE5\xAE\x8C\xE6\x88\x90\xE3\x80\x82"},
        {"set-imu-device", "Set IMU device,",
         "\xE8\xAE\xBE\xE7\xBD\xAEIMU\xE8\xAE\xBE\xE5\xA4\x87\xEF\xBC\x8C"},  // full-width comma
        {"model-number", "Model-number", "model-number"},
        {"wait-for-heartbeat", "Waiting for heartbeat from any imu...",
         "\xE7\xAD\x89\xE5\xBE\x85IMU\xE7\x9A\x84\xE5\xBF\x83\xE8\xB7\xB3\xE5\x8C\x85..."},
        {"found-imu-device", "Found IMU device,",
         "\xE5\x8F\x91\xE7\x8E\xB0IMU\xE8\xAE\xBE\xE5\xA4\x87,"},  // ASCII comma
        {"Currently-only-receiving-messages-from-IMU-devices",
         "Currently only receiving can messages from IMU devices",
         "\xE7\x9B\xAE\xE5\x89\x8D\xE7\x9A\x84"
         "CAN\xE6\xB6\x88\xE6\x81\xAF\xE4\xBB\x85"
         "\xE6\x8E\xA5\xE6\x94\xB6IMU"},
        {"no-can-message-for-too-long",
         "No CAN message for too long, please check the CAN device or network.",
         "CAN\xE6\xB6\x88\xE6\x81\xAF\xE6\x8E\xA5\xE6\x94\xB6\xE8\xB6\x85\xE6\x97\xB6\xEF\xBC\x8C"
         "\xE8\xAF\xB7\xE6\xA3\x80\xE6\x9F\xA5\xE8\xAE\xBE\xE5\xA4\x87\xE6\x88\x96\xE7\xBD\x91"
         "\xE7\xBB\x9C\xE8\xBF\x9E\xE6\x8E\xA5\xE3\x80\x82"},
        {"failed-to-open-can-device", "Failed to open CAN device",
         "\xE6\x97\xA0\xE6\xB3\x95\xE6\x89\x93\xE5\xBC\x80"
         "CAN\xE8\xAE\xBE\xE5\xA4\x87"},
        {"device-online", "Device online",
         "\xE8\xAE\xBE\xE5\xA4\x87\xE5\xB7\xB2\xE4\xB8\x8A\xE7\xBA\xBF"},
        {"device-offline", "Device offline",
         "\xE8\xAE\xBE\xE5\xA4\x87\xE5\xB7\xB2\xE7\xA6\xBB\xE7\xBA\xBF"},
    };
    // "en-US" has no texts of its own, so the English half also goes through the step to the
    // parent "en", while "zh-CN" is found directly.
    for (const auto& c : cases) {
        set_locale("en-US");
        EXPECT_EQ(translate(c.key), c.en) << c.key;
        set_locale("zh-CN");
        EXPECT_EQ(translate(c.key), c.zh) << c.key;
    }
}

TEST(Translate, FallsBackThroughParentsThenEnglishThenTheKey) {
    LocaleGuard guard;
    set_locale("zh-CN-x");  // parent zh-CN
    EXPECT_EQ(translate("device-online"),
              "\xE8\xAE\xBE\xE5\xA4\x87\xE5\xB7\xB2\xE4\xB8\x8A\xE7\xBA\xBF");
    // Neither "fr-FR" nor its parent "fr" is in the catalogue, so the final English lookup
    // answers.
    set_locale("fr-FR");  // no such locale: English
    EXPECT_EQ(translate("device-online"), "Device online");
    // No locale holds this key, so the key itself comes back.
    EXPECT_EQ(translate("no-such-key"), "no-such-key");
    set_locale("en-US");
    // The text has no placeholders, so the arguments are accepted and leave no trace in the
    // result.
    EXPECT_EQ(
        translate("failed-to-open-can-device", {{"device", "can9"}, {"reason", "No such device"}}),
        "Failed to open CAN device");
}

TEST(Translate, MissingKeyOutlivesATemporaryKey) {
    LocaleGuard guard;
    set_locale("en-US");
    // Longer than any small-string buffer, so the temporary lives on the heap and its block is
    // handed to the next string of the same size.
    const std::string missing(64, 'k');
    // The temporary key is gone at the end of this statement, so the result must own its
    // characters to survive the next allocation.
    const auto text = translate(std::string(missing));
    const std::string reuse(64, 'x');
    EXPECT_EQ(text, missing);
}

TEST(IdentityLine, GreenLeadAndModelNumberThenTheIds) {
    LocaleGuard guard;
    // Colour is forced on in this binary.
    set_locale("en-US");
    // The reset between the two pieces shows that each is coloured on its own, and the ids after
    // the last reset are plain.
    EXPECT_EQ(identity_line("found-imu-device", 1, 1),
              "\x1b[32mFound IMU device,\x1b[0m\x1b[32mModel-number\x1b[0m:1-1");
    // A negative type keeps its sign: ":" + "-1" + "-" + "256" gives ":-1-256".
    EXPECT_EQ(identity_line("set-imu-device", -1, 256),
              "\x1b[32mSet IMU device,\x1b[0m\x1b[32mModel-number\x1b[0m:-1-256");
    // The Chinese entry for the model number is the lower-case "model-number", unlike the English
    // "Model-number".
    set_locale("zh-CN");
    EXPECT_EQ(identity_line("set-imu-device", 2, 7),
              "\x1b[32m\xE8\xAE\xBE\xE7\xBD\xAEIMU\xE8\xAE\xBE\xE5\xA4\x87\xEF\xBC\x8C\x1b[0m"
              "\x1b[32mmodel-number\x1b[0m:2-7");
}

TEST(FallbackLocale, PartBeforeTheLastDash) {
    EXPECT_EQ(fallback_locale("en-US"), "en");
    EXPECT_EQ(fallback_locale("zh-CN"), "zh");
    // One call takes off one part only, and translate repeats the call to climb further.
    EXPECT_EQ(fallback_locale("a-b-c"), "a-b");
    // Having no parent is what ends translate's climb. An empty locale has no dash either and
    // gives the same answer.
    EXPECT_EQ(fallback_locale("zh"), std::nullopt);
    EXPECT_EQ(fallback_locale(""), std::nullopt);
}

TEST(Substitute, ReplacesKnownPlaceholdersOnly) {
    EXPECT_EQ(substitute("open %{device}: %{reason}", {{"device", "can0"}, {"reason", "down"}}),
              "open can0: down");
    EXPECT_EQ(substitute("%{missing} stays", {{"device", "can0"}}), "%{missing} stays");
    EXPECT_EQ(substitute("no placeholder", {{"device", "can0"}}), "no placeholder");
    // The placeholder is never closed, so the text stays whole although an argument named "device"
    // is given.
    EXPECT_EQ(substitute("broken %{device", {{"device", "can0"}}), "broken %{device");
    // Covers two rules at once: a repeated placeholder is replaced each time, and the first of two
    // arguments with the same name supplies the value, so "2" does not appear.
    EXPECT_EQ(substitute("%{a}%{a}", {{"a", "1"}, {"a", "2"}}), "11");
}

TEST(SelectLanguage, ChoosesLocaleFromLangAndAnnouncesIt) {
    LocaleGuard guard;
    struct Case {
        const char* lang;  // nullptr: unset
        const char* returned;
        const char* locale;
        const char* line;
    };
    // The match is on a lower-case "zh" at the start: "zhx" and "zh_TW.UTF-8" choose Chinese,
    // "ZH_CN" and "z" do not. An empty LANG is echoed as set, whereas "zh\xff" is not valid UTF-8
    // and is reported as unset, with "en" returned.
    const Case cases[] = {
        {nullptr, "en", "en-US", "Setting language to en-US because LANG is not set"},
        {"en_US.UTF-8", "en_US.UTF-8", "en-US",
         "Setting language to en-US because LANG=en_US.UTF-8"},
        {"zh_CN.UTF-8", "zh_CN.UTF-8", "zh-CN",
         "Setting language to zh-CN because LANG=zh_CN.UTF-8"},
        {"zh_TW.UTF-8", "zh_TW.UTF-8", "zh-CN",
         "Setting language to zh-CN because LANG=zh_TW.UTF-8"},
        {"zhx", "zhx", "zh-CN", "Setting language to zh-CN because LANG=zhx"},
        {"ZH_CN", "ZH_CN", "en-US", "Setting language to en-US because LANG=ZH_CN"},
        {"z", "z", "en-US", "Setting language to en-US because LANG=z"},
        {"", "", "en-US", "Setting language to en-US because LANG="},
        {"zh\xff", "en", "en-US", "Setting language to en-US because LANG is not set"},
    };
    for (const auto& c : cases) {
        if (c.lang) {
            setenv("LANG", c.lang, 1);
        } else {
            unsetenv("LANG");
        }
        // The capture must start before the call, because select_language prints its line itself.
        testing::internal::CaptureStdout();
        const std::string returned = select_language();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(current_locale(), c.locale);
        EXPECT_EQ(out, std::string("\x1b[32m") + c.line + "\x1b[0m\n") << c.line;
    }
    // The model number differs between the languages only in its capital letter, so the lower-case
    // result shows that translate uses the locale chosen from LANG.
    setenv("LANG", "zh_CN.UTF-8", 1);
    testing::internal::CaptureStdout();
    select_language();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(translate("model-number"), "model-number");
}
