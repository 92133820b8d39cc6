// Bus address lists as lornit-read and lornit-sim take them.
#include "device_link/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(AddressList, AcceptsAddressesAndRisingRangesAndRefusesTheRest) {
    // Each case pairs an input with the addresses it must give, in the order written, so "9,3"
    // keeps 9 before 3, while repeated or overlapping addresses and spaces are refused.
    struct Case {
        const char* text;
        std::vector<std::uint8_t> addresses;  // empty: refused
    } cases[] = {
        {"1", {1}},
        {"0", {0}},
        {"128", {128}},
        {"1,5,7-9", {1, 5, 7, 8, 9}},
        {"9,3", {9, 3}},
        {"4-4", {4}},
        {"007", {7}},
        {"", {}},
        {"129", {}},
        {"1000", {}},
        {"9-7", {}},
        {"1,,2", {}},
        {"1,", {}},
        {",1", {}},
        {"1-", {}},
        {"-1", {}},
        {"1-2-3", {}},
        {"1 ,2", {}},
        {"+1", {}},
        {"0x10", {}},
        {"1,1", {}},
        {"1-5,3", {}},
        {"120-129", {}},
        {"5,1,5,3-4", {}},
        {" 2 , 0 ", {}},
        {"a", {}},
        {"1.5", {}},
    };
    // A refused text must give an empty list and ok() false; an accepted one must give exactly the
    // expected addresses. The error text is printed on a mismatch.
    for (const Case& c : cases) {
        const lornit::AddressList list = lornit::ParseAddressList(c.text);
        EXPECT_EQ(list.addresses, c.addresses) << "'" << c.text << "'";
        EXPECT_EQ(list.ok(), !c.addresses.empty()) << "'" << c.text << "': " << list.error;
    }

    // The widest range, 0 through 128 inclusive, expands to 129 addresses.
    const lornit::AddressList all = lornit::ParseAddressList("0-128");
    ASSERT_EQ(all.addresses.size(), 129u);
    EXPECT_EQ(all.addresses.front(), 0);
    EXPECT_EQ(all.addresses.back(), 128);
}
