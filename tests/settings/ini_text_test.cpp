// The text a write gives: every line it does not change is kept exactly
// once, whatever the line ends and the layout around it, or the write is
// refused.
#include "settings/ini_text.h"
#include "tests/settings/ini_invariant.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using lornit::test::CheckOneKeyWrite;

// The name goes into SCOPED_TRACE, so a failure shows which text broke.
struct TextCase {
    const char* name;
    std::string text;
};

// Files a round trip through a generic ini writer damages.
TEST(IniTextWrite, KeepsEveryCommentSectionAndKeyOnce) {
    // Each text is written under a key most texts hold and one none holds, in a section most hold
    // and one none holds. This tries replacing a value, adding a key to a section and adding a
    // whole section.
    const TextCase cases[] = {
        {"indented comment, no entries", "  ; indented\n"},
        {"indented second comment line", "; header\n  ; second\n[Global]\nBusAddr=1\n"},
        {"indented second line, no entries", "; header\n  ; second\n"},
        {"comment before a duplicate section", "[Global]\nSpeed=1\n; the second one\n[Global]\nBusAddr=1\n"},
        {"comment before a duplicate key", "[Global]\nBusAddr=1\n; a duplicate\nBusAddr=2\n"},
        {"CR line ends", "; top\r\r[Global]\r; about the port\rComPort=2\r[Ports]\rCOM1=/dev/ttyUSB0\r; end\r"},
        {"CR LF line ends", "; top\r\n\r\n[Global]\r\nComPort=2\r\n; end\r\n"},
        {"byte order mark and comments only", "\xEF\xBB\xBF; one\n; two\n"},
        {"lone CR inside", "[Ports]\nCOM1=/dev/ttyUSB0\n; note\rCOM2=/dev/ttyS1\n"},
        {"comments after the last entry", "[Global]\nBusAddr=1\n; end\n\n# really the end\n"},
        {"keys before any section", "BusAddr=9\n; about global\n[Global]\nBusAddr=1\n"},
        {"no line end at the end", "[Global]\nBusAddr=1\n; last"},
        {"blanks everywhere", "  [ Global ]  \n\t BusAddr = 1 \n   # hash comment  \n"},
        {"sections differing in case", "[global]\nBusAddr=1\n[GLOBAL]\n; c\nbusaddr=2\n"},
        {"empty section name", "[]\nBusAddr=3\n; c\n[Global]\n"},
        // A byte order mark counts only at the very start; these open a key.
        {"mark opening a key after a blank line", "\n \xEF\xBB\xBF.set=8\n[Global]\nBusAddr=1\n"},
        {"mark opening a key after the file's mark", "\xEF\xBB\xBF\xEF\xBB\xBF" "BusAddr=8\n"},
        {"mark opening a key, CR and high bytes",
         "\n \xEF\xBB\xBF.set=8\n[ C\x9clo\x01" "a?ddr] \nICo\xa7mPobo=\r\xffPort = o"},
        // Blank lines before the opening comment: the rewrite drops them, so
        // the comment must be the file's own in both writes alike.
        {"blank lines before the opening comment", "\n\n; top\n\n# second\n[Global]\nBusAddr=1\n"},
        {"blank lines before a comment leading into a key", "\n \n; about it\nBusAddr=1\n"},
        {"indented opening comment set apart", "\t#\n\n; about the section\n[Global]\nBusAddr=1\n"},
        {"indented opening comment, comments only", "\t#\n\n; more\n"},
        {"opening comment set apart before a key", " ; top\n\n; about it\nBusAddr=1\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* key : {"BusAddr", "NewKey"}) {
            for (const char* section : {"Global", "Other"}) {
                // The value 42 has no blanks or line breaks, so every case must be accepted; a
                // refusal stops that case at once.
                const std::optional<std::string> after = IniTextWithValue(c.text, section, key, "42");
                ASSERT_TRUE(after) << "refused";
                // An empty result means the invariant held; otherwise the message names what
                // broke, printed with both texts.
                EXPECT_EQ(CheckOneKeyWrite(c.text, *after, section, key, "42"), "")
                    << "[" << section << "] " << key << " in\n" << c.text << "\ngave\n" << *after;
            }
        }
    }
}

TEST(IniTextWrite, LoneCarriageReturnEndsALine) {
    const std::string text = "[Ports]\nCOM1=/dev/ttyUSB0\n; note\rCOM2=/dev/ttyS1\n";
    // The lone CR ends the comment line, so COM2 stays a key of [Ports]. The rewrite turns every
    // line end into LF, adds a blank line before the comment, and adds two blank lines before the
    // new section.
    const std::optional<std::string> after = IniTextWithValue(text, "Global", "ComPort", "2");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "[Ports]\nCOM1=/dev/ttyUSB0\n\n; note\nCOM2=/dev/ttyS1\n\n\n[Global]\nComPort=2\n");
    // COM2 belongs to [Ports], so looking it up under the new [Global] must find nothing.
    EXPECT_EQ(IniTextValue(*after, "Global", "COM2"), std::nullopt);
}

// Moved to the start, the key would lose its first three bytes to the
// reader's byte order mark check.
TEST(IniTextWrite, KeepsAKeyOpeningWithAByteOrderMarkOffTheStart) {
    const std::string key = "\xEF\xBB\xBF.set";
    // The leading newline keeps the key off the first byte. The expected text keeps it there and
    // appends the new section after it.
    const std::optional<std::string> after = IniTextWithValue("\n" + key + "=8\n", "Global", "BusAddr", "1");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "\n" + key + "=8\n\n\n[Global]\nBusAddr=1\n");
    // The key comes before any section, so it reads back under the empty section name.
    EXPECT_EQ(IniTextValue(*after, "", key), std::optional<std::string>("8"));
}

TEST(IniTextWrite, RefusesWhatItCouldNotPlaceOrReadBack) {
    const std::string good = "[Global]\nBusAddr=1\n";
    // Two groups. The first five texts hold a line the writer cannot place: no '=', text after
    // ']', an unclosed bracket, an empty key, or a NUL. The rest pass arguments that could not
    // read back as given: a line break or blank in the value, '=' or a leading ';' in the key, ']'
    // in the section, or an empty section.
    const struct {
        const char* name;
        std::string text, section, key, value;
    } cases[] = {
        {"line without '='", "[Global]\nBusAddr\n", "Global", "BusAddr", "1"},
        {"text after a section", "[Global] x\nBusAddr=1\n", "Global", "BusAddr", "1"},
        {"unclosed section", "[Global\nBusAddr=1\n", "Global", "BusAddr", "1"},
        {"empty key", "[Global]\n=1\n", "Global", "BusAddr", "1"},
        {"NUL byte", good + '\0' + "x=1\n", "Global", "BusAddr", "1"},
        {"line break in the value", good, "Global", "BusAddr", "1\nComPort=3"},
        {"blank around the value", good, "Global", "BusAddr", " 1"},
        {"'=' in the key", good, "Global", "Bus=Addr", "1"},
        {"comment character opening the key", good, "Global", ";BusAddr", "1"},
        {"']' in the section", good, "Glo]bal", "BusAddr", "1"},
        {"empty section", good, "", "BusAddr", "1"},
    };
    for (const auto& c : cases) {
        // A refusal is nullopt, never partial text.
        EXPECT_EQ(IniTextWithValue(c.text, c.section, c.key, c.value), std::nullopt) << c.name;
    }
}

}  // namespace
