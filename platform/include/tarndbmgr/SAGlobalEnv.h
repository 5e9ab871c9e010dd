#ifndef TARNDBMGR_SAGLOBALENV_H
#define TARNDBMGR_SAGLOBALENV_H

#include "SAString.h"
#include "TarnExport.h"

// Process-wide options of the layer. "UTF-8" = "TRUE" makes every connection
// opened afterwards talk UTF-8 to its server.
class TARN_PLATFORM_API SAGlobalEnv {
public:
    static void setOption(const SAString& name, const SAString& value);
    static SAString Option(const SAString& name);
    static bool utf8();
};

#endif
