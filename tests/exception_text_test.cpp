// The text of a database exception: two lines per error, nested errors after it.

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBCommon.h>

#include <gtest/gtest.h>

// The constructor takes class, native code, position and message in that order: SA_Err_DBMS prints
// as 4, 942 is the native code and 1 the row.
TEST(ExceptionText, OneErrorIsTwoLinesWithoutTrailingLineFeed)
{
    SAException e(SA_Err_DBMS, 942, 1, "no table");
    EXPECT_EQ(DBExeptionToStr(e), "ErroClass=4,nativeCode=942,Msg:no table\nError at:1 row.");
}

TEST(ExceptionText, NestedErrorsFollowInOrder)
{
    SAException e(SA_Err_DBMS, 942, 1, "no table");
    // The line feed stands in front of each SUB ERROR, which is why a lone error ends without one.
    e.AddSubException(SAException(SA_Err_DBMS, 0, 2, "detail"));
    EXPECT_EQ(DBExeptionToStr(e), "ErroClass=4,nativeCode=942,Msg:no table\nError at:1 row."
                                  "\nSUB ERROR:ErroClass=4,nativeCode=0,Msg:detail\nError at:2 row.");

    // The second nested error follows the first at the same level, and the negative code and row
    // keep their signs.
    e.AddSubException(SAException(SA_Err_Connection, -7, -1, "second"));
    EXPECT_EQ(DBExeptionToStr(e), "ErroClass=4,nativeCode=942,Msg:no table\nError at:1 row."
                                  "\nSUB ERROR:ErroClass=4,nativeCode=0,Msg:detail\nError at:2 row."
                                  "\nSUB ERROR:ErroClass=3,nativeCode=-7,Msg:second\nError at:-1 row.");
}

TEST(ExceptionText, EmptyMessageAndNoNestedErrors)
{
    SAException e(SA_Err_Library, 0, 0, "");
    ASSERT_EQ(e.GetSubExceptionCount(), 0);
    // An empty message still gives both lines, and a zero code or row is printed rather than left
    // out.
    EXPECT_EQ(DBExeptionToStr(e), "ErroClass=2,nativeCode=0,Msg:\nError at:0 row.");
}

TEST(ExceptionText, UserExceptionAndPercentSignsInTheMessage)
{
    try {
        // The %s is filled in when the exception is thrown, so the text holds the finished
        // message; class 1 and row -1 come from this call.
        SAException::throwUserException(-1, "TarnTransactionImpl::getConn: %s", "not enough connections.");
    } catch (SAException& e) {
        EXPECT_EQ(DBExeptionToStr(e),
                  "ErroClass=1,nativeCode=-1,Msg:TarnTransactionImpl::getConn: not enough connections.\n"
                  "Error at:-1 row.");
    }
    // A message is data, not a format.
    SAException e(SA_Err_DBMS, 1, 3, "100%s %d done");
    EXPECT_EQ(DBExeptionToStr(e), "ErroClass=4,nativeCode=1,Msg:100%s %d done\nError at:3 row.");
}
