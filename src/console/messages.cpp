/*
 * Looks up console texts by key in a fixed two-language table and fills in named arguments.
 * select_language derives the locale from LANG and stores it in one process-wide slot, which
 * translate reads on each call. A key missing in the current locale is sought in its parents and
 * then in English, and the key itself is the last resort.
 */
#include "console/messages.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "console/console.h"
#include "crash_report/language.h"
#include "crash_report/utf8.h"

namespace tavix {
namespace {

struct Entry {
    std::string_view key;
    std::string_view en;
    std::string_view zh_cn;
};

// The catalogue: every key holds a text in both locales.
constexpr std::array<Entry, 11> CATALOGUE = {{
    {"ros-init-start", "ROS initialization started.", "ROS初始化开始。"},
    {"ros-init-finish", "ROS initialization finished.", "ROS初始化完成。"},
    {"set-imu-device", "Set IMU device,", "设置IMU设备，"},
    {"model-number", "Model-number", "model-number"},
    {"wait-for-heartbeat", "Waiting for heartbeat from any imu...", "等待IMU的心跳包..."},
    {"found-imu-device", "Found IMU device,", "发现IMU设备,"},
    {"Currently-only-receiving-messages-from-IMU-devices",
     "Currently only receiving can messages from IMU devices", "目前的CAN消息仅接收IMU"},
    {"no-can-message-for-too-long",
     "No CAN message for too long, please check the CAN device or network.",
     "CAN消息接收超时，请检查设备或网络连接。"},
    {"failed-to-open-can-device", "Failed to open CAN device", "无法打开CAN设备"},
    {"device-online", "Device online", "设备已上线"},
    {"device-offline", "Device offline", "设备已离线"},
}};

constexpr std::string_view FALLBACK_LOCALE = "en";

// The text of a key in one of the catalogue's locales, or nothing.
std::optional<std::string_view> lookup(std::string_view locale, std::string_view key) {
    // Only these two names have texts. "en-US" is turned down here and finds its text when
    // translate moves on to the parent "en".
    if (locale != "en" && locale != "zh-CN") return std::nullopt;
    for (const Entry& e : CATALOGUE)
        if (e.key == key) return locale == "en" ? e.en : e.zh_cn;
    return std::nullopt;
}

// Replaced as a whole, so a reader on another thread sees the old or the new text.
std::atomic<std::shared_ptr<const std::string>>& locale_slot() {
    // Built on first use, so the slot is ready even for a caller that runs during static
    // initialization.
    static std::atomic<std::shared_ptr<const std::string>> slot{
        std::make_shared<const std::string>("en")};
    return slot;
}

}  // namespace

std::string select_language() {
    const char* lang = std::getenv("LANG");
    // A LANG that is not valid UTF-8 counts as unset, both for the choice of locale and in the
    // printed line. An empty LANG counts as set.
    const bool set = lang != nullptr && crash_report::is_valid_utf8(lang);
    const std::string language = set ? std::string(lang) : std::string("en");
    const std::string_view locale = crash_report::is_chinese_language(language) ? "zh-CN" : "en-US";
    set_locale(locale);
    std::string line = "Setting language to ";
    line.append(locale);
    if (set) {
        line.append(" because LANG=").append(language);
    } else {
        line.append(" because LANG is not set");
    }
    print_colored(line, "green");
    return language;
}

void set_locale(std::string_view locale) {
    locale_slot().store(std::make_shared<const std::string>(locale));
}

std::string current_locale() {
    // The loaded pointer keeps the string alive until the copy is made, even if set_locale
    // replaces it meanwhile.
    return *locale_slot().load();
}

std::string translate(std::string_view key) {
    const std::shared_ptr<const std::string> current = locale_slot().load();
    std::string locale = *current;
    if (auto text = lookup(locale, key)) return std::string(*text);
    // Each parent is shorter than its child, so the loop ends. "zh-CN-x" goes to "zh-CN" and stops
    // there with a hit, while "fr-FR" goes to "fr", runs out of parents and falls to English.
    while (auto parent = fallback_locale(locale)) {
        locale = std::move(*parent);
        if (auto text = lookup(locale, key)) return std::string(*text);
    }
    if (auto text = lookup(FALLBACK_LOCALE, key)) return std::string(*text);
    return std::string(key);
}

std::string identity_line(std::string_view lead_key, std::int64_t type_id, std::int64_t number) {
    std::string line;
    // Each piece gets its own colour codes, so the ids appended afterwards stay plain.
    append_colored(line, translate(lead_key), "green");
    append_colored(line, translate("model-number"), "green");
    line.append(":").append(std::to_string(type_id)).append("-").append(std::to_string(number));
    return line;
}

std::string translate(std::string_view key, std::initializer_list<NamedArg> args) {
    return substitute(translate(key), args);
}

std::optional<std::string> fallback_locale(std::string_view locale) {
    const auto dash = locale.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return std::string(locale.substr(0, dash));
}

std::string substitute(std::string_view text, std::initializer_list<NamedArg> args) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find("%{", pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('}', open + 2);
        // Without a closing brace the rest of the text is copied as it stands after the loop.
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        // The name leaves out the "%{" and the "}". For "%{device}" at 0, close is 8 and the
        // length 8 - 0 - 2 = 6.
        const std::string_view name = text.substr(open + 2, close - open - 2);
        const NamedArg* found = nullptr;
        // When two arguments share a name, the first one wins.
        for (const NamedArg& arg : args)
            if (!found && arg.first == name) found = &arg;
        out.append(found ? found->second : text.substr(open, close - open + 1));
        // Goes on behind the placeholder in the source text, so a "%{...}" inside an argument's
        // value is not replaced in turn.
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace tavix
