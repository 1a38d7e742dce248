// The one rule for the console's language: a LANG value that starts with "zh" is Chinese,
// anything else English. The console's texts and the crash notice both follow it.
#pragma once

#include <string_view>

namespace tavix::crash_report {

inline bool is_chinese_language(std::string_view language) {
    return language.starts_with("zh");
}

}  // namespace tavix::crash_report
