// libFuzzer target: the read-modify-write of the settings file. The first
// byte picks the section, key and value written; the rest is the file's
// text. A write must keep every comment, section and other value exactly
// once and read back as written, and be refused exactly when the text holds
// a line no reader keeps.
#include "settings/ini_text.h"
#include "tests/settings/ini_invariant.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kSections[] = {"Global", "global", "Ports", "Other"};
    static constexpr std::string_view kKeys[] = {"BusAddr", "BUSADDR", "ComPort", "COM1"};
    static constexpr std::string_view kValues[] = {"0", "-7", "/dev/ttyUSB0", "a = b ; c"};
    const std::uint8_t pick = data[0];
    const std::string_view section = kSections[pick & 3];
    const std::string_view key = kKeys[(pick >> 2) & 3];
    const std::string_view value = kValues[(pick >> 4) & 3];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const bool placeable = lornit::test::SplitIni(text).placeable;
    const auto after = IniTextWithValue(text, section, key, value);
    if (!after) {
        if (placeable) {
            std::fprintf(stderr, "a text whose every line has a place was refused\n");
            std::abort();
        }
        return 0;
    }
    if (!placeable) {
        std::fprintf(stderr, "a text with a line no reader keeps was rewritten\n");
        std::abort();
    }
    const std::string problem = lornit::test::CheckOneKeyWrite(text, *after, section, key, value);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
