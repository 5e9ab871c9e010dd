// An outside program that calls the library but no function of its platform
// layer: with --as-needed its linker drops the direct need of libtarnplatform,
// which libtarndbmgr must then find by itself.
#include <tarndbmgr/TarnDBCommon.h>

#include <cstdio>

int main()
{
    if (GetDBType("sqlite") == GetDBType("no such type"))
        return 1;
    std::printf("no-platform consumer ok\n");
    return 0;
}
