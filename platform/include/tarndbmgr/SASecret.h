#ifndef TARNDBMGR_SASECRET_H
#define TARNDBMGR_SASECRET_H

#include "TarnExport.h"

#include <string>

// A password held by the layer: wiped when it is replaced or destroyed, never
// formatted into any text.
class TARN_PLATFORM_API SASecret {
public:
    SASecret() = default;
    explicit SASecret(const char* value);
    SASecret(const SASecret& other);
    SASecret& operator=(const SASecret& other);
    ~SASecret();

    const std::string& reveal() const { return m_Value; }
    bool empty() const { return m_Value.empty(); }
    void clear();

private:
    std::string m_Value;
};

#endif
