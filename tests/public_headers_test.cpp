// The public headers bring no <windows.h> of their own: its macros (min, max,
// ERROR and the rest) would reach every consumer, and before ACE's winsock2.h it
// makes every unit warn. Their run-time names are declared all the same.

#include <tarndbmgr/TarnCompat.h>
#include <tarndbmgr/TarnExport.h>
#include <tarndbmgr/TarnStamp.h>

#if defined(_WINDOWS_) || defined(_INC_WINDOWS)
#  define TARN_WINDOWS_H_CAME 1
#else
#  define TARN_WINDOWS_H_CAME 0
#endif

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PublicHeaders, TheRunTimeNamesComeWithoutTheWindowsHeader)
{
    EXPECT_EQ(TARN_WINDOWS_H_CAME, 0) << "a public header included <windows.h>";
    char text[16];
    EXPECT_EQ(std::string(_itoa(-42, text, 10)), "-42");
    EXPECT_GT(_time64(nullptr), 0);
    EXPECT_EQ(_stricmp("Oracle", "ORACLE"), 0);
}

} // namespace
