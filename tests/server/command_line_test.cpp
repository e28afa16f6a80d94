// The command line: argument counts, thread counts, port and logging, address and mask.
#include "server/command_line.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The arguments as a shell would show them, for the case a failure names.
std::string joined(const std::vector<const char*>& arguments) {
    // Only a list with arguments starts empty, which is how the loop knows to put no blank before
    // the first one.
    std::string shown = arguments.empty() ? "(none)" : "";
    // The quotes keep an empty argument and leading blanks visible in the message.
    for (const char* argument : arguments)
        shown += (shown.empty() ? "'" : " '") + std::string(argument) + "'";
    return shown;
}

// The arguments start at the port, without a program name. Address and mask are kept as text and
// pass through inet_addr for the comparison.
struct CommandCase {
    std::vector<const char*> arguments;
    int port;
    int threads;
    const char* address;
    const char* mask;
    int logging;
};

TEST(ParseCommandLine, ReadsEachForm) {
    // Without a thread count there are 4 threads; a given one is held to 1 to 10, so abc, read as
    // 0, gives 1 and 25 gives 10. A negative port turns logging on and is used without its sign,
    // but -0 is plain 0 and leaves logging off. Three arguments are port, address and mask; with
    // four, the thread count comes second. Text that is not dotted notation ends up as all ones,
    // which the last row writes as 255.255.255.255.
    const CommandCase cases[] = {
        {{"81"}, 81, 4, "0.0.0.0", "0.0.0.0", 0},
        {{"81", "0"}, 81, 1, "0.0.0.0", "0.0.0.0", 0},
        {{"81", "-3"}, 81, 1, "0.0.0.0", "0.0.0.0", 0},
        {{"81", "abc"}, 81, 1, "0.0.0.0", "0.0.0.0", 0},
        {{"81", "25"}, 81, 10, "0.0.0.0", "0.0.0.0", 0},
        {{"81", "7x"}, 81, 7, "0.0.0.0", "0.0.0.0", 0},
        {{"81", " 5"}, 81, 5, "0.0.0.0", "0.0.0.0", 0},
        {{"-81"}, 81, 4, "0.0.0.0", "0.0.0.0", 1},
        {{"-0"}, 0, 4, "0.0.0.0", "0.0.0.0", 0},
        {{"+81"}, 81, 4, "0.0.0.0", "0.0.0.0", 0},
        {{"65535"}, 65535, 4, "0.0.0.0", "0.0.0.0", 0},
        {{"-65535x"}, 65535, 4, "0.0.0.0", "0.0.0.0", 1},
        {{"81", "10.1.0.0", "255.255.0.0"}, 81, 4, "10.1.0.0", "255.255.0.0", 0},
        {{"81", "6", "10.1.0.0", "255.255.0.0"}, 81, 6, "10.1.0.0", "255.255.0.0", 0},
        {{"81", "6", "gateway", "10..0.1"}, 81, 6, "255.255.255.255", "255.255.255.255", 0},
    };
    for (const CommandCase& c : cases) {
        // Names the command line in every failure of this pass, since the checks below print only
        // the differing values.
        SCOPED_TRACE(joined(c.arguments));
        int count = static_cast<int>(c.arguments.size());
        // An ASSERT, so that parse_command_line is only called with arguments that passed the
        // check.
        ASSERT_TRUE(is_usable_command_line(count, c.arguments.data()));
        CommandLine settings = parse_command_line(count, c.arguments.data());
        EXPECT_EQ(settings.port, c.port);
        EXPECT_EQ(settings.threads, c.threads);
        EXPECT_EQ(settings.address, inet_addr(c.address));
        EXPECT_EQ(settings.mask, inet_addr(c.mask));
        EXPECT_EQ(settings.logging, c.logging);
    }
}

// A port beyond the 16 bits of TCP would bind another port than the one asked for.
TEST(IsUsableCommandLine, WantsOneToFourArgumentsAndAPortWithDigitsUpTo65535) {
    // Only the port's text and the number of arguments count here: a, b and c pass as thread
    // count, address and mask.
    const std::vector<const char*> usable[] = {{"0"},     {"-0"},    {"7x"},
                                               {"+8080"}, {" \t81"}, {"81", "a", "b", "c"}};
    // The empty list passes a count of 0 and a pointer that may be null, so the count has to be
    // checked before an argument is read. The limit holds for the port without its sign, hence
    // -65536 is refused too.
    const std::vector<const char*> unusable[] = {{},
                                                 {"81", "a", "b", "c", "d"},
                                                 {"--help"},
                                                 {"--version"},
                                                 {"abc"},
                                                 {"-x"},
                                                 {""},
                                                 {"+"},
                                                 {"- 1"},
                                                 {"abc", "4"},
                                                 {"65536"},
                                                 {"-65536"},
                                                 {"80800"},
                                                 {"-2147483648"},
                                                 {"99999999999", "4"}};
    for (const auto& arguments : usable)
        EXPECT_TRUE(is_usable_command_line(static_cast<int>(arguments.size()), arguments.data()))
            << joined(arguments);
    for (const auto& arguments : unusable)
        EXPECT_FALSE(is_usable_command_line(static_cast<int>(arguments.size()), arguments.data()))
            << joined(arguments);
}

} // namespace
