/*
 * The first call initialises ACE through a function-local static, whose destructor later finalises
 * it.
 */
#include "TarnAceUse.h"

#include <ace/Init_ACE.h>

namespace TarnCompat {

namespace {

struct AceTaken {
    AceTaken() { ACE::init(); }
    ~AceTaken() { ACE::fini(); }
};

} // namespace

void useAce()
{
    static AceTaken s_Taken;
    (void)s_Taken;
}

} // namespace TarnCompat
